// The audit-document list behind GET "/api/auditdocs" for 200 customers over 2,000
// AuditDocument objects (each of 1 to 3 versions, some with a validity, a few of the
// provider for everyone), beside the base JSON writer writing the same answer from a
// finished value in the same run: deriving and writing the 12,400 statuses should stay a
// small multiple of writing them alone.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "base/tables.h"
#include "bench_support.h"
#include "compliance/doc_status.h"
#include "compliance/documents.h"
#include "compliance/module.h"
#include "m365/module.h"
#include "model/module.h"
#include "server/app.h"
#include "server/module.h"
#include "server/perm.h"
#include "store/store.h"

namespace {

using namespace pelkar;

constexpr int kCustomers = 200;
constexpr int kDocuments = 2000;
constexpr int kGlobal = 10;  // of the provider, without a customer

}  // namespace

int main() {
  const Module* mods[] = {&modelModule(), &serverModule(), &complianceModule(), &m365Module()};
  initTables(mods);
  const std::string tmp = bench::scratchDir("auditdocs");
  int rc = 0;
  {
    App app(OpenStore(DataDir(tmp + "/data", MasterKeys::fromEnvironment())), mods);
    std::vector<const AuditDoc*> uploadable;
    for (const AuditDoc& d : auditDocs()) {
      if (d.Auto.empty()) uploadable.push_back(&d);
    }
    const Time now = Time::now();
    app.store().Write([&](Tx& tx) {
      std::vector<std::string> orgs;
      for (int o = 0; o < kCustomers; ++o) {
        Obj org;
        org.Class = "Organisation";
        org.P["displayName"] = fmt::format("Kunde {:03}", (o * 37) % kCustomers);
        orgs.push_back(tx.Add(std::move(org))->ID);
      }
      for (int d = 0; d < kDocuments; ++d) {
        const AuditDoc& row = *uploadable[size_t(d * 7) % uploadable.size()];
        Obj doc;
        doc.Class = "AuditDocument";
        doc.P["displayName"] = row.Title;
        doc.P["docKey"] = row.Key;
        doc.P["responsible"] = row.Resp;
        if (d >= kGlobal) doc.Rel["org"] = {orgs[size_t(d) % orgs.size()]};
        for (int v = 0; v <= d % 3; ++v) {
          doc.Attachments.push_back(
              Attachment{fmt::format("{:020x}", d * 4 + v), fmt::format("{}-{}.pdf", row.Key, v),
                         40960, now.add(std::chrono::hours(-24 * (3 - v))), "Ute Upload"});
        }
        // A third carries a validity, half of those in the past.
        if (d % 3 == 0) {
          doc.SetT("validUntil", now.add(std::chrono::hours(d % 2 ? -240 : 2400)));
        }
        tx.Add(std::move(doc));
      }
    });
    Perm admin;
    admin.Profiles.insert("admin");
    admin.AllOrgs = true;

    std::string answer;
    const double list = bench::bestSeconds(
        [&] {
          Request q("GET", "/api/auditdocs");
          ResponseRecorder w;
          hAuditDocs(app, w, q, admin);
          if (w.code() != 200) rc = 1;
          answer = w.body();
        },
        10);
    const Json value = parseJson(answer);
    if (value["customers"].size() != size_t(kCustomers)) rc = 1;
    size_t written = 0;
    const double write = bench::bestSeconds([&] { written = toJson(value).size() + 1; }, 10);
    if (written != answer.size()) rc = 1;
    std::printf(
        "Nachweisdokumente, %d Kunden über %d Objekte: %.2f ms (Antwort %.2f MB); "
        "JSON-Schreiber der gleichen Antwort %.2f ms; Faktor %.2f\n",
        kCustomers, kDocuments, list * 1e3, double(answer.size()) / 1e6, write * 1e3, list / write);
  }
  std::filesystem::remove_all(tmp);
  return rc;
}
