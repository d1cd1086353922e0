// The audit documents one request makes, for one customer at two sizes (N: 200 users, 150
// computers, 2,000 tickets among 200 connected customers; 10N: ten times each): the time to
// make each and the longest wait of a writer that changes one object a millisecond meanwhile.
// A document takes its facts under the lock and is laid out after it, so the wait stays short
// whatever the document costs (goal: at most 50 ms for each at both sizes; the program fails
// when one is missed).

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/tables.h"
#include "bench_support.h"
#include "compliance/documents.h"
#include "compliance/module.h"
#include "hilfe/module.h"
#include "m365/baseline/baseline.h"
#include "m365/module.h"
#include "m365sim/module.h"
#include "model/module.h"
#include "msp/audit/audit_docs.h"
#include "msp/audit/iso_docs.h"
#include "msp/audit/secproof.h"
#include "msp/module.h"
#include "portal/module.h"
#include "server/app.h"
#include "server/module.h"
#include "store/store.h"

namespace {

using namespace pelkar;

void fill(Tx& tx, int scale, const Time& now) {
  // Counts back from now, so a larger argument gives an older date: at(0) is now, at(39) is 39
  // days ago.
  const auto at = [&](int days) { return formatRFC3339(now.add(-std::chrono::hours(24 * days))); };
  // Ties each object to org1, the one customer the documents are made for. The connected customers
  // further down are built without it, since they are customers themselves.
  const auto add = [&](const char* cls, Props p) {
    Obj o;
    o.Class = cls;
    o.P = std::move(p);
    o.Rel["org"] = {"org1"};
    tx.Add(std::move(o));
  };
  for (int i = 0; i < 200 * scale; ++i) {
    // At scale 1 every 17th account from 0 to 187 is disabled, 12 of 200, and the last sign-ins
    // spread over 0 to 39 days back.
    add("User", {{"displayName", fmt::format("Benutzerin {:04}", i)},
                 {"userPrincipalName", fmt::format("b{:04}@kanzlei.example", i)},
                 {"accountEnabled", i % 17 != 0},
                 {"lastSignIn", at(i % 40)}});
  }
  for (int i = 0; i < 150 * scale; ++i) {
    add("WindowsComputer", {{"displayName", fmt::format("PC-{:04}", i)},
                            {"operatingSystem", "Windows 11 Pro"},
                            {"complianceState", i % 9 ? "compliant" : "noncompliant"},
                            {"lastSyncDateTime", at(i % 10)}});
  }
  for (int i = 0; i < 2000 * scale; ++i) {
    // Kind and state vary independently because 2 and 5 share no factor: of 2,000 tickets 400 are
    // active, 200 of each kind.
    add(i % 2 ? "Incident" : "ServiceRequest",
        {{"title", fmt::format("Ticket {} – Drucker im zweiten Stock", i)},
         {"status", i % 5 ? "Closed" : "Active"},
         {"createdDate", at(i % 500)}});
  }
  // Connected customers, each with a posture for the area proofs' tables.
  Json posture = Json::object();
  for (const char* k : {"users", "mfaRegistered", "caMfa", "caLegacy", "intuneDevices"}) {
    posture[k] = {{"ok", true}, {"detail", "geprüft beim letzten Abgleich"}};
  }
  for (int i = 0; i < 200 * scale; ++i) {
    Obj o;
    o.Class = "Organisation";
    o.P["displayName"] = fmt::format("Kunde {:04}", i);
    o.P["tenantId"] = fmt::format("t-{:04}", i);
    // Copied, not moved, because every customer of the loop takes the same posture.
    o.P["posture"] = posture;
    tx.Add(std::move(o));
  }
}

struct Doc {
  const char* name;
  std::function<size_t()> make;  // bytes made
};

// Times are in seconds; run() turns them into milliseconds for printing.
struct Result {
  double seconds = 0;
  double wait = 0;
  size_t bytes = 0;
};

// Best of three makings, and the longest writer wait over three more.
Result measure(Store& store, const Doc& doc) {
  Result r;
  r.seconds = bench::bestSeconds([&] { r.bytes = doc.make(); }, 3);
  // Set before the writer starts, so that it cannot find the flag cleared and stop before the
  // first making.
  std::atomic<bool> busy{true};
  std::thread writer([&] {
    r.wait = bench::longestWait(
        [&](int k) { store.Write([&](Tx& tx) { tx.Mut("probe")->P["n"] = k; }); },
        [&] { return busy.load(); });
  });
  for (int i = 0; i < 3; ++i) doc.make();
  // Cleared before the join, as the writer goes by this flag to end. r.wait belongs to the writer
  // thread until join() returns and is read only after that.
  busy = false;
  writer.join();
  return r;
}

bool run(int scale) {
  const Module* mods[] = {&modelModule(), &serverModule(), &portalModule(), &mspModule()};
  const std::string tmp = bench::scratchDir(fmt::format("docs-lock-{}", scale));
  auto app = std::make_unique<App>(OpenStore(DataDir(tmp + "/data", MasterKeys::fromEnvironment())),
                                   Modules(mods));
  Store& store = app->store();
  const Time now = Time::now().utc();
  // The whole stock goes in with one write, before anything is measured.
  store.Write([&](Tx& tx) {
    Obj org;
    org.ID = "org1";
    org.Class = "Organisation";
    org.P["displayName"] = "Kanzlei Hartmann & Partner";
    org.P["tenantId"] = "t-org1";
    tx.Add(std::move(org));
    fill(tx, scale, now);
    // Added outside fill(), so there is one probe at either scale, and it has no relation to org1.
    Obj probe;
    probe.ID = "probe";
    probe.Class = "Note";
    tx.Add(std::move(probe));
  });

  const OrgVisible all = [](std::string_view) { return true; };
  const AuditDoc* draft = nullptr;
  for (const AuditDoc& d : auditDocs()) {
    if (!d.Template.empty()) {
      draft = &d;
      break;
    }
  }
  // With an empty catalogue this stays empty, and the proof of one setting is then asked for with
  // the same arguments as the overall proof.
  const std::string req = baselineCatalog().empty() ? std::string() : baselineCatalog()[0].ID;
  const auto proof = [&](std::string_view org, std::string_view node, std::string_view r) {
    SecProof p = secProof(*app, org, node, r, all, "Bench");
    // An error ends the run, so a document that could not be made is never timed as a quick one.
    if (!p.error.empty()) throw Error(p.error);
    return p.bytes.size();
  };
  const std::vector<Doc> docs = {
      {"Sicherheitsnachweis gesamt", [&] { return proof("org1", "", ""); }},
      {"Sicherheitsnachweis eines Bereichs, alle Kunden",
       [&] { return proof("", "sec.identity", ""); }},
      {"Sicherheitsnachweis einer Einstellung", [&] { return proof("org1", "", req); }},
      {"Audit-Übersicht ISO/IEC 27001",
       [&] { return isoMatrixDoc(*app, "org1", "Bench").bytes.size(); }},
      {"Entwurf eines Audit-Dokuments", [&] { return docDraft(*app, *draft, "org1").size(); }},
      {"Leitfaden Audit-Dokumente", [&] { return docHints(*app, "org1", "").bytes.size(); }},
  };
  bool met = true;
  std::printf("%s (%d Benutzer, %d Computer, %d Tickets, %d Kunden):\n", scale == 1 ? "N" : "10N",
              200 * scale, 150 * scale, 2000 * scale, 200 * scale + 1);
  for (const Doc& d : docs) {
    const Result r = measure(store, d);
    // The limit is in seconds, 0.050 being the 50 ms of the goal. An empty document counts as
    // missed however short the wait was.
    const bool ok = r.wait <= 0.050 && r.bytes > 0;
    // A miss is remembered but does not end the loop, so the remaining documents are still
    // measured and printed.
    met = met && ok;
    std::printf(
        "  %-50s %7.1f ms, %6.0f kB; längste Wartezeit eines Schreibers %5.1f ms (Ziel ≤ "
        "50 ms: %s)\n",
        d.name, r.seconds * 1e3, double(r.bytes) / 1e3, r.wait * 1e3, ok ? "erreicht" : "VERFEHLT");
  }
  // The app goes first, so its store is no longer in use when the directory beneath it is deleted.
  app.reset();
  std::filesystem::remove_all(tmp);
  return met;
}

}  // namespace

int main() {
  const Module* tables[] = {&modelModule(), &hilfeModule(),   &complianceModule(),
                            &m365Module(),  &m365simModule(), &mspModule()};
  initTables(tables);
  setenv("TZ", "Europe/Berlin", 1);
  // Both results are taken before they are combined: with run(1) && run(10) a miss at N would skip
  // the larger size.
  const bool n = run(1);
  const bool n10 = run(10);
  return n && n10 ? 0 : 1;
}
