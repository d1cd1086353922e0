// The four demo tenants and the order of the whole seeding. Every seeded value comes from one
// generator in the order the steps below run, so a step that is still empty keeps its place:
// filling it later leaves every draw before it unchanged.

#include <fmt/format.h>

#include "m365sim/core/builder.h"
#include "m365sim/core/demo_world.h"
#include "m365sim/mail/extras.h"
#include "m365sim/world/personal.h"
#include "m365sim/world/xdr_seed.h"

namespace pelkar {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using Skus = std::vector<simSkuDef>;
using Keys = std::vector<std::string>;

// Counts in seconds, so days(9) is 777600. Widening n before the multiplication keeps the product
// out of int range limits.
constexpr simDuration days(int n) {
  return simDuration(int64_t(n) * 86400);
}

// The row of `people` numbered `row`, as a user row at `domain`.
template <size_t N>
uDef person(const std::array<demo::Person, N>& people, int row, std::string_view domain) {
  // Rows count from one, as in the calls below. Row 0 or a row past the end makes at() throw
  // instead of reading a neighbour.
  const demo::Person& p = people.at(row - 1);
  uDef u;
  u.first = p.first;
  u.last = p.last;
  u.mail = fmt::format("{}@{}", p.key, domain);
  return u;
}

// The key is the part of the mail address before the "@" that person() builds. Managers, device
// users and group members are named by it, so they have to come from the same people table as the
// user rows.
template <size_t N>
std::string key(const std::array<demo::Person, N>& people, int row) {
  return std::string(people.at(row - 1).key);
}

// Keeps the order of the given rows: {5, 4} puts the key of row 5 first.
template <size_t N>
Keys keys(const std::array<demo::Person, N>& people, std::initializer_list<int> rows) {
  Keys out;
  for (int r : rows) out.push_back(key(people, r));
  return out;
}

// Completes a row made by person(). The manager is given as a key and stays empty for the head of
// the tenant; lic and mfa may be empty lists. The last sign-in is an offset from the build moment,
// not a date.
uDef staff(uDef u, std::string dept, std::string job, std::string mgr, Keys lic, Keys mfa,
           bool enabled, simDuration lastSign) {
  u.dept = std::move(dept);
  u.job = std::move(job);
  u.mgr = std::move(mgr);
  u.lic = std::move(lic);
  u.mfa = std::move(mfa);
  u.enabled = enabled;
  u.lastSign = lastSign;
  return u;
}

// Only the flag is set, so department, job, licences and sign-in methods keep the defaults of
// uDef.
uDef sharedBox(uDef u) {
  u.shared = true;
  return u;
}

// The braces fill dDef by position, so the parameters have to stay in the order of its fields. The
// three numbers are total storage, free storage and memory in GiB, which buildDevices turns into
// bytes. Phones and Macs leave out apps, because buildDevices reads the list for Windows devices
// only.
dDef device(std::string name, std::string os, std::string ver, std::string model, std::string maker,
            std::string serial, std::string user, std::string comp, bool enc, simDuration sync,
            double store, double free, double ram, simAppList apps = {}) {
  return dDef{std::move(name),
              std::move(os),
              std::move(ver),
              std::move(model),
              std::move(maker),
              std::move(serial),
              std::move(user),
              std::move(comp),
              enc,
              sync,
              store,
              free,
              ram,
              std::move(apps)};
}

// The newest build goes into every Windows row that names no version.
void fillNewest(std::vector<dDef>& devs, const std::string& newest) {
  for (dDef& d : devs) {
    // Only the empty version is tested, not the system, so a phone or Mac row has to name its own
    // version or it would receive a Windows build.
    if (d.ver.empty()) d.ver = newest;
  }
}

// Assembles plain rows and passes them to buildTenant. Nothing in the rows draws from the
// generator, so their texts can change without moving a draw, whereas adding or removing devices
// or apps does move later ones.
void buildBakery(const simSeed& s) {
  const auto& P = demo::kBakeryPeople;
  const demo::Customer& c = demo::kBakery;
  // Row 1 heads the tenant, and its key is the manager of the other staff rows.
  const std::string d(c.domain), k(c.key), boss = key(P, 1);
  // Row 4 is disabled and has neither licence nor sign-in method, while row 5 is active and
  // licensed but also has no method. The tenant thus covers both cases.
  const std::vector<uDef> users{
      staff(person(P, 1, d), "Geschäftsführung", "Geschäftsführerin", "", {"SPB"},
            {"authenticator", "phone"}, true, hours(3)),
      staff(person(P, 2, d), "Verkauf", "Filialleiter", boss, {"SPB"}, {"authenticator"}, true,
            hours(26)),
      staff(person(P, 3, d), "Verkauf", "Verkäuferin", boss, {"O365_BUSINESS_ESSENTIALS"},
            {"phone"}, true, hours(50)),
      staff(person(P, 4, d), "Backstube", "Bäcker", boss, {}, {}, false, simDuration(0)),
      staff(person(P, 5, d), "Backstube", "Backstubenleiter", boss, {"O365_BUSINESS_ESSENTIALS"},
            {}, true, days(9)),
      sharedBox(person(P, 6, d)),
      sharedBox(person(P, 7, d)),
  };
  // The arguments are the versions of Chrome, Acrobat Reader, 7-Zip and Microsoft 365, then the
  // extra programs. An empty third argument, as in setB, means 7-Zip isn't installed.
  const simAppList setA = apps("140.0.7339.208", "25.001.20693", "24.08", "16.0.19127.20264", "");
  const simAppList setB = apps("141.0.7390.66", "25.001.20756", "", "16.0.19231.20156",
                               "DATEV Arbeitsplatz=17.2.1;Zoom Workplace=6.5.9.2183");
  const simAppList setC = apps("138.0.7204.101", "24.005.20421", "23.01", "16.0.18925.20184", "");
  // An empty version, as for the BUERO device, is a placeholder that fillNewest replaces below.
  // FILIALE is the unencrypted one, so buildDevices stores no BitLocker key for it. P[0] counts
  // from zero and key(P, 1) from one, and both mean the same person.
  std::vector<dDef> devs{
      device(k + "-KASSE1", "Windows 11 Pro", std::string(kOlderWindows), "ThinkCentre M70q",
             "LENOVO", "MJ0F4K2A", key(P, 2), "compliant", true, hours(2), 237, 141, 16, setA),
      device(k + "-BUERO", "Windows 11 Pro", "", "EliteBook 840 G10", "HP", "5CG3291XYZ", key(P, 1),
             "compliant", true, minutes(40), 476, 280, 32, setB),
      device(k + "-FILIALE", "Windows 11 Pro", std::string(kOlderWindows), "ThinkPad L14", "LENOVO",
             "PF3K8Z1X", key(P, 3), "noncompliant", false, days(9), 237, 21, 8, setC),
      device("iPhone von " + std::string(P[0].first), "iOS 26.0.1", "26.0.1", "iPhone 16", "Apple",
             "F2LZK8Q9N7", key(P, 1), "compliant", true, hours(5), 238, 112, 8),
      device("Kassen-Tablet", "Android 15", "15", "Galaxy Tab Active5", "samsung", "R9TX20ABCD",
             key(P, 2), "compliant", true, hours(30), 128, 74, 6),
  };
  // Has to run before buildTenant: a version left empty would differ from the newest build, and
  // buildDevices would then recommend a Windows update for that device.
  fillNewest(devs, s.newestBuild);
  // Each name carries a tag before the bar. The "dyn" row lists no members, while the other rows
  // name theirs by key.
  const simGroupDefs groups{
      {"dyn|Alle Windows-Geräte", {}},
      {"sec|Alle Mitarbeiter", keys(P, {1, 2, 3, 4, 5})},
      {"m365|Verkauf", keys(P, {1, 2, 3})},
      {"sec|Backstube", keys(P, {5, 4})},
      {"sec|Intune – Kassenarbeitsplätze", keys(P, {2})},
  };
  buildTenant(s, std::string(c.tenantId), d, std::string(c.displayName), users, devs, groups,
              Skus{{"SPB", 3, 0}, {"O365_BUSINESS_ESSENTIALS", 5, 0}});
}

// Follows the same steps as buildBakery with its own people and devices. The group name below
// contains the family name from the customer record, so it follows a change there.
void buildLawFirm(const simSeed& s) {
  const auto& P = demo::kLawFirmPeople;
  const demo::Customer& c = demo::kLawFirm;
  const std::string d(c.domain), k(c.key), boss = key(P, 1);
  const std::vector<uDef> users{
      staff(person(P, 1, d), "Partnerin", "Rechtsanwältin", "", {"SPB"}, {"authenticator", "fido2"},
            true, hours(1)),
      staff(person(P, 2, d), "Sekretariat", "Rechtsanwaltsfachangestellte", boss, {"SPB"},
            {"authenticator"}, true, hours(4)),
      staff(person(P, 3, d), "Anwälte", "Rechtsanwalt", boss, {"SPB"}, {"authenticator"}, true,
            hours(20)),
      staff(person(P, 4, d), "Anwälte", "Rechtsanwältin", boss, {"SPB"}, {}, true, days(70)),
      sharedBox(person(P, 5, d)),
      sharedBox(person(P, 6, d)),
  };
  const simAppList setD = apps("141.0.7390.66", "25.001.20756", "24.08", "16.0.19231.20156",
                               "RA-MICRO=2025.1;beA Client Security=3.30");
  const simAppList setE =
      apps("140.0.7339.208", "24.005.20421", "24.08", "16.0.19127.20264", "RA-MICRO=2025.1");
  const simAppList setF =
      apps("139.0.7258.155", "25.001.20693", "", "16.0.19127.20264", "RA-MICRO=2024.3");
  // Three of the five devices run Windows and get apps, a LAPS password and a Defender machine.
  // The MacBook takes its name from P[3] and its user from key(P, 4), which are the same person,
  // so both have to change together.
  std::vector<dDef> devs{
      device(k + "-NB-01", "Windows 11 Business", "", "Latitude 7450", "Dell Inc.", "4QK8Z74",
             key(P, 1), "compliant", true, hours(1), 476, 301, 32, setD),
      device(k + "-NB-02", "Windows 11 Business", std::string(kOlderWindows), "Latitude 5440",
             "Dell Inc.", "9HW2Z74", key(P, 2), "compliant", true, hours(3), 237, 127, 16, setE),
      device(k + "-NB-03", "Windows 11 Business", std::string(kOlderWindows), "Latitude 5440",
             "Dell Inc.", "1JX4Z74", key(P, 3), "inGracePeriod", true, hours(48), 237, 98, 16,
             setF),
      device("iPhone " + std::string(P[0].first), "iOS 26.0.1", "26.0.1", "iPhone 15 Pro", "Apple",
             "G7HQ2LX4K1", key(P, 1), "compliant", true, hours(2), 256, 90, 8),
      device("MacBook " + std::string(P[3].first), "macOS 26.0", "26.0", "MacBook Air 13 (M4)",
             "Apple", "C02ZK4MAC1", key(P, 4), "compliant", true, hours(5), 512, 344, 16),
  };
  fillNewest(devs, s.newestBuild);
  const simGroupDefs groups{
      {"dyn|Alle Windows-Geräte", {}},
      {"sec|Alle Mitarbeiter", keys(P, {1, 2, 3, 4})},
      {"m365|Kanzlei " + std::string(c.family), keys(P, {1, 2, 3, 4})},
      {"sec|Anwälte", keys(P, {1, 3, 4})},
      {"dist|Sekretariat", keys(P, {2})},
  };
  buildTenant(s, std::string(c.tenantId), d, std::string(c.displayName), users, devs, groups,
              Skus{{"SPB", 5, 0}});
}

// A tenant without phones or Macs: both devices run Windows, so both pass through every step of
// buildDevices.
void buildPractice(const simSeed& s) {
  const auto& P = demo::kPracticePeople;
  const demo::Customer& c = demo::kPractice;
  const std::string d(c.domain), k(c.key), boss = key(P, 1);
  const std::vector<uDef> users{
      staff(person(P, 1, d), "Praxisinhaber", "Facharzt für Allgemeinmedizin", "",
            {"O365_BUSINESS_PREMIUM"}, {"authenticator"}, true, hours(6)),
      staff(person(P, 2, d), "Empfang", "Medizinische Fachangestellte", boss,
            {"O365_BUSINESS_PREMIUM"}, {"phone"}, true, hours(30)),
      staff(person(P, 3, d), "Ärzte", "Fachärztin", boss, {"O365_BUSINESS_PREMIUM"}, {}, true,
            hours(72)),
      sharedBox(person(P, 4, d)),
  };
  const simAppList setG =
      apps("137.0.7151.120", "24.002.20759", "22.01", "16.0.18730.20186", "medatixx=25.3");
  const simAppList setH = apps("141.0.7390.66", "25.001.20756", "", "16.0.19231.20156", "");
  // EMPF is unencrypted and so gets a LAPS password but no BitLocker key. NB-NEU has an empty
  // version, receives the newest build and therefore no Windows recommendation.
  std::vector<dDef> devs{
      device(k + "-EMPF", "Windows 11 Pro", std::string(kOlderWindows), "OptiPlex 7010",
             "Dell Inc.", "7TR2K93", key(P, 2), "noncompliant", false, days(14), 237, 160, 16,
             setG),
      device(k + "-NB-NEU", "Windows 11 Pro", "", "ThinkPad T14 Gen 5", "LENOVO", "PF4X9K2L",
             key(P, 3), "compliant", true, minutes(50), 476, 412, 32, setH),
  };
  fillNewest(devs, s.newestBuild);
  const simGroupDefs groups{
      {"dyn|Alle Windows-Geräte", {}},
      {"sec|Praxisteam", keys(P, {1, 2, 3})},
      {"sec|Ärzte", keys(P, {1, 3})},
  };
  // No user row names EXCHANGESTANDARD, so this tenant also has a licence that none of its staff
  // rows hold.
  buildTenant(s, std::string(c.tenantId), d, std::string(c.displayName), users, devs, groups,
              Skus{{"O365_BUSINESS_PREMIUM", 4, 0}, {"EXCHANGESTANDARD", 1, 0}});
}

// The provider has no demo::Customer record, so its domain, tenant id and company name come from
// separate constants. It is also the one tenant passed an empty device list.
void buildProvider(const simSeed& s) {
  const auto& P = demo::kProviderPeople;
  const std::string d(demo::kProviderDomain), boss = key(P, 1);
  const std::vector<uDef> users{
      staff(person(P, 1, d), "Geschäftsführung", "Geschäftsführer", "", {"SPB"},
            {"authenticator", "fido2"}, true, minutes(20)),
      staff(person(P, 2, d), "Technik", "Systemadministrator", boss, {"SPB"}, {"authenticator"},
            true, minutes(40)),
      staff(person(P, 3, d), "Service Desk", "IT-Supporter", boss, {"SPB"}, {"authenticator"}, true,
            minutes(10)),
      sharedBox(person(P, 4, d)),
  };
  const simGroupDefs groups{
      {"sec|Alle Mitarbeiter", keys(P, {1, 2, 3})},
      {"m365|Team " + std::string(demo::kProviderWord), keys(P, {1, 2, 3})},
  };
  buildTenant(s, std::string(demo::kProviderTenantId), d, std::string(demo::kProviderCompany),
              users, {}, groups, Skus{{"SPB", 5, 2}});
}

// Turns the constant rows into JSON objects. It takes no seed and draws nothing, so its place in
// the seeding has no effect on other values.
simList storeCatalogue() {
  static constexpr std::array<std::array<std::string_view, 3>, 14> kStore{{
      {"9WZDNCRFJ3PZ", "Unternehmensportal", "Microsoft Corporation"},
      {"XPDP273C0XHQH2", "Adobe Acrobat Reader DC", "Adobe Inc."},
      {"XP89DCGQ3K6VLD", "Microsoft PowerToys", "Microsoft Corporation"},
      {"XP99J3KP4XZ4VV", "Zoom Workplace", "Zoom Video Communications, Inc."},
      {"9NKSQGP7F2NH", "WhatsApp", "WhatsApp Inc."},
      {"9MSPC6MP8FM4", "Microsoft Whiteboard", "Microsoft Corporation"},
      {"XP8BT8DW290MPQ", "Microsoft Teams (Arbeit oder Schule)", "Microsoft Corporation"},
      {"9NBLGGH4NNS1", "App-Installer", "Microsoft Corporation"},
      {"XPFFTQ037JWMHS", "Microsoft Edge", "Microsoft Corporation"},
      {"XP9KHM4BK9FZ7Q", "Visual Studio Code", "Microsoft Corporation"},
      {"XPDC2RH70K22MN", "Discord", "Discord Inc."},
      {"9WZDNCRFHVJL", "OneNote für Windows 10", "Microsoft Corporation"},
      {"XP9CXNGPPJ97XX", "Foxit PDF Reader", "Foxit Software Inc."},
      {"XPFCG5NRKXQPKT", "Firefox", "Mozilla"},
  }};
  simList out;
  for (const auto& [id, name, publisher] : kStore) {
    out.push_back(Json{{"PackageIdentifier", id}, {"PackageName", name}, {"Publisher", publisher}});
  }
  return out;
}

// The Defender XDR incidents and alerts, with times on the seed's clock.
void seedSecurity(const simSeed& s) {
  // The callback holds s by reference and is meant for the duration of this call: the seed is a
  // local of newSim and is gone once that returns.
  simSecurity(s.sim, [&s](simDuration d) { return s.ts(d); });
}

}  // namespace

// Starts from three programs that each Windows device has and adds or overrides the rest. The
// order of the result matters: buildDevices draws values for each app in turn, so inserting an
// entry changes the draws that follow.
simAppList apps(std::string_view chrome, std::string_view reader, std::string_view zip,
                std::string_view m365, std::string_view extra) {
  simAppList out{
      {"Microsoft Edge", "141.0.3537.71"},
      {"Microsoft OneDrive", "25.169.0831.0002"},
      {"Microsoft Teams", "25255.703.3949.2386"},
  };
  // Replaces the version where the name is already listed and appends otherwise, so a name occurs
  // once. An extra entry such as "Microsoft Edge=1.0" would override the version from the start
  // list in its old position.
  auto put = [&out](std::string_view name, std::string_view version) {
    for (auto& [n, v] : out) {
      if (n == name) {
        v = version;
        return;
      }
    }
    out.emplace_back(name, version);
  };
  put("Google Chrome", chrome);
  put("Adobe Acrobat Reader (64-bit)", reader);
  put("Microsoft 365 Apps for business - de-de", m365);
  if (!zip.empty()) put("7-Zip 24.08 (x64)", zip);
  // Walks the pieces between semicolons. "DATEV Arbeitsplatz=17.2.1;Zoom Workplace=6.5.9.2183"
  // gives two entries on two passes. An empty text passes once, finds no "=" and adds nothing; a
  // trailing semicolon ends the same way. Only the first "=" of a piece separates name from
  // version.
  while (true) {
    const size_t semi = extra.find(';');
    const std::string_view piece = extra.substr(0, semi);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) put(piece.substr(0, eq), piece.substr(eq + 1));
    // Without a further semicolon, substr has already taken the whole rest. Leaving here also
    // keeps semi + 1 from wrapping round to zero, which would repeat the same piece for ever.
    if (semi == std::string_view::npos) break;
    extra.remove_prefix(semi + 1);
  }
  return out;
}

// Builds the simulator completely before anyone else can see it. With the fixed generator seed,
// the same clock value and the same hook lead through the same draws. The hook runs once the
// tenants exist but before mail and the other data, so whatever it changes is there for the later
// steps to find.
std::unique_ptr<msSim> newSim(SimClock clock, const std::function<void(msSim&)>& afterTenants) {
  // 1. The simulator, with no tenants yet.
  auto sim = std::make_unique<msSim>(std::move(clock));
  // 2. The build moment: every seeded time is an offset from it.
  const Time moment = sim->now().truncateToSeconds();
  // 3. The one generator of the whole seeding.
  simRand rng(42, 2026);
  // One seed object goes to all steps, and the generator behind it moves on from step to step. Its
  // newest build is the constant that windowsRec also recommends, so the comparison and the advice
  // in the device step agree.
  const simSeed s{*sim, rng, moment, std::string(kNewestWindows)};
  // 4. The tenants, in this order.
  buildBakery(s);
  // Swapping two tenants would give both of them other ids and keys, since each continues where
  // the previous one left the generator.
  buildLawFirm(s);
  buildPractice(s);
  buildProvider(s);
  // Calling an empty std::function throws, so the hook is optional only because of this test.
  if (afterTenants) afterTenants(*sim);
  // 5. to 11. The data on top of the tenants.
  seedDemoMail(s);
  seedTenantData(s);
  seedDefenderAlerts(s);
  seedServiceHealth(s);
  seedQuarantine(s);
  simPersonal(s);
  seedSecurity(s);
  // 12. The Store catalogue.
  sim->store = storeCatalogue();
  // 13. Done: from here on only requests change the state.
  return sim;
}

}  // namespace pelkar
