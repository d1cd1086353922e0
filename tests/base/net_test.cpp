/*
 * Tables check the address helpers: splitting and joining host and port, telling loopback
 * addresses from others, and parsing lists of networks. Each accepted host and port pair is also
 * joined and split again, so the two functions must stay inverse to each other. Networks are
 * compared through netText, which writes a parsed network as text. Refused host and port texts
 * must throw Error; for networks the exact message counts as well.
 */
#include "base/net.h"

#include <fmt/format.h>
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
  // The brackets are taken off, while a zone such as %lo stays with the host. Host or port may be
  // empty as long as the colon is there, and the port stays text, so "http" passes.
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
  // Without brackets "::1:80" could be split in more than one place, so it is refused. A port is
  // required even after a bracketed address.
  for (const char* bad : {"", "localhost", "[::1]", "::1:80", "[::1]80", "[::1]:80:90", "[::1",
                          "x[y]:80", "a]:80", "[a[b]:80", "[a]b]:80"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(splitHostPort(bad), Error);
  }
}

TEST(LoopbackListen, OnlyAddressesOfThisMachine) {
  // An empty host means every interface, so ":8197" is refused like 0.0.0.0. Names that merely
  // begin with 127 show that comparing the prefix of the text is not enough.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:8197", true},       {"127.1.2.3:0", true},
      {"localhost:80", true},         {"[::1]:8197", true},
      {"0.0.0.0:8197", false},        {":8197", false},
      {"[::]:8197", false},           {"10.0.0.1:80", false},
      {"127.0.0.1", false},           {"127.example.com:80", false},
      {"127.0.0.1.nip.io:80", false}, {"[::ffff:127.0.0.1]:80", true},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackListen(c.first), c.second) << c.first;
}

TEST(LoopbackHost, AddressesAndTheNameOfThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"LocalHost", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"128.0.0.1", false},
      {"::", false},
      {"::2", false},
      {"127.example.com", false},
      {"localhost.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.first), c.second) << c.first;
}

std::string netText(const IPNet& n) {
  std::string s;
  if (n.addr.size() == 4) {
    s = fmt::format("{}.{}.{}.{}", n.addr[0], n.addr[1], n.addr[2], n.addr[3]);
  } else {
    // Any size other than 4 is read as 16 bytes, two per group. Zero groups are not shortened, so
    // fd00::1 becomes fd00:0:0:0:0:0:0:1.
    for (size_t i = 0; i < 16; i += 2) {
      s += fmt::format("{}{:x}", i ? ":" : "", n.addr[i] << 8 | n.addr[i + 1]);
    }
  }
  return fmt::format("{}/{}", s, n.bits);
}

TEST(ParseCIDRs, SplitsAtCommaSemicolonAndBlankOnly) {
  std::vector<IPNet> nets = parseCIDRs("10.0.0.0/8, 192.168.1.5;fd00::1");
  // This must stop the test on a mismatch, because the lines below index into the list.
  ASSERT_EQ(nets.size(), 3u);
  EXPECT_EQ(netText(nets[0]), "10.0.0.0/8");
  // An entry without a prefix length stands for a single address: /32 for IPv4, /128 for IPv6.
  EXPECT_EQ(netText(nets[1]), "192.168.1.5/32");
  EXPECT_EQ(netText(nets[2]), "fd00:0:0:0:0:0:0:1/128");
  // Host bits are cleared, so the network contains its neighbours.
  nets = parseCIDRs("10.1.2.5/24");
  EXPECT_EQ(netText(nets[0]), "10.1.2.0/24");
  EXPECT_TRUE(nets[0].contains({10, 1, 2, 77}));
  EXPECT_FALSE(nets[0].contains({10, 1, 3, 1}));
  EXPECT_TRUE(parseCIDRs("").empty());
  EXPECT_TRUE(parseCIDRs(" ,; ").empty());
}

TEST(ParseCIDRs, NamesTheFirstBadEntryWithItsSuffix) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"10.0.0.300", "ungültiges Netz \"10.0.0.300/32\""},
      {"10.0.0.0/8,fd00::zz", "ungültiges Netz \"fd00::zz/128\""},
      {"10.0.0.0/33", "ungültiges Netz \"10.0.0.0/33\""},
      // A tab is no separator, so it stays inside the entry.
      {"10.0.0.1\t10.0.0.2", "ungültiges Netz \"10.0.0.1\\t10.0.0.2/32\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    try {
      parseCIDRs(c.in);
      // ADD_FAILURE only records the failure and throws nothing, so the handler below does not
      // swallow it.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace pelkar
