// The whole apply run of one large tenant (2,000 users, 1,000 Windows computers with 80 apps
// each, 5,000 sign-ins, 300 security alerts, 200 policies, 20 sites with 500 folders) into a
// store that already holds 50 tenants of the same shape, first as a new tenant, then unchanged;
// and the same runs, taking turns with those, into a store that holds no other tenant. The run
// is the sync's: on a copy of the tenant's objects, written back in short transactions
// (applyTenantStaged).
// Printed: the whole run, its write transactions (their sum and the longest) and its longest
// read, the share of the checklist and of the newest app versions, the longest wait of a
// writer that changes one object a millisecond meanwhile (goal: 50 ms, so that a tenant's sync
// freezes no technician), and the run among the stored tenants as a multiple of the run alone
// (goal: 1.2, a tenant's apply reads its own objects, not every customer's). The program fails
// when a goal is missed or a run fell back to one long write transaction. A second reference is
// nlohmann parsing the same data as Graph pages in the same run, once before the store is
// filled and once beside it (the run's factor uses the latter): the run should stay within a
// small multiple of that parse. Beside that parse the probing writer runs too, for the wait the
// machine alone gives it.
//
// An optional first argument sets the number of tenants already stored (default 50).

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/msgraph.h"
#include "base/tables.h"
#include "bench_support.h"
#include "m365/module.h"
#include "m365/sync/apply.h"
#include "m365/sync/areas.h"
#include "m365/sync/posture.h"
#include "model/module.h"
#include "server/app.h"
#include "server/module.h"
#include "store/store.h"

namespace {

using namespace pelkar;
using Clock = std::chrono::steady_clock;

constexpr int kUsers = 2000, kComputers = 1000, kApps = 80, kSignIns = 5000, kAlerts = 300,
              kPolicies = 200, kSites = 20, kFolders = 500;

double seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A Graph page of the given values.
std::string page(const std::vector<std::string>& values, size_t from, size_t to) {
  std::string body = R"({"value":[)";
  for (size_t i = from; i < to; ++i) {
    if (i > from) body += ',';
    body += values[i];
  }
  return body + "]}";
}

// The tenant's data as the pages Graph would send, by area.
struct Pages {
  std::vector<std::string> users, devices, protect, signIns, alerts, policies, sites;
  std::vector<std::string> detected;  // one page per computer
};

std::vector<std::string> paged(const std::vector<std::string>& values, size_t size) {
  std::vector<std::string> out;
  for (size_t i = 0; i < values.size(); i += size)
    out.push_back(page(values, i, std::min(values.size(), i + size)));
  return out;
}

Pages tenantPages(const std::string& t) {
  Pages p;
  std::vector<std::string> v;
  for (int i = 0; i < kUsers; ++i) {
    v.push_back(fmt::format(
        R"({{"id":"{0}-u{1}","displayName":"Nutzer {1}","userPrincipalName":"nutzer{1}@{0}.example",)"
        R"("mail":"nutzer{1}@{0}.example","jobTitle":"Sachbearbeitung","department":"Backstube",)"
        R"("accountEnabled":{2},"assignedLicenses":[{{"disabledPlans":[],"skuId":"sku-premium"}}],)"
        R"("usageLocation":"DE","createdDateTime":"2023-05-1{3}T08:00:00Z","userType":"Member"}})",
        t, i, i % 40 ? "true" : "false", i % 10));
  }
  p.users = paged(v, 999);

  v.clear();
  std::vector<std::string> prot;
  for (int i = 0; i < kComputers; ++i) {
    v.push_back(fmt::format(
        R"({{"id":"{0}-d{1}","deviceName":"{0}-PC-{1:04}","operatingSystem":"Windows",)"
        R"("osVersion":"10.0.22631.{2}","complianceState":"{3}","azureADDeviceId":"{0}-aad{1}",)"
        R"("serialNumber":"SN{0}{1}","userId":"{0}-u{4}","isEncrypted":{5},)"
        R"("lastSyncDateTime":"2025-12-31T10:00:00Z","enrolledDateTime":"2024-02-01T08:00:00Z",)"
        R"("managedDeviceOwnerType":"company","manufacturer":"Lenovo","model":"ThinkPad T14",)"
        R"("totalStorageSpaceInBytes":512000000000,"freeStorageSpaceInBytes":200000000000}})",
        t, i, 4000 + i % 300, i % 9 ? "compliant" : "noncompliant", i % kUsers,
        i % 7 ? "true" : "false"));
    prot.push_back(fmt::format(
        R"({{"id":"{0}-d{1}","malwareProtectionEnabled":true,"realTimeProtectionEnabled":{2},)"
        R"("firewallEnabled":true,"signatureUpdateOverdue":false,"deviceState":"clean"}})",
        t, i, i % 11 ? "true" : "false"));
    std::vector<std::string> apps;
    for (int a = 0; a < kApps; ++a) {
      apps.push_back(
          fmt::format(R"({{"id":"app{0}","displayName":"Anwendung {0}","version":"{1}.{2}.{3}",)"
                      R"("publisher":"Hersteller {4}","platform":"windows"}})",
                      a, 1 + a % 5, (i + a) % 13, (i * 7 + a) % 100, a % 12));
    }
    p.detected.push_back(page(apps, 0, apps.size()));
  }
  p.devices = paged(v, 1000);
  p.protect = paged(prot, 1000);

  v.clear();
  for (int i = 0; i < kSignIns; ++i) {
    v.push_back(fmt::format(
        R"({{"id":"{0}-s{1}","createdDateTime":"2025-12-{2:02}T0{3}:00:00Z","userId":"{0}-u{4}",)"
        R"("userPrincipalName":"nutzer{4}@{0}.example","appDisplayName":"Microsoft Outlook",)"
        R"("clientAppUsed":"Mobile Apps and Desktop clients","deviceDetail":{{"deviceId":"",)"
        R"("displayName":"","operatingSystem":"{5}","browser":"Rich Client 5.0"}}}})",
        t, i, 1 + i % 28, i % 10, i % kUsers, i % 2 ? "Ios 17.5" : "Android 14"));
  }
  p.signIns = paged(v, 1000);

  v.clear();
  for (int i = 0; i < kAlerts; ++i) {
    v.push_back(fmt::format(
        R"({{"id":"{0}-a{1}","incidentId":"{2}","status":"{3}","severity":"{4}",)"
        R"("classification":"truePositive","determination":"malware",)"
        R"("serviceSource":"microsoftDefenderForEndpoint","detectionSource":"antivirus",)"
        R"("title":"Schadsoftware {1}","description":"Defender hat Schadsoftware gefunden.",)"
        R"("category":"Malware","mitreTechniques":["T1204.002"],)"
        R"("createdDateTime":"2025-12-30T08:00:00Z","lastUpdateDateTime":"2025-12-31T08:00:00Z",)"
        R"("evidence":[{{"@odata.type":"#microsoft.graph.security.deviceEvidence",)"
        R"("deviceDnsName":"{0}-pc-{5:04}.{0}.example","azureAdDeviceId":"{0}-aad{5}",)"
        R"("osPlatform":"Windows11","roles":[]}},{{"@odata.type":"#microsoft.graph.security.fileEvidence",)"
        R"("fileDetails":{{"fileName":"rechnung{1}.exe","filePath":"C:\\Users\\u\\Downloads",)"
        R"("sha256":"3f5d0c2b9a8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a392817060f1e"}},)"
        R"("verdict":"malicious","remediationStatus":"remediated","roles":[]}}]}})",
        t, i, i / 3, i % 4 ? "new" : "resolved", i % 3 ? "medium" : "low", (i * 37) % kComputers));
  }
  p.alerts = paged(v, 500);

  v.clear();
  for (int i = 0; i < kPolicies; ++i) {
    v.push_back(
        fmt::format(R"({{"id":"{0}-p{1}","displayName":"Richtlinie {1} {2}","_kind":"config",)"
                    R"("@odata.type":"#microsoft.graph.windows10GeneralConfiguration",)"
                    R"("lastModifiedDateTime":"2025-11-01T08:00:00Z"}})",
                    t, i, i % 5 == 0 ? "BitLocker" : "Windows"));
  }
  p.policies = paged(v, 200);

  v.clear();
  for (int s = 0; s < kSites; ++s) {
    std::string folders = "[";
    for (int f = 0; f < kFolders; ++f) {
      if (f) folders += ',';
      folders += fmt::format(
          R"({{"name":"Ordner {0}","path":"/Ordner {1}/Ordner {0}","depth":{2},"unique":{3},)"
          R"("perms":[{{"who":"Mitglieder","kind":"SharePoint-Gruppe","role":"Bearbeiten",)"
          R"("inherited":true,"link":""}}]}})",
          f, f / 10, 1 + f % 5, f % 50 ? "false" : "true");
    }
    v.push_back(fmt::format(
        R"({{"id":"{0}-site{1}","displayName":"Website {1}","webUrl":"https://{0}.sharepoint.com/sites/s{1}",)"
        R"("folders":{2}}})",
        t, s, folders + "]"));
  }
  p.sites = paged(v, 200);
  return p;
}

void appendValues(JsonList& to, const std::vector<std::string>& pages) {
  for (const std::string& pg : pages) {
    Json body = Json::parse(pg);
    for (Json& x : body["value"]) to.push_back(std::move(x));
  }
}

// The parse the reference times: every page, its values kept to the end.
size_t parseAll(const Pages& p) {
  std::vector<Json> docs;
  size_t n = 0;
  for (const auto* area : {&p.users, &p.devices, &p.protect, &p.signIns, &p.alerts, &p.policies,
                           &p.sites, &p.detected}) {
    for (const std::string& pg : *area) {
      docs.push_back(Json::parse(pg));
      n += docs.back()["value"].size();
    }
  }
  return n;
}

m365Data tenantData(const std::string& t, const Pages& p) {
  m365Data d;
  d.org = Json{{"id", t}, {"displayName", t}};
  appendValues(d.users, p.users);
  appendValues(d.devices, p.devices);
  JsonList prot;
  appendValues(prot, p.protect);
  for (Json& s : prot) {
    const std::string id = js(s, "id");
    d.protect[id] = std::move(s);
  }
  for (int i = 0; i < kComputers; ++i) {
    JsonList& apps = d.detected[fmt::format("{}-d{}", t, i)];
    appendValues(apps, {p.detected[size_t(i)]});
  }
  appendValues(d.personal.signIns, p.signIns);
  appendValues(d.security.alerts, p.alerts);
  appendValues(d.policies, p.policies);
  for (const Json& pol : d.policies) {
    d.polSet[js(pol, "id")] = {Json("Require Device Encryption: true"), Json("Firewall: on")};
  }
  appendValues(d.sites, p.sites);
  d.skus.push_back(Json{{"skuId", "sku-premium"},
                        {"skuPartNumber", "SPB"},
                        {"appliesTo", "User"},
                        {"prepaidUnits", {{"enabled", double(kUsers)}}},
                        {"consumedUnits", double(kUsers)}});
  d.read.groups = d.read.skus = d.read.devices = d.read.issues = true;
  d.read.policies = {true, true, true};
  return d;
}

std::string addOrg(App& app, const std::string& name) {
  return app.store().Write([&](Tx& tx) {
    Obj o;
    o.Class = "Organisation";
    o.P["displayName"] = name;
    o.P["tenantId"] = name;
    return tx.Add(std::move(o))->ID;
  });
}

}  // namespace

// The whole runs, in seconds, of one tenant into one store: new, and unchanged (the best of
// several, since an unchanged run leaves the store as it found it); and the longest wait of
// the probing writer over all runs.
struct Runs {
  double fresh = 0, same = 0, wait = 0;
};

int main(int argc, char** argv) {
  const int stored = argc > 1 ? std::atoi(argv[1]) : 50;
  const Module* mods[] = {&modelModule(), &serverModule(), &m365Module()};
  initTables(mods);
  const std::string tmp = bench::scratchDir("m365apply");
  int rc = 0;
  {
    App app(OpenStore(DataDir(tmp + "/data", MasterKeys::fromEnvironment())), mods);
    App alone(OpenStore(DataDir(tmp + "/alone", MasterKeys::fromEnvironment())), mods);
    // The checklist runs inside each apply; its share is timed where it joins.
    double postureSec = 0;
    for (App* a : {&app, &alone}) {
      tenantEvaluation(*a).posture = [&](App& a, Tx& tx, Obj& org, const m365Data& d) {
        const auto t0 = Clock::now();
        computePosture(a, tx, org, d);
        postureSec = seconds(t0);
      };
    }

    // The object the probing writer changes while a run goes on.
    for (App* a : {&app, &alone}) {
      a->store().Write([](Tx& tx) {
        Obj o;
        o.ID = "probe";
        o.Class = "Probe";
        tx.Add(std::move(o));
      });
    }

    // The reference parse, once on the empty heap and once beside the full store.
    const std::string name = "gross";
    const Pages pages = tenantPages(name);
    auto timedParse = [&pages](size_t& n) {
      const auto p0 = Clock::now();
      n = parseAll(pages);
      return seconds(p0);
    };
    size_t parsed = 0;
    const double parseEmpty = timedParse(parsed);

    const auto f0 = Clock::now();
    for (int t = 0; t < stored; ++t) {
      const std::string stock = fmt::format("bestand{}", t);
      const m365Data d = tenantData(stock, tenantPages(stock));
      const std::string org = addOrg(app, stock);
      const ApplyPrep prep = prepareApply(d);
      app.store().Write([&](Tx& tx) { applyTenant(app, tx, *tx.Mut(org), d, prep); });
    }
    std::printf("Bestand: %d Mandanten gleicher Größe, gefüllt in %.1f s\n", stored, seconds(f0));

    // The same probing writer while this thread only parses (it holds no lock): what the
    // machine alone makes it wait, the reference of the runs' waits.
    std::atomic<bool> parsing{true};
    double quietWait = 0;
    std::thread quiet([&] {
      quietWait = bench::longestWait(
          [&](int k) { app.store().Write([&](Tx& tx) { tx.Mut("probe")->P["n"] = k; }); },
          [&] { return parsing.load(); });
    });
    double parse = timedParse(parsed);
    for (int i = 0; i < 2; ++i) parse = std::min(parse, timedParse(parsed));
    parsing = false;
    quiet.join();
    std::printf(
        "nlohmann-Parse der Seiten des großen Mandanten: %.1f ms vor dem Bestand, %.1f ms "
        "danach (%zu Werte); längste Wartezeit des Schreibers dabei %.0f ms\n",
        parseEmpty * 1e3, parse * 1e3, parsed, quietWait * 1e3);
    const m365Data d = tenantData(name, pages);

    // One run of the tenant into one store: its duration, printed with its shares on the first
    // two runs of each store.
    auto runOnce = [&](App& into, const std::string& org, int i, const std::string& where,
                       double& wait) {
      std::atomic<bool> busy{true};
      double longest = 0;
      std::thread writer([&] {
        longest = bench::longestWait(
            [&](int k) { into.store().Write([&](Tx& tx) { tx.Mut("probe")->P["n"] = k; }); },
            [&] { return busy.load(); });
      });
      // As the sync does: what the fetched data alone gives first, then the staged run.
      const auto p0 = Clock::now();
      const ApplyPrep prep = prepareApply(d);
      const double before = seconds(p0);
      StagedApply st;
      const auto t0 = Clock::now();
      applyTenantStaged(into, org, d, prep, &st);
      const double lock = seconds(t0);
      busy = false;
      writer.join();
      wait = std::max(wait, longest);
      if (st.inLock) {
        std::printf("Mandant %s, %s: Lauf in einer Schreibsperre (%d Versuche)\n",
                    i == 0 ? "neu" : "unverändert", where.c_str(), st.attempts);
        rc = 1;
      }
      if (i > 1) return lock;
      // The same lookup applyTenant makes before the devices, over the store as this run
      // left it.
      const auto n0 = Clock::now();
      const size_t newest = into.store().Read(
          [&](const Tx& tx) { return newestVersions(tx, prep.versions).apps.size(); });
      const double walk = seconds(n0);
      std::printf(
          "Mandant %s, %s: vorab außerhalb der Sperre %.1f ms; Lauf %.1f ms, davon "
          "Schreibsperren %.1f ms in %d Transaktionen (längste %.1f ms), längste Lesesperre "
          "%.1f ms, %d Versuch(e); computePosture %.2f ms (%.1f %%); "
          "neueste App-Versionen %.2f ms (%.1f %%, %zu Apps); "
          "nlohmann-Parse derselben Seiten %.1f ms (%zu Werte), Faktor %.1f\n",
          i == 0 ? "neu" : "unverändert", where.c_str(), before * 1e3, lock * 1e3,
          st.writeTotal * 1e3, st.writes, st.longestWrite * 1e3, st.longestRead * 1e3, st.attempts,
          postureSec * 1e3, postureSec / lock * 100, walk * 1e3, walk / lock * 100, newest,
          parse * 1e3, parsed, lock / parse);
      std::fflush(stdout);
      if (newest != size_t(kApps)) rc = 1;
      return lock;
    };
    // The two stores take turns, so that a busy machine slows both alike; of the unchanged
    // runs the fastest of each counts.
    constexpr int kRounds = 5;
    const std::string soloOrg = addOrg(alone, name), amongOrg = addOrg(app, name);
    const std::string amongName = fmt::format("neben {} Mandanten", stored);
    Runs single, among;
    for (int i = 0; i < kRounds; ++i) {
      const double s = runOnce(alone, soloOrg, i, "allein", single.wait);
      const double m = runOnce(app, amongOrg, i, amongName, among.wait);
      if (i == 0) {
        single.fresh = s;
        among.fresh = m;
      } else {
        single.same = i == 1 ? s : std::min(single.same, s);
        among.same = i == 1 ? m : std::min(among.same, m);
      }
    }
    for (auto [into, org] : {std::pair{&alone, soloOrg}, std::pair{&app, amongOrg}}) {
      const auto count = [&](const char* cls) {
        return into->store().Read([&](const Tx& tx) {
          return tx.LiveWhere(cls, [&](const Obj& o) { return o.R1("org") == org; }).size();
        });
      };
      if (count("WindowsComputer") != size_t(kComputers) ||
          count("SecurityIncident") != size_t(kAlerts))
        rc = 1;
    }
    std::printf(
        "Lauf neben %d Mandanten / allein: neu %.1f / %.1f ms = %.2f; unverändert "
        "(bester von %d) %.1f / %.1f ms = %.2f\n",
        stored, among.fresh * 1e3, single.fresh * 1e3, among.fresh / single.fresh, kRounds - 1,
        among.same * 1e3, single.same * 1e3, among.same / single.same);
    const bool waitMet = among.wait <= 0.050 && single.wait <= 0.050;
    std::printf(
        "Längste Wartezeit eines Schreibers während eines Laufs: neben %d Mandanten %.0f ms, "
        "allein %.0f ms (Ziel ≤ 50 ms: %s)\n",
        stored, among.wait * 1e3, single.wait * 1e3, waitMet ? "erreicht" : "VERFEHLT");
    const bool ratioMet = among.fresh <= 1.2 * single.fresh && among.same <= 1.2 * single.same;
    std::printf("Neben %d Mandanten / allein (Ziel ≤ 1,2 bei neu und unverändert): %s\n", stored,
                ratioMet ? "erreicht" : "VERFEHLT");
    if (!waitMet || !ratioMet) rc = 1;
  }
  std::filesystem::remove_all(tmp);
  return rc;
}
