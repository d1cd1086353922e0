#pragma once
// One customer's ISO/IEC 27001:2022 evidence matrix: per clause and Annex-A control its
// status, who is responsible, what the provider contributes, and which files of the audit
// package prove it or are still missing. Beside it the names of the package files that the
// matrix texts point to.
//
// A caller builds one isoContext per package or document (newIsoContext), may set its
// quarterly-report entries, and then builds the matrix and any documents from it, all inside
// one read transaction it holds itself: nothing here opens a transaction or takes a lock.
// A context belongs to the one call that built it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timeutil.h"

namespace pelkar {

class App;
class Tx;
struct AuditDoc;
struct CheckResult;
struct covRow;
struct Obj;

// What the matrix reads of one audit document's status record.
struct isoDocState {
  std::string status;    // "missing", "auto", "ok" or "expired"
  std::string fileName;  // the stored file's name; empty without one
};

// What one customer has for the ISO package.
struct isoContext {
  std::map<std::string, isoDocState, std::less<>> docs;         // register key → state
  std::map<std::string, const AuditDoc*, std::less<>> docDefs;  // register key → row
  std::map<std::string, int64_t, std::less<>> lists;            // table kind → row count
  std::vector<std::string> qbr;      // the quarterly-report entries; set by the caller
  std::vector<std::string> reviews;  // files of the saved access reviews, newest first
  std::map<std::string, std::string, std::less<>> listName;  // table kind → title

  // One evidence reference ("D:risiko", "L:benutzer", "AR" …) as the package shows it, and
  // whether that evidence is present. A reference of no known form, and a policy-note or
  // security-area key that its table lacks, come back unchanged and absent.
  std::pair<std::string, bool> resolve(std::string_view ref) const;
};

// One row of the matrix.
struct isoRow {
  std::string ID;
  std::string Title;
  std::string Theme;
  std::string Status;  // the German label of the coverage status, else the status itself
  std::string Resp;    // "Kunde", "Gemeinsam", "IT-Dienstleister" or "–"
  std::string MSP;     // the provider's contribution; may be empty
  std::vector<std::string> Evidence;  // present evidence, the compliance entry last
  std::vector<std::string> Missing;   // absent evidence, in catalogue order
  std::vector<std::string> Checks;    // titles of the mapped checks, repeats kept
};

// The context of the customer `orgID`. With `countLists` false the export tables are not
// built (their counts stay 0): for callers that resolve no "L:" reference, as the mandatory
// documents need none. Never fails; an id of no object still gives the document states and
// table counts for that id.
isoContext newIsoContext(App& app, const Tx& tx, std::string_view orgID, bool countLists = true);

// One row per control of the ISO register, in register order. `org` is the customer's
// Organisation object.
std::vector<isoRow> isoMatrix(const Tx& tx, const Obj& org, const isoContext& ctx);

// The pieces of one row, for the matrix and the tests: the responsibility of control `id`
// with coverage status `status` from every result mapped to it or to one of its parts, and
// the whole row of one coverage row.
std::string isoResp(std::string_view id, std::string_view status,
                    const std::vector<CheckResult>& results);
isoRow isoRowOf(const covRow& cov, const std::vector<CheckResult>& results, const isoContext& ctx);

// "dokumente/<title>_<stored file>", both made file-safe.
std::string docFile(const isoDocState& state, const AuditDoc& row);
// "richtlinien/01-Kennwoerter-und-Anmeldung.pdf"; empty for a key of no policy note.
std::string noteFile(std::string_view key);
// "sicherheit/01-Identitaet-und-Zugriff.pdf"; empty for an id of no security-proof area.
std::string secProofFile(std::string_view id);

// The keys "2026-Q1", "2025-Q4" … of the quarter of `now` in the server's local zone and the
// n - 1 before it, newest first; empty for n <= 0.
std::vector<std::string> lastQuarters(int n, const Time& now);

}  // namespace pelkar
