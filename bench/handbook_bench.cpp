// The IT handbook of a demo-sized customer (200 users, 150 computers, 2,000 tickets, every
// register document as a draft) beside the same documents rendered one by one by their own
// producers, in the same run: the ratio is what cutting, laying out and joining add. Beside
// it the page count and the longest wait of a writer that changes one object a millisecond
// while the handbook is built, which is the longest single read transaction it holds (goal:
// at most 50 ms; the program fails when it is missed).

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/local_time.h"
#include "base/tables.h"
#include "bench_support.h"
#include "compliance/documents.h"
#include "compliance/module.h"
#include "compliance/pdf.h"
#include "hilfe/module.h"
#include "m365/module.h"
#include "m365sim/module.h"
#include "model/module.h"
#include "msp/audit/audit_docs.h"
#include "msp/audit/iso_docs.h"
#include "msp/audit/iso_matrix.h"
#include "msp/audit/notes.h"
#include "msp/audit/secproof.h"
#include "msp/handbook.h"
#include "msp/handbook_parts.h"
#include "msp/module.h"
#include "msp/org_report.h"
#include "portal/module.h"
#include "render/pdf_assemble.h"
#include "server/app.h"
#include "server/module.h"
#include "store/store.h"

namespace {

using namespace pelkar;

void fill(Tx& tx, const std::string& org, const Time& now) {
  const auto at = [&](int days) { return formatRFC3339(now.add(-std::chrono::hours(24 * days))); };
  const auto add = [&](const char* cls, Props p) {
    Obj o;
    o.Class = cls;
    o.P = std::move(p);
    o.Rel["org"] = {org};
    return tx.Add(std::move(o))->ID;
  };
  for (int i = 0; i < 200; ++i) {
    add("User", {{"displayName", fmt::format("Benutzerin {:03}", i)},
                 {"userPrincipalName", fmt::format("b{:03}@kanzlei.example", i)},
                 {"entraId", fmt::format("e-{:03}", i)},
                 {"accountEnabled", i % 17 != 0},
                 {"department", i % 2 ? "Sekretariat" : "Anwälte"},
                 {"lastSignIn", at(i % 40)}});
  }
  for (int i = 0; i < 150; ++i) {
    add("WindowsComputer", {{"displayName", fmt::format("PC-{:03}", i)},
                            {"operatingSystem", "Windows 11 Pro"},
                            {"complianceState", i % 9 ? "compliant" : "noncompliant"},
                            {"lastSyncDateTime", at(i % 10)}});
  }
  for (int i = 0; i < 2000; ++i) {
    add(i % 2 ? "Incident" : "ServiceRequest",
        {{"title", fmt::format("Ticket {} – Drucker im zweiten Stock", i)},
         {"status", i % 5 ? "Closed" : "Active"},
         {"createdDate", at(i % 500)}});
  }
}

// The documents of the handbook, each rendered by its producer alone, in the same
// transactions the handbook uses; the number of bytes.
size_t oneByOne(App& app, const std::string& org, const hbTexts& t) {
  size_t n = 0;
  Store& store = app.store();
  const std::string meta = "Kunde: " + t.org + "\nStand: " + t.stand;
  const std::string footer = t.company + " – IT-Dokumentation " + t.org;
  store.Read([&](const Tx& tx) {
    const Obj* o = tx.Get(org);
    const isoContext ctx = newIsoContext(app, tx, org);
    n += isoCoverPDF(isoCoverHeadOf(tx, *o), ctx, isoMatrix(tx, *o, ctx), t.by).size();
    n += secProofPDF(
             tx, org, "", "", [](std::string_view) { return true; }, t.by)
             .bytes.size();
  });
  n += orgReportPDF(app, org, "").bytes.size();
  for (const char* fw : {"iso27001", "nis2", "grundschutz", "tom", "dsgvo", "cis", "nist"}) {
    n += compliancePDF(app, org, fw, t.by).bytes.size();
  }
  for (const hbListChapter& c : hbListChapters()) {
    store.Read([&](const Tx& tx) {
      for (const hbList& l : c.Lists) {
        auto table = orgtab::orgTable(app, tx, org, l.Key);
        n += hbTablePDF(footer, l.Key, meta, l.Desc, table, l.Cols).size();
      }
    });
  }
  for (const policyNote& note : policyNotes()) {
    n += policyNotesPDF(app, org, note.Key, t.by).bytes.size();
  }
  store.Read([&](const Tx& tx) {
    n += docHintsPDF(tx, org, "").bytes.size();
    for (const AuditDoc& d : auditDocs()) {
      if (!d.Template.empty()) n += docDraftPDF(tx, d, org, "").size();
    }
  });
  return n;
}

}  // namespace

int main() {
  const Module* tables[] = {&modelModule(), &hilfeModule(),   &complianceModule(),
                            &m365Module(),  &m365simModule(), &mspModule()};
  initTables(tables);
  setenv("TZ", "Europe/Berlin", 1);
  const Module* mods[] = {&modelModule(), &serverModule(), &portalModule(), &mspModule()};
  const std::string tmp = bench::scratchDir("handbook");
  auto app = std::make_unique<App>(OpenStore(DataDir(tmp + "/data", MasterKeys::fromEnvironment())),
                                   Modules(mods));
  Store& store = app->store();
  const Time now = Time::now().utc();
  store.Write([&](Tx& tx) {
    Obj org;
    org.ID = "org1";
    org.Class = "Organisation";
    org.P["displayName"] = "Kanzlei Hartmann & Partner";
    tx.Add(std::move(org));
    fill(tx, "org1", now);
    Obj other;
    other.ID = "probe";
    other.Class = "Organisation";
    other.P["displayName"] = "Schreibprobe";
    tx.Add(std::move(other));
  });

  OrgHandbook hb;
  const double whole = bench::bestSeconds([&] { hb = orgHandbook(*app, "org1", "Bench"); }, 2);
  hbTexts t;
  t.org = "Kanzlei Hartmann & Partner";
  t.company = "Pelkar";
  t.by = "Bench";
  t.stand = localDateDE(now);
  size_t bytes = 0;
  const double single = bench::bestSeconds([&] { bytes = oneByOne(*app, "org1", t); }, 2);

  // A writer that changes one object a millisecond while the handbook is built.
  std::atomic<bool> busy{true};
  double longest = 0;
  std::thread writer([&] {
    longest = bench::longestWait(
        [&](int k) { store.Write([&](Tx& tx) { tx.Mut("probe")->P["n"] = k; }); },
        [&] { return busy.load(); });
  });
  const OrgHandbook again = orgHandbook(*app, "org1", "Bench");
  busy = false;
  writer.join();

  const size_t pages = pdfPageBodies(hb.bytes).size();
  std::printf(
      "IT-Handbuch (200 Benutzer, 150 Computer, 2.000 Tickets, alle Register-Dokumente): "
      "%.2f s, %zu Seiten, %.1f MB; dieselben Dokumente einzeln %.2f s (%.1f MB); Faktor %.2f\n",
      whole, pages, double(hb.bytes.size()) / 1e6, single, double(bytes) / 1e6, whole / single);
  const bool waitMet = longest <= 0.050;
  std::printf(
      "Längste Wartezeit eines Schreibers während des Handbuchs: %.0f ms (Ziel ≤ 50 ms: %s)\n",
      longest * 1e3, waitMet ? "erreicht" : "VERFEHLT");
  std::filesystem::remove_all(tmp);
  return hb.error.empty() && again.error.empty() && pages > 0 && bytes > 0 && waitMet ? 0 : 1;
}
