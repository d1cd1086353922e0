// The four demo tenants as newSim builds them, and the builder's rules on small inputs.

#include <gtest/gtest.h>

#include <set>

#include "base/msgraph.h"
#include "base/timeutil.h"
#include "m365sim/core/builder.h"
#include "m365sim/core/demo_world.h"
#include "m365sim/sim_support.h"

namespace pelkar {
namespace {

using testing::quickSim;

// Gives the first match, or null if there is none. The pointer leads into the list, so it holds
// only as long as the list is not changed. Some tests dereference it directly where the row is
// known to exist.
const Json* byKey(const simList& list, std::string_view key, std::string_view value) {
  for (const Json& e : list) {
    if (js(e, key) == value) return &e;
  }
  return nullptr;
}

class Demo : public ::testing::Test {
 protected:
  // A fixed build moment (a Tuesday in March, 14:30:15 UTC).
  static Time moment() { return *parseRFC3339("2026-03-10T14:30:15Z"); }
  // The clock never moves, so each date in the demo data has one exact expected value.
  std::unique_ptr<msSim> sim = quickSim([] { return moment(); });
  // Returns the tenant itself and not a copy, so a test can change it. at() throws if the tenant
  // was not built.
  simTenant& bakery() { return sim->tenants.at(std::string(demo::kBakery.tenantId)); }
};

TEST_F(Demo, BuildsFourTenantsWithTheirRows) {
  struct Row {
    std::string_view id, name, domain;
    size_t users, devices, mailboxes, keys, groups;
  };
  // The numbers stand in the order of the struct: users, devices, mailboxes, keys, groups. The
  // bakery has one mailbox fewer than users, because its disabled account has none.
  const Row rows[] = {
      {demo::kBakery.tenantId, "Bäckerei Brandt GmbH", "brandt.example", 7, 5, 6, 2, 5},
      {demo::kLawFirm.tenantId, "Kanzlei Hartmann & Partner", "kanzlei-hartmann.example", 6, 5, 6,
       3, 5},
      {demo::kPractice.tenantId, "Praxis Dr. Lorenz", "praxis-lorenz.example", 4, 2, 4, 1, 3},
      {demo::kProviderTenantId, "TOLVI IT-Systemhaus", "tolvi.example", 4, 0, 4, 0, 2},
  };
  ASSERT_EQ(sim->tenants.size(), 4u);
  for (const Row& r : rows) {
    const simTenant& t = sim->tenants.at(std::string(r.id));
    EXPECT_EQ(t.ID, r.id);
    EXPECT_EQ(t.Name, r.name);
    EXPECT_EQ(t.Domain, r.domain);
    EXPECT_EQ(t.Users.size(), r.users) << r.name;
    EXPECT_EQ(t.Devices.size(), r.devices) << r.name;
    EXPECT_EQ(t.Mailboxes.size(), r.mailboxes) << r.name;
    EXPECT_EQ(t.BitLocker.size(), r.keys) << r.name;
    EXPECT_EQ(t.Groups.size(), r.groups) << r.name;
    EXPECT_EQ(t.ItemName.size(), 11u) << r.name;
    EXPECT_EQ(t.Sites.size(), 2u) << r.name;
  }
  EXPECT_EQ(sim->store.size(), 14u);
  const simTenant& provider = sim->tenants.at(std::string(demo::kProviderTenantId));
  EXPECT_NE(byKey(provider.Mailboxes, "PrimarySmtpAddress", demo::kSupportMailbox), nullptr);
  // The provider has no devices, and it also lacks the group that would collect Windows devices.
  EXPECT_EQ(byKey(provider.Groups, "displayName", "Alle Windows-Geräte"), nullptr);
}

// Consumed units are counted from the licences the users hold, while prepaid units come from the
// SKU's own numbers.
TEST_F(Demo, CountsLicencesPerSku) {
  const Json* spb = byKey(bakery().Skus, "skuPartNumber", "SPB");
  ASSERT_NE(spb, nullptr);
  EXPECT_EQ(jf(*spb, "consumedUnits"), 2);
  EXPECT_EQ((*spb)["prepaidUnits"], (Json{{"enabled", 3}, {"suspended", 0}, {"warning", 0}}));
  const simTenant& provider = sim->tenants.at(std::string(demo::kProviderTenantId));
  spb = byKey(provider.Skus, "skuPartNumber", "SPB");
  EXPECT_EQ(jf(*spb, "consumedUnits"), 3);
  EXPECT_EQ((*spb)["prepaidUnits"], (Json{{"enabled", 5}, {"suspended", 0}, {"warning", 2}}));
  const simTenant& practice = sim->tenants.at(std::string(demo::kPractice.tenantId));
  // A SKU that nobody holds must still be listed, with 0 consumed units.
  EXPECT_EQ(jf(*byKey(practice.Skus, "skuPartNumber", "EXCHANGESTANDARD"), "consumedUnits"), 0);
}

TEST_F(Demo, PutsTheNewestBuildOnlyWhereTheRowNamesNone) {
  // The computers expected on the newest build. Every other Windows device must carry the older
  // one.
  const std::set<std::string> newest{"BRANDT-BUERO", "HARTMANN-NB-01", "LORENZ-NB-NEU"};
  int windows = 0;
  for (const auto& [id, t] : sim->tenants) {
    for (const Json& d : t.Devices) {
      // Tablets and other systems have version schemes of their own and do not count here.
      if (js(d, "operatingSystem") != "Windows") continue;
      ++windows;
      const std::string name = js(d, "deviceName");
      EXPECT_EQ(js(d, "osVersion"), newest.count(name) ? kNewestWindows : kOlderWindows) << name;
    }
  }
  // Guards the loop itself: if no device matched the filter, the checks above would pass without
  // testing anything.
  EXPECT_EQ(windows, 8);
}

TEST_F(Demo, SeedsKeysPasswordsAndMachinesInTheirForms) {
  // Leaves out characters that are easily confused when read aloud or typed: I, O, l, o, 0 and 1.
  const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789#%+!";
  for (const auto& [id, t] : sim->tenants) {
    for (const auto& [device, key] : t.BitLocker) {
      // Eight groups of six digits and seven hyphens make 55 characters. Group g begins at g * 7,
      // so group 2 covers positions 14 to 19 with a hyphen at 20.
      ASSERT_EQ(key.size(), 55u) << key;
      for (int g = 0; g < 8; ++g) {
        const std::string group = key.substr(g * 7, 6);
        EXPECT_EQ(group.find_first_not_of("0123456789"), std::string::npos) << key;
        // In a BitLocker recovery key each group is a multiple of 11, so a tool that checks this
        // accepts the demo keys.
        EXPECT_EQ(std::stoi(group) % 11, 0) << key;
        if (g < 7) {
          EXPECT_EQ(key[g * 7 + 6], '-') << key;
        }
      }
      // Keys are filed under the directory's device id, not under the "id" of the device record. A
      // lookup with the wrong one finds nothing.
      EXPECT_NE(byKey(t.Devices, "azureADDeviceId", device), nullptr);
    }
    // Each machine has one local administrator password, so the two collections must grow
    // together.
    EXPECT_EQ(t.LAPS.size(), t.Machines.size());
    for (const auto& [device, pw] : t.LAPS) {
      EXPECT_EQ(pw.size(), 16u);
      EXPECT_EQ(pw.find_first_not_of(alphabet), std::string::npos) << pw;
      // Looks for the confusable characters directly, so the rule holds even if someone extends
      // the alphabet above.
      EXPECT_EQ(pw.find_first_of("IOlo01"), std::string::npos) << pw;
    }
    for (const Json& m : t.Machines) {
      const std::string mid = js(m, "id");
      ASSERT_EQ(mid.size(), 40u);
      // 24 zeros and 16 further hex digits make up the 40 characters.
      EXPECT_EQ(mid.substr(0, 24), std::string(24, '0'));
      EXPECT_EQ(mid.find_first_not_of("0123456789abcdef"), std::string::npos);
      // at() on the recommendations relies on this entry being there for every machine.
      EXPECT_EQ(t.Recs.count(mid), 1u);
    }
  }
}

TEST_F(Demo, RecommendsUpdatesOfOutdatedSoftware) {
  const simTenant& t = bakery();
  const Json* till = byKey(t.Machines, "computerDnsName", "brandt-kasse1");
  ASSERT_NE(till, nullptr);
  EXPECT_EQ(js(*till, "osPlatform"), "Windows11");
  EXPECT_EQ(js(*till, "exposureLevel"), "Medium");
  const simList& recs = t.Recs.at(js(*till, "id"));
  // The till runs the older Windows build and outdated programs, which gives five recommendations
  // with the operating system first.
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(js(recs[0], "id"), "va-_-microsoft-_-windows_11");
  EXPECT_EQ(js(recs[0], "_installed"), kOlderWindows);

  const Json* office = byKey(t.Machines, "computerDnsName", "brandt-buero");
  EXPECT_EQ(js(*office, "exposureLevel"), "Low");
  // This computer has the newest build, so the Windows entry is absent and one program is left.
  // Its exposure level is lower to match.
  const simList& only = t.Recs.at(js(*office, "id"));
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(js(only[0], "id"), "va-_-zoom_workplace");
  EXPECT_EQ(js(only[0], "vendor"), "zoom video communications, inc.");
  const double score = jf(only[0], "severityScore");
  // The score is checked as a range, not as a fixed number.
  EXPECT_TRUE(score >= 4 && score <= 8.9) << score;

  // Detected applications: sorted by name, with the 7-Zip entry's publisher.
  const Json* tillDevice = byKey(t.Devices, "deviceName", "BRANDT-KASSE1");
  // Detected programs are filed under the device's "id", while the recommendations above are filed
  // under the machine's id.
  const simList& detected = t.Detected.at(js(*tillDevice, "id"));
  ASSERT_EQ(detected.size(), 7u);
  for (size_t i = 1; i < detected.size(); ++i) {
    // Strictly less, so the list is sorted by name and also free of duplicates.
    EXPECT_LT(js(detected[i - 1], "displayName"), js(detected[i], "displayName"));
  }
  EXPECT_EQ(js(*byKey(detected, "displayName", "7-Zip 24.08 (x64)"), "publisher"), "7-Zip");
  // The tablet has no list at all, not an empty one, so ask count() before at().
  EXPECT_EQ(t.Detected.count(js(*byKey(t.Devices, "deviceName", "Kassen-Tablet"), "id")), 0u);
}

TEST_F(Demo, DatesAreOffsetsOfTheBuildMoment) {
  for (const Json& u : bakery().Users) {
    const Time created = *parseRFC3339(js(u, "createdDateTime"));
    const int64_t age = moment().sec - created.sec;
    // Creation dates lie a whole number of days back and keep the time of day of the build moment,
    // so no remainder may be left.
    EXPECT_EQ(age % 86400, 0);
    EXPECT_GE(age / 86400, 200);
    EXPECT_LE(age / 86400, 1099);
  }
  const Json* boss = byKey(bakery().Users, "userPrincipalName", "sabine@brandt.example");
  // Three hours before 14:30:15.
  EXPECT_EQ((*boss)["signInActivity"]["lastSignInDateTime"], "2026-03-10T11:30:15Z");
  const Json* baker = byKey(bakery().Users, "userPrincipalName", "jonas.weber@brandt.example");
  // An account that never signed in lacks the key altogether. A reader must test for the key, not
  // for a null or an old date.
  EXPECT_FALSE(baker->contains("signInActivity"));
  EXPECT_EQ((*baker)["accountEnabled"], false);
  EXPECT_EQ(bakery().Auth.at(js(*baker, "id")).size(), 1u);
  EXPECT_EQ(byKey(bakery().Mailboxes, "UserPrincipalName", "jonas.weber@brandt.example"), nullptr);
  const Json* tablet = byKey(bakery().Devices, "deviceName", "Kassen-Tablet");
  // The first day of the month two months back: a build in March gives 1 January.
  EXPECT_EQ(js(*tablet, "androidSecurityPatchLevel"), "2026-01-01");
}

// Two months before February lies in the year before, so the month calculation has to carry into
// the year. The last second of the month makes a slip to the next day visible too.
TEST(DemoClock, PatchLevelCrossesTheYear) {
  auto sim = quickSim([] { return *parseRFC3339("2026-02-28T23:59:59Z"); });
  const simTenant& t = sim->tenants.at(std::string(demo::kBakery.tenantId));
  EXPECT_EQ(js(*byKey(t.Devices, "deviceName", "Kassen-Tablet"), "androidSecurityPatchLevel"),
            "2025-12-01");
}

TEST_F(Demo, LaysOutTheSiteTrees) {
  const simTenant& t = bakery();
  const Json& docs = t.Sites[0];
  EXPECT_EQ(docs["name"], "dokumente");
  // The host takes the first label of the tenant's domain, so brandt.example gives "brandt".
  EXPECT_EQ(docs["webUrl"], "https://brandt.sharepoint.com/sites/dokumente");
  EXPECT_EQ(docs["description"], "Dokumente – Bäckerei Brandt GmbH");
  EXPECT_EQ(docs["_groupId"], t.Groups[0]["id"]);
  EXPECT_EQ(docs["_permissions"][0]["grantedToV2"]["group"]["displayName"],
            "Alle Mitarbeiter (brandt)");
  EXPECT_EQ(t.Sites[1]["_groupId"], "");
  EXPECT_EQ(t.Sites[1]["_privacy"], "Public");
  const std::string drive = js(docs, "_driveId");
  // Folder lists are keyed by the drive id, a bar, and either "root" or the id of the folder's
  // item. A folder is opened by building the key from its entry.
  const simList& root = t.SiteFolders.at(drive + "|root");
  ASSERT_EQ(root.size(), 3u);
  const Json& general = root[0];
  EXPECT_EQ(general["name"], "Allgemein");
  EXPECT_EQ(general["folder"]["childCount"], 10);
  const simList& kids = t.SiteFolders.at(drive + "|" + js(general, "id"));
  // Eight files and two subfolders, the files first. The order is part of what is checked.
  ASSERT_EQ(kids.size(), 10u);
  EXPECT_EQ(kids[0]["name"], "Allgemein-01.docx");
  EXPECT_EQ(kids[7]["name"], "Allgemein-08.docx");
  EXPECT_EQ(kids[8]["name"], "Vorlagen");
  EXPECT_EQ(kids[9]["name"], "Protokolle");
  // Every folder has its list, as long as its child count.
  for (const auto& [key, list] : t.SiteFolders) {
    for (const Json& item : list) {
      if (!item.contains("folder")) continue;
      // The drive id is the part of the key before the bar. at() throws if a folder has no list,
      // so even a folder without children needs an entry.
      EXPECT_EQ(t.SiteFolders.at(key.substr(0, key.find('|')) + "|" + js(item, "id")).size(),
                item["folder"]["childCount"].get<size_t>());
    }
  }
  const double used = jf(docs, "_usedBytes") / 1073741824;
  // The size is a whole number of GiB between 10 and 99: dividing by 2^30 must leave no fraction.
  EXPECT_TRUE(used >= 10 && used <= 99 && used == static_cast<int>(used)) << used;
}

TEST_F(Demo, TwoBuildsAgreeOnNamesAndShareNothing) {
  // This simulator does not get the fixed clock, so only names, serial numbers and versions are
  // compared, not dates.
  auto other = quickSim();
  for (const auto& [id, t] : sim->tenants) {
    const simTenant& u = other->tenants.at(id);
    ASSERT_EQ(t.Users.size(), u.Users.size());
    for (size_t i = 0; i < t.Users.size(); ++i) {
      EXPECT_EQ(t.Users[i]["userPrincipalName"], u.Users[i]["userPrincipalName"]);
      EXPECT_EQ(t.Users[i]["displayName"], u.Users[i]["displayName"]);
    }
    for (size_t i = 0; i < t.Devices.size(); ++i) {
      for (const char* k : {"deviceName", "serialNumber", "osVersion"}) {
        EXPECT_EQ(t.Devices[i][k], u.Devices[i][k]);
      }
    }
  }
  // Changes one simulator after the comparison is done. If both shared a list, the other would now
  // show the new name or have no devices.
  bakery().Users[0]["displayName"] = "geändert";
  bakery().Devices.clear();
  const simTenant& same = other->tenants.at(std::string(demo::kBakery.tenantId));
  EXPECT_EQ(same.Users[0]["displayName"], "Sabine Brandt");
  EXPECT_EQ(same.Devices.size(), 5u);
}

// The builder's rules on a tenant of its own.
TEST(BuildTenant, FollowsTheRowRules) {
  msSim sim([] { return *parseRFC3339("2026-03-10T14:30:15Z"); });
  simRand rng(1, 2);
  const simSeed s{sim, rng, sim.now(), std::string(kNewestWindows)};
  // Names a manager and a licence, "nobody" and "FEHLT", that do not exist in this tenant, to show
  // that unknown names do not stop the build.
  uDef boss{"Eva",    "Muster",         "eva@abc.example",          "GF", "Chefin",
            "nobody", {"SPB", "FEHLT"}, {"authenticator", "phone"}, true, std::chrono::hours(1),
            false};
  uDef box{"Info", "", "info@abc.example", "", "", "", {}, {}, false, {}, true};
  // Groups are written as a kind, a bar and the display name, with members given by short name.
  // The last argument offers a single SKU, with 5 enabled units and 2 in warning.
  buildTenant(s, "t1", "abc.example", "ABC", {boss, box}, {},
              {{"m365|Büro Süd", {"eva", "unbekannt"}},
               {"m365|Ärzte Nord", {}},
               {"dist|Team Süd", {"info"}},
               {"dyn|Geräte", {}}},
              {{"SPB", 5, 2}});
  const simTenant& t = sim.tenants.at("t1");
  // The kind decides the form of the address: an m365 group turns blanks into hyphens and spells
  // out "ü", giving buero-sued, while the dist group below joins with a dot and keeps it.
  EXPECT_EQ(t.Groups[0]["mail"], "buero-sued@abc.example");
  // "eva" is resolved to the user's id, and "unbekannt" is skipped, so one member remains.
  EXPECT_EQ(t.Groups[0]["_members"], Json::array({t.Users[0]["id"]}));
  EXPECT_EQ(t.Groups[1]["mail"], "ärzte-nord@abc.example");
  EXPECT_EQ(t.Groups[2]["mail"], "team.süd@abc.example");
  EXPECT_EQ(t.Groups[2]["securityEnabled"], false);
  EXPECT_EQ(t.Groups[3]["groupTypes"], Json::array({"DynamicMembership"}));
  EXPECT_EQ(t.Groups[3]["membershipRule"], "(device.deviceOSType -eq \"Windows\")");

  const Json& eva = t.Users[0];
  // A manager who is named but not found leaves an empty id. A user without any named manager,
  // such as the shared box further down, has no such key.
  EXPECT_EQ(eva["_mgrId"], "");
  // The unknown licence still has its place in the list, without an id, and adds nothing to the
  // consumed units below.
  EXPECT_EQ(eva["assignedLicenses"][1]["skuId"], "");
  EXPECT_EQ(jf(t.Skus[0], "consumedUnits"), 1);
  const simList& methods = t.Auth.at(js(eva, "id"));
  // Two methods were listed and three come out: the listed ones in their order, then one with a
  // fixed id that each such user gets in addition.
  ASSERT_EQ(methods.size(), 3u);
  EXPECT_EQ(methods[0]["@odata.type"],
            "#microsoft.graph.microsoftAuthenticatorAuthenticationMethod");
  // 300 days before the build moment, at the same time of day.
  EXPECT_EQ(methods[0]["createdDateTime"], "2025-05-14T14:30:15Z");
  EXPECT_EQ(methods[1]["@odata.type"], "#microsoft.graph.phoneAuthenticationMethod");
  EXPECT_EQ(methods[2]["id"], "28c10230-6103-485e-b985-444c60001490");

  const Json& info = t.Users[1];
  // With no last name the display name must not end in a blank.
  EXPECT_EQ(info["displayName"], "Info");
  // Missing contact fields are null, not empty strings.
  EXPECT_TRUE(info["officeLocation"].is_null() && info["mobilePhone"].is_null());
  EXPECT_FALSE(info.contains("_mgrId"));
  const Json* mbx = byKey(t.Mailboxes, "PrimarySmtpAddress", "info@abc.example");
  ASSERT_NE(mbx, nullptr);
  EXPECT_EQ((*mbx)["RecipientTypeDetails"], "SharedMailbox");
  for (const Json& m : t.Mailboxes) {
    // Whether a mailbox has an archive is left open here, so the test checks that the fields agree
    // with each other in either case.
    if (m["ArchiveStatus"] == "Active") {
      EXPECT_EQ(m["RetentionPolicy"], "GoBD-Aufbewahrung 10 Jahre");
      EXPECT_TRUE(js(m, "ArchiveGuid").starts_with("a2c4"));
    } else {
      EXPECT_EQ(m["LitigationHoldEnabled"], false);
    }
  }
}

// Without an archive the id is all zeros, the policy is empty and the hold duration is null, not
// 0.
TEST(DemoPractice, MailboxesHaveNoArchive) {
  auto sim = quickSim();
  for (const Json& m : sim->tenants.at(std::string(demo::kPractice.tenantId)).Mailboxes) {
    EXPECT_EQ(m["ArchiveStatus"], "None");
    EXPECT_EQ(m["ArchiveGuid"], "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(m["RetentionPolicy"], "");
    EXPECT_EQ(m["LitigationHoldDuration"], nullptr);
    EXPECT_EQ(m["_archiveMB"], 0);
  }
}

TEST(Apps, BuildsTheSoftwareList) {
  // An empty third version leaves 7-Zip out, so six programs remain.
  const simAppList none = apps("1", "2", "", "3", "");
  EXPECT_EQ(none.size(), 6u);
  for (const auto& [name, version] : none) EXPECT_FALSE(name.starts_with("7-Zip"));
  // Extra programs are split at ";" and then at the first "=", so "B=x=y" has the version "x=y".
  // "kaputt" has no "=" and is dropped. Microsoft Edge is already in the list, so its version is
  // replaced in place and no second entry appears.
  const simAppList extra = apps("1", "2", "9.9", "3", "A=1;kaputt;B=x=y;Microsoft Edge=1.0");
  const simAppList want{{"Microsoft Edge", "1.0"},
                        {"Microsoft OneDrive", "25.169.0831.0002"},
                        {"Microsoft Teams", "25255.703.3949.2386"},
                        {"Google Chrome", "1"},
                        {"Adobe Acrobat Reader (64-bit)", "2"},
                        {"Microsoft 365 Apps for business - de-de", "3"},
                        {"7-Zip 24.08 (x64)", "9.9"},
                        {"A", "1"},
                        {"B", "x=y"}};
  EXPECT_EQ(extra, want);
}

}  // namespace
}  // namespace pelkar
