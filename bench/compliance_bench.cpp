// The compliance evaluation of one customer in a store of 200 customers (40 Windows computers,
// 15 mobile devices, 60 users, 30 mailboxes, 20 security incidents and 10 SharePoint sites
// with folder trees three deep each, posture and a full baseline), beside a plain walk of the
// same Live lists that reads the same properties, in the same run; and beside the same walk
// over only the customer's objects, which is what judging the checks adds on top of reading.
// Then the overview of all 200 customers behind GET "/api/compliance/overview", beside 200
// evaluations with their scores in one transaction: what the route adds to the evaluations
// it cannot avoid (its rows, the sort and the JSON answer with the catalogue).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/http/http.h"
#include "base/json.h"
#include "base/msgraph.h"
#include "base/tables.h"
#include "bench_support.h"
#include "compliance/evaluate.h"
#include "compliance/module.h"
#include "compliance/routes_results.h"
#include "compliance/scores.h"
#include "m365/baseline/baseline.h"
#include "m365/module.h"
#include "model/module.h"
#include "model/sync.h"
#include "server/app.h"
#include "server/module.h"
#include "server/perm.h"
#include "store/store.h"

using namespace pelkar;

namespace {

// Besides sizing the store, this count is checked at the end: the overview must answer with one
// row per customer, and the scores must add up to eight for each.
constexpr int kCustomers = 200;

// Takes props by value so that each value can be moved into the new object. The org relation set
// here is what ties the object to its customer; both walks compare against it.
void add(Tx& tx, const char* cls, const std::string& org, Json props) {
  Obj o;
  o.Class = cls;
  for (auto& [k, v] : props.items()) o.P[k] = std::move(v);
  o.Rel["org"] = {org};
  tx.Add(std::move(o));
}

// A folder with two sub-folders, each with two of their own: seven folders, some shared with
// guests or by anonymous link.
Json folders(int site) {
  // site and n together decide which folders are shared, so the pattern shifts from site to site.
  // For site 100 the anonymous link falls on folders 2 and 11 (102 and 111 divide by 3) and the
  // guest on the root and folder 12 (100 and 112 divide by 4).
  auto perms = [&](int n) {
    Json p = Json::array();
    p.push_back({{"link", "organization/view"}, {"kind", "Mitglied"}});
    if ((site + n) % 3 == 0) p.push_back({{"link", "anonymous/view"}, {"kind", ""}});
    if ((site + n) % 4 == 0) p.push_back({{"link", ""}, {"kind", "Gast/extern"}});
    return p;
  };
  Json top = Json::array();
  Json root = {{"perms", perms(0)}, {"children", Json::array()}};
  for (int i = 1; i <= 2; ++i) {
    Json mid = {{"perms", perms(i)}, {"children", Json::array()}};
    for (int j = 1; j <= 2; ++j) {
      // The indices run 11, 12, 21 and 22, so no leaf shares its number with the root (0) or the
      // middle folders (1 and 2).
      mid["children"].push_back({{"perms", perms(i * 10 + j)}, {"children", Json::array()}});
    }
    root["children"].push_back(mid);
  }
  top.push_back(root);
  return top;
}

// Writes one customer with 176 objects: the organisation and 175 that point to it, so 35,200 in
// all. Everything follows from c and the loop indices without randomness, which gives each run the
// same store.
void fill(Tx& tx, int c) {
  const std::string oid = "org" + std::to_string(c);
  Obj o;
  o.ID = oid;
  o.Class = "Organisation";
  o.P["displayName"] = "Kunde " + std::to_string(c);
  o.P["tenantId"] = "tenant-" + std::to_string(c);
  o.P["tenantDomain"] = "kunde" + std::to_string(c) + ".de";
  o.P["secureScore"] = 40.0 + c % 40;
  Json baseline = Json::object();
  // k runs on from the baseline into the posture and starts at 0 for each customer, so all
  // customers have the same failures: every third baseline entry and every fourth posture entry.
  // The posture has 16 keys, so exactly four of them fail wherever the baseline left k.
  int k = 0;
  for (const auto& [id, v] : baselineByVariant()) {
    baseline[id] = {{"ok", ++k % 3 != 0}, {"known", true}, {"detail", "gelesen"}};
  }
  o.P["baseline"] = std::move(baseline);
  Json posture = Json::object();
  for (const char* key :
       {"lapsPolicy", "firewallPolicy", "firewallActive", "archive", "autoExpand", "retention",
        "dkim", "safeLinks", "safeAttach", "antiPhish", "removablePolicy", "caMfa", "caLegacy",
        "appProtection", "defenderXdr", "spPermissions"}) {
    posture[key] = {
        {"ok", ++k % 4 != 0}, {"detail", "Richtlinie aktiv"}, {"at", "2025-06-15T08:00:00Z"}};
  }
  o.P["posture"] = std::move(posture);
  o.P["hornetConnected"] = true;
  o.P["hornetStatus"] = {{"lastBackup", "2025-06-15T02:00:00Z"}, {"result", "success"}};
  o.P["backupLastTested"] = "2025-01-10T00:00:00Z";
  tx.Add(std::move(o));

  // Each property fails at its own interval, so the faults spread over different machines: 7 of 40
  // are unencrypted (i = 0, 6, ... 36), 6 noncompliant and 4 without real-time protection. PC-0
  // has all the faults at once.
  for (int i = 0; i < 40; ++i) {
    Json updates = Json::array();
    if (i % 5 == 0) updates.push_back({{"kind", "app"}, {"title", "Browser"}});
    updates.push_back({{"kind", "os"}, {"title", "Kumulatives Update"}});
    add(tx, "WindowsComputer", oid,
        {{"displayName", "PC-" + std::to_string(i)},
         {"intuneId", oid + "-w" + std::to_string(i)},
         {"encrypted", i % 6 != 0},
         {"compliance", i % 7 ? "compliant" : "noncompliant"},
         {"osCurrent", i % 8 != 0},
         {"updates", std::move(updates)},
         {"exposure", i % 9 ? "Niedrig" : "Hoch"},
         {"health", "active"},
         {"defenderOn", true},
         {"rtpOn", i % 10 != 0}});
  }
  for (int i = 0; i < 15; ++i) {
    add(tx, "MobileDevice", oid, {{"compliance", i % 4 ? "compliant" : "noncompliant"}});
  }
  // The first two users carry emergency names. Five are disabled, twelve lack MFA and six last
  // signed in on 1 December 2024, 196 days before the clock that main sets; the others signed in
  // two weeks before it.
  for (int i = 0; i < 60; ++i) {
    const std::string name =
        i < 2 ? "Notfall Admin " + std::to_string(i) : "Person " + std::to_string(i);
    add(tx, "User", oid,
        {{"entraId", oid + "-u" + std::to_string(i)},
         {"upn", "p" + std::to_string(i) + "@kunde" + std::to_string(c) + ".de"},
         {"displayName", name},
         {"accountEnabled", i % 12 != 0},
         {"mfaRegistered", i % 5 != 0},
         {"lastSignIn", i % 11 ? "2025-06-01T08:00:00Z" : "2024-12-01T08:00:00Z"},
         {"licenses", "SPB"}});
  }
  for (int i = 0; i < 30; ++i) {
    add(tx, "Mailbox", oid,
        {{"forwarding", i % 10 ? "" : "chef@extern.example"},
         {"address", "p" + std::to_string(i) + "@kunde" + std::to_string(c) + ".de"}});
  }
  // Only every fourth incident is new, and those indices are even, so all five open incidents have
  // low severity.
  for (int i = 0; i < 20; ++i) {
    add(tx, "SecurityIncident", oid,
        {{"displayName", "Vorfall " + std::to_string(i)},
         {"secStatus", i % 4 ? "resolved" : "new"},
         {"secSeverity", i % 2 ? "medium" : "low"},
         {"detectedAt", "2025-06-10T08:00:00Z"}});
  }
  for (int i = 0; i < 10; ++i) {
    // c + i moves the sharing pattern along with customer and site, so neighbouring sites differ
    // in which folders are shared.
    add(tx, "SharePointSite", oid,
        {{"displayName", "Seite " + std::to_string(i)}, {"folders", folders(c + i)}});
  }
}

// Adds up text lengths over the whole tree, depth first. A value that is not an array counts as 0,
// and the empty children list of a leaf ends the recursion.
size_t walkFolders(const Json& list) {
  size_t n = 0;
  if (!list.is_array()) return 0;
  for (const Json& f : list) {
    if (!f.is_object()) continue;
    if (auto p = f.find("perms"); p != f.end() && p->is_array()) {
      for (const Json& e : *p) n += js(e, "link").size() + js(e, "kind").size();
    }
    if (auto ch = f.find("children"); ch != f.end()) n += walkFolders(*ch);
  }
  return n;
}

// What the evaluation reads of the objects, without judging anything; `objects` gives one
// class's list.
template <typename Objects>
size_t plainWalk(const Tx& tx, const std::string& oid, Objects objects) {
  // The sum has no meaning of its own. It depends on every property read, and main prints it, so
  // the reads can't be dropped as unused work.
  size_t n = 0;
  // The customer is checked even when the list already holds only that customer's objects, so both
  // walks run the same code and differ only in how many objects they pass over.
  auto mine = [&](const Obj& o) { return o.R1("org") == oid && !o.B("m365Removed"); };
  for (const Obj* o : objects(tx, "WindowsComputer")) {
    if (!mine(*o) || o->S("intuneId").empty()) continue;
    n += o->B("encrypted") + o->B("osCurrent") + o->B("defenderOn") + o->B("rtpOn");
    n += o->S("compliance").size() + o->S("exposure").size() + o->S("health").size();
    if (auto u = o->P.find("updates"); u != o->P.end()) {
      for (const Json& e : u->second) n += js(e, "kind").size();
    }
  }
  for (const Obj* o : objects(tx, "MobileDevice")) {
    if (mine(*o)) n += o->S("compliance").size();
  }
  for (const Obj* o : objects(tx, "User")) {
    if (!mine(*o) || o->S("entraId").empty()) continue;
    // Joins the two names into a new string on purpose of the measure: the walk pays for the
    // allocation too, not just for the two reads.
    n += (o->S("upn") + " " + o->S("displayName")).size();
    n += o->B("accountEnabled") + o->B("mfaRegistered") + o->S("licenses").size();
    n += !o->T("lastSignIn").isZero();
  }
  for (const Obj* o : objects(tx, "Mailbox")) {
    if (mine(*o)) n += o->S("forwarding").size();
  }
  for (const Obj* o : objects(tx, "SecurityIncident")) {
    // Incidents are matched by customer alone, without the m365Removed test that mine applies to
    // the other classes.
    if (o->R1("org") != oid) continue;
    n += o->S("secStatus").size() + o->S("secSeverity").size() + !o->T("detectedAt").isZero();
  }
  for (const Obj* o : objects(tx, "SharePointSite")) {
    if (!mine(*o)) continue;
    if (auto f = o->P.find("folders"); f != o->P.end()) n += walkFolders(f->second);
  }
  return n;
}

}  // namespace

int main() {
  static const Module* const kModules[] = {&modelModule(), &serverModule(), &complianceModule(),
                                           &m365Module()};
  initTables(kModules);
  // The process id keeps runs at the same time out of each other's directory.
  const std::string root = "/tmp/pelkar-compliance-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(root);
  // Both variables name the same files as the MasterKeys given to the store below, and the 1
  // replaces values inherited from the shell. They are set before the App exists, so nothing it
  // starts can see the old ones.
  setenv("PELKAR_MACHINE_KEY_FILE", (root + "/mk").c_str(), 1);
  setenv("PELKAR_USER_KEY_FILE", (root + "/uk").c_str(), 1);
  int rc = 0;
  {
    // The App lives in this inner block so that it is destroyed, and its store with it, before the
    // directory is removed at the end.
    App app(OpenStore(DataDir(root + "/daten", MasterKeys{root + "/mk", root + "/uk"})), kModules);
    Store* store = &app.store();
    // Pins the store's time to 15 June 2025, 10:00 UTC, before anything is written. The fixed
    // dates in fill are chosen around it, the last backup being eight hours old; with the real
    // time, ages would grow and results could change from day to day.
    store->setClock([] { return Time::fromUnix(1749981600); });
    store->Write([](Tx& tx) {
      for (int c = 0; c < kCustomers; ++c) fill(tx, c);
    });

    // A customer from the middle, org100, whose id fill sets explicitly, so Get finds it.
    const std::string oid = "org" + std::to_string(kCustomers / 2);
    size_t results = 0, read = 0, own = 0;
    const double eval = bench::bestSeconds(
        [&] {
          store->Read([&](const Tx& tx) { results = evalCompliance(tx, *tx.Get(oid)).size(); });
        },
        20);
    const double walk = bench::bestSeconds(
        [&] {
          store->Read([&](const Tx& tx) {
            // These lists hold all customers' objects: 35,000 are visited for the 175 that belong
            // to this one.
            read = plainWalk(tx, oid, [](const Tx& t, const char* cls) { return t.Live(cls); });
          });
        },
        20);
    const double ownWalk = bench::bestSeconds(
        [&] {
          store->Read([&](const Tx& tx) {
            // The filter and the reads are the same as above, so own should equal read; both are
            // printed for comparison but not checked.
            own = plainWalk(tx, oid,
                            [&](const Tx& t, const char* cls) { return orgObjects(t, cls, oid); });
          });
        },
        20);
    std::printf(
        "evalCompliance, 1 of %d customers (%zu results): %.3f ms; plain walk of the same Live "
        "lists: %.3f ms (%zu); ratio %.2f\n"
        "  beside the same walk over the customer's own objects: %.3f ms (%zu); ratio %.2f\n",
        kCustomers, results, eval * 1e3, walk * 1e3, read, eval / walk, ownWalk * 1e3, own,
        eval / ownWalk);

    Perm admin;
    // The overview should cover all 200 customers, which the row count below verifies, so the
    // caller is given every organisation.
    admin.Profiles.insert("admin");
    admin.AllOrgs = true;
    std::string answer;
    const double route = bench::bestSeconds(
        [&] {
          // The handler is called directly, with a new request and recorder each round, so no
          // network is in the time, but copying the answer out is.
          Request q("GET", "/api/compliance/overview");
          ResponseRecorder w;
          hComplianceOverview(app, w, q, admin);
          if (w.code() != 200) rc = 1;
          answer = w.body();
        },
        5);
    // Parsed outside the timed part. A fast route that left customers out would otherwise pass as
    // a good result.
    if (parseJson(answer)["customers"].size() != size_t(kCustomers)) rc = 1;
    size_t scored = 0;
    const double evalAll = bench::bestSeconds(
        [&] {
          store->Read([&](const Tx& tx) {
            // Reset each round; otherwise five rounds would add up to 8,000 instead of 1,600.
            scored = 0;
            for (const Obj* org : tx.Live("Organisation")) {
              scored += scoreFrameworks(evalCompliance(tx, *org)).size();
            }
          });
        },
        5);
    // 200 customers times eight scores make 1,600. If scoreFrameworks returns another number per
    // customer, this 8 has to change with it, or the program exits with 1.
    if (scored != size_t(kCustomers) * 8) rc = 1;
    std::printf(
        "GET /api/compliance/overview, %d customers: %.2f ms (answer %.2f MB); %d evaluations "
        "with their scores: %.2f ms; ratio %.3f\n",
        kCustomers, route * 1e3, double(answer.size()) / 1e6, kCustomers, evalAll * 1e3,
        route / evalAll);
  }
  std::filesystem::remove_all(root);
  // Only a wrong status or a wrong count makes this 1; the times and ratios are printed without a
  // goal.
  return rc;
}
