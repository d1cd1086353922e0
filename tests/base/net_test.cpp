#include "base/net.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace pelkar {
namespace {

TEST(SplitHostPort, SplitsLikeGo) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"localhost:80", "localhost", "80"},
      {"127.0.0.1:8080", "127.0.0.1", "8080"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%lo]:443", "fe80::1%lo", "443"},
      {":8080", "", "8080"},
      {"[]:80", "", "80"},
      {"host:", "host", ""},
      {"[::1]:", "::1", ""},
      {"localhost:http", "localhost", "http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [host, port] = splitHostPort(c.in);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    // Joining puts the brackets back where a colon needs them.
    EXPECT_EQ(splitHostPort(joinHostPort(host, port)), std::pair(host, port));
  }
}

TEST(SplitHostPort, RejectsWhatGoRejects) {
  for (const char* bad : {"", "localhost", "[::1]", "::1:80", "[::1]80", "[::1]:80:90", "[::1",
                          "x[y]:80", "a]:80", "[a[b]:80", "[a]b]:80"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(splitHostPort(bad), Error);
  }
}

}  // namespace
}  // namespace pelkar
