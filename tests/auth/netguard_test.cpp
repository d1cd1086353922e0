// The allowed-network list: the private networks always, the setting's entries on top.
#include <gtest/gtest.h>

#include <string>

#include "auth/netguard.h"

namespace pelkar {
namespace {

TEST(NetGuardTest, PrivateNetworksAreAlwaysAllowed) {
  NetGuard g;
  g.compile("privat");
  for (const char* ip : {"127.0.0.1", "::1", "10.1.2.3", "172.31.0.1", "192.168.178.20",
                         "100.64.0.5", "169.254.1.1", "fe80::1", "fd00::1", "::ffff:10.0.0.7"}) {
    EXPECT_TRUE(g.allowed(ip)) << ip;
  }
  for (const char* ip : {"192.0.2.10", "172.32.0.1", "2001:db8::1", "", "kein-ip", "1.2.3.4:80"}) {
    EXPECT_FALSE(g.allowed(ip)) << ip;
  }
}

TEST(NetGuardTest, SettingAddsAddressesAndNetworks) {
  struct Case {
    const char* spec;
    const char* ip;
    bool ok;
  };
  const Case cases[] = {
      {"privat, 203.0.113.7", "203.0.113.7", true},
      {"privat, 203.0.113.7", "203.0.113.8", false},
      {"203.0.113.0/24;198.51.100.0/24", "198.51.100.200", true},
      {"203.0.113.0/24;198.51.100.0/24", "203.0.113.1", true},
      {"203.0.113.0/24;198.51.100.0/24", "198.51.101.1", false},
      {"ALLE", "2001:db8::1", true},
      {"All", "8.8.8.8", true},
      {"0.0.0.0/0", "2001:db8::1", true},
      {"::/0", "2001:db8::1", true},
      {"::/0", "8.8.8.8", false},
      {"2001:db8::/32\n9.9.9.9", "2001:db8:ffff::1", true},
      {"2001:db8::5", "2001:db8::5", true},
      {"xyz 10.0.0.0/33 8.8.8.8", "8.8.8.8", true},
      {"xyz 10.0.0.0/33", "10.0.0.1", true},
  };
  NetGuard g;
  for (const Case& c : cases) {
    g.compile(c.spec);
    EXPECT_EQ(g.allowed(c.ip), c.ok) << c.spec << " / " << c.ip;
  }
  // Changing the setting back counts at once.
  g.compile("privat");
  EXPECT_FALSE(g.allowed("8.8.8.8"));
}

TEST(NetGuardTest, ValidationNamesTheFirstBadEntry) {
  EXPECT_EQ(validNetSpec("privat, alle; 10.0.0.0/8 ::1 0.0.0.0/0"), "");
  EXPECT_EQ(validNetSpec("privat xyz 10.0.0.0/33"), "ungültige Adresse: xyz");
  EXPECT_EQ(validNetSpec("10.0.0.0/33"), "ungültiges Netz: 10.0.0.0/33");
  EXPECT_EQ(validNetSpec("10.0.0.0/x"), "ungültiges Netz: 10.0.0.0/x");
  EXPECT_EQ(validNetSpec("2001:db8::/129"), "ungültiges Netz: 2001:db8::/129");
}

}  // namespace
}  // namespace pelkar
