// Address forms shown to users and used for access decisions, and the default data folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "platform/executable.h"
#include "server/app.h"
#include "server/cli.h"
#include "server_support.h"

namespace pelkar::testing {
namespace {

// Feeds the address helpers tables of input and expected text, then lets defaultDataDir read a
// DATA_DIR that the test sets itself. A wildcard or missing host turns into localhost, while a
// concrete host stays as given.
TEST(Addresses, HostPortForDisplay) {
  const std::pair<const char*, const char*> cases[] = {
      {"[::]:8080", "localhost:8080"},
      {"0.0.0.0:80", "localhost:80"},
      {":8080", "localhost:8080"},
      {"127.0.0.1:41234", "127.0.0.1:41234"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"server", "server"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hostPort(in), out) << in;
}

TEST(Addresses, ClientIPDropsThePort) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.5:41234", "203.0.113.5"},
      {"[2001:db8::1]:41234", "2001:db8::1"},
      {"@", "@"},
      {"2001:db8::1", "2001:db8::1"},
  };
  for (const auto& [in, out] : cases) {
    // The peer address is makeRequest's last argument. A bare IPv6 address has no port, so its
    // final ":1" must survive.
    EXPECT_EQ(clientIP(makeRequest("GET", "/", {}, "", in)), out) << in;
  }
}

TEST(DefaultDataDir, DataDirWinsUnlessEmpty) {
  setenv("DATA_DIR", "/srv/pelkar-daten", 1);
  EXPECT_EQ(defaultDataDir(), "/srv/pelkar-daten");
  // Empty counts as unset. Which fallback follows depends on the machine, so either is accepted.
  setenv("DATA_DIR", "", 1);
  const std::string next = defaultDataDir();
  EXPECT_TRUE(next == "/var/lib/pelkar/Daten" || next == dirName(executablePath()) + "/daten")
      << next;
  unsetenv("DATA_DIR");
}

}  // namespace
}  // namespace pelkar::testing
