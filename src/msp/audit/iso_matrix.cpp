/*
 * Turns one customer's stored records and compliance results into the rows of the ISO evidence
 * matrix. newIsoContext first gathers document states, table counts and access reviews; isoMatrix
 * then evaluates the checks once and hands the same results to isoRowOf for each coverage row.
 * There the catalogue's references go through isoContext::resolve, whose flag sends the text to
 * Evidence or Missing. The file names in these texts are computed from titles and list positions,
 * not looked up on disk, so whatever writes the package must use the same names.
 */
#include "msp/audit/iso_matrix.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/local_time.h"
#include "base/safe_file.h"
#include "base/text.h"
#include "compliance/coverage.h"
#include "compliance/doc_status.h"
#include "compliance/documents.h"
#include "compliance/evaluate.h"
#include "msp/audit/access_review.h"
#include "msp/audit/iso_catalog.h"
#include "msp/audit/secproof.h"
#include "msp/policy_notes.h"
#include "portal/tables/org_tables.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kIsoFramework = "iso27001";

// The ASCII file names of the security-proof areas; the number comes from the area list.
constexpr std::pair<std::string_view, std::string_view> kAreaNames[] = {
    {"sec.identity", "Identitaet-und-Zugriff"},
    {"sec.protection", "Geraeteschutz"},
    {"sec.email", "E-Mail-Sicherheit"},
    {"sec.media", "Wechseldatentraeger"},
    {"sec.incidents", "Sicherheitsvorfaelle"},
    {"sec.retention", "Aufbewahrung"},
    {"sec.archive", "Archivierung"},
    {"sec.backup", "Datensicherung"},
};

std::string draftFile(const AuditDoc& row) {
  return "dokumente/Entwuerfe/" + safeFile(row.Title) + "-ENTWURF.pdf";
}

// A key missing from either map falls back to an empty row or state, and an empty status ends in
// the last two returns like "missing". The statics exist because the references must bind to
// something that outlives the expression. An expired document with a template points to its draft
// and not to the old file, and still counts as absent.
std::pair<std::string, bool> resolveDoc(const isoContext& ctx, std::string_view key) {
  static const AuditDoc kNoRow;
  auto def = ctx.docDefs.find(key);
  const AuditDoc& row = def == ctx.docDefs.end() || !def->second ? kNoRow : *def->second;
  static const isoDocState kNoState;
  auto st = ctx.docs.find(key);
  const isoDocState& state = st == ctx.docs.end() ? kNoState : st->second;
  if (state.status == "ok") return {docFile(state, row), true};
  if (state.status == "auto")
    return {row.Title + " (automatisch, siehe listen/ und compliance/)", true};
  if (state.status == "expired") {
    if (!row.Template.empty()) {
      return {draftFile(row) + " (ENTWURF – abgelaufene Fassung erneuern)", false};
    }
    return {docFile(state, row) + " (abgelaufen – erneuern)", false};
  }
  if (!row.Template.empty()) return {draftFile(row) + " (ENTWURF – noch nicht freigegeben)", false};
  return {row.Title + " – FEHLT (bitte bereitstellen)", false};
}

// Whether a check's mapped control counts for the row's control: the same id or one of its
// parts ("A.5.1.2", "A.5.1(a)"), never a longer sibling ("A.5.10").
bool mapsTo(std::string_view mapped, std::string_view id) {
  if (!mapped.starts_with(id)) return false;
  // Equal length must be settled first, because the index below would otherwise lie one past the
  // end of the view.
  if (mapped.size() == id.size()) return true;
  const char next = mapped[id.size()];
  return next == '.' || next == '(';
}

}  // namespace

std::string isoResp(std::string_view id, std::string_view status,
                    const std::vector<CheckResult>& results) {
  // These statuses decide alone, whatever the results say.
  if (status == "customer" || status == "physical") return "Kunde";
  if (status == "na") return "–";
  bool msp = false, customer = false, shared = false;
  for (const CheckResult& r : results) {
    auto m = r.Maps.find(std::string(kIsoFramework));
    if (m == r.Maps.end()) continue;
    if (!std::any_of(m->second.begin(), m->second.end(),
                     [&](const std::string& c) { return mapsTo(c, id); })) {
      continue;
    }
    msp |= r.Resp == "msp";
    customer |= r.Resp == "customer";
    shared |= r.Resp == "shared";
  }
  // The order of these tests is the rule: one "msp" and one "customer" check give "Gemeinsam", and
  // a single "shared" check is enough for it. Status "msp" wins over checks that name just the
  // customer, and a control without mapped checks ends as "Gemeinsam".
  if ((msp && customer) || shared) return "Gemeinsam";
  if (msp || status == "msp") return "IT-Dienstleister";
  if (customer) return "Kunde";
  return "Gemeinsam";
}

// Splits at the first colon: "D:risiko" gives sel "D" and arg "risiko", while "AR" has no colon
// and leaves arg empty.
std::pair<std::string, bool> isoContext::resolve(std::string_view ref) const {
  std::string_view sel = ref, arg;
  if (const size_t colon = ref.find(':'); colon != std::string_view::npos) {
    sel = ref.substr(0, colon);
    arg = ref.substr(colon + 1);
  }
  if (sel == "C") {
    return {fmt::format("compliance/compliance-{}.pdf", arg.empty() ? "alle-frameworks" : arg),
            true};
  }
  if (sel == "D") return resolveDoc(*this, arg);
  // The row count decides presence but is printed either way, so an empty table appears under
  // Missing with "0 Einträge". An unregistered kind reads the same, with an empty title.
  if (sel == "L") {
    auto n = lists.find(arg);
    const int64_t count = n == lists.end() ? 0 : n->second;
    auto title = listName.find(arg);
    return {fmt::format("listen/{}.csv ({}, {} Einträge)", arg,
                        title == listName.end() ? std::string() : title->second, count),
            count > 0};
  }
  if (sel == "N" || sel == "S") {
    const std::string file = sel == "N" ? noteFile(arg) : secProofFile(arg);
    if (file.empty()) return {std::string(ref), false};
    return {file, true};
  }
  if (sel == "Q") {
    if (qbr.empty()) return {"berichte/ – Kundenbericht", false};
    return {join(qbr, ", "), true};
  }
  if (sel == "AR") {
    if (reviews.empty())
      return {"Zugriffsrechte-Prüfung im Kundenportal noch nicht durchgeführt", false};
    // The front entry is the newest, because newIsoContext fills the list from the back of the
    // saved array.
    return {reviews.front(), true};
  }
  if (sel == "SA") return {"sicherheit/00-Sicherheitsnachweis-gesamt.pdf", true};
  return {std::string(ref), false};
}

isoContext newIsoContext(App& app, const Tx& tx, std::string_view orgID, bool countLists) {
  isoContext ctx;
  for (const AuditDoc& row : auditDocs()) {
    const Json st = auditDocStatus(tx, orgID, row);
    isoDocState s;
    if (auto it = st.find("status"); it != st.end() && it->is_string()) s.status = *it;
    if (auto it = st.find("fileName"); it != st.end() && it->is_string()) s.fileName = *it;
    ctx.docs[row.Key] = std::move(s);
    // The context keeps a pointer to the register row, not a copy, so the rows of auditDocs() must
    // outlive it.
    ctx.docDefs[row.Key] = &row;
  }
  for (const orgtab::OrgTableKind& k : orgtab::orgTableKinds()) {
    ctx.lists[k.Key] = countLists ? int64_t(orgtab::orgTableRows(app, tx, orgID, k.Key)) : 0;
    ctx.listName[k.Key] = k.Title;
  }
  if (const Obj* org = orgID.empty() ? nullptr : tx.Get(orgID)) {
    auto it = org->P.find("accessReviews");
    if (it != org->P.end() && it->second.is_array()) {
      const Json& recs = it->second;
      // Walks the saved array backwards to get newest first; entries that are not objects are
      // skipped.
      for (auto r = recs.rbegin(); r != recs.rend(); ++r) {
        if (r->is_object()) ctx.reviews.push_back(reviewFile(*r));
      }
    }
  }
  return ctx;
}

isoRow isoRowOf(const covRow& c, const std::vector<CheckResult>& results, const isoContext& ctx) {
  isoRow row;
  row.ID = c.ID;
  row.Title = c.Title;
  row.Theme = c.Theme;
  row.Checks = c.Checks;
  row.Status = isoStatusDE(c.Status);
  if (row.Status.empty()) row.Status = c.Status;
  row.Resp = isoResp(c.ID, c.Status, results);
  const isoEv& ev = isoEvOf(c.ID);
  row.MSP = ev.MSP;
  for (const std::string& ref : ev.Ev) {
    auto [text, present] = ctx.resolve(ref);
    (present ? row.Evidence : row.Missing).push_back(std::move(text));
  }
  // With mapped checks, the bare compliance entry is replaced by one that lists the check titles,
  // so the file is not named twice. Titles "X", "Y", "X" give "(Prüfpunkte: X; Y)", while
  // row.Checks keeps the repeat. The set holds views into row.Checks, which must not change during
  // the loop.
  if (!row.Checks.empty()) {
    const std::string plain = "compliance/compliance-iso27001.pdf";
    std::erase(row.Evidence, plain);
    std::vector<std::string> distinct;
    std::set<std::string_view> seen;
    for (const std::string& t : row.Checks) {
      if (seen.insert(t).second) distinct.push_back(t);
    }
    row.Evidence.push_back(plain + " (Prüfpunkte: " + join(distinct, "; ") + ")");
  }
  return row;
}

std::vector<isoRow> isoMatrix(const Tx& tx, const Obj& org, const isoContext& ctx) {
  const std::vector<CheckResult> results = evalCompliance(tx, org);
  const Coverage cov = coverageMatrix(kIsoFramework, results);
  std::vector<isoRow> rows;
  rows.reserve(cov.rows.size());
  for (const covRow& c : cov.rows) rows.push_back(isoRowOf(c, results, ctx));
  return rows;
}

std::string docFile(const isoDocState& state, const AuditDoc& row) {
  return "dokumente/" + safeFile(row.Title) + "_" + safeFile(state.fileName);
}

// The number is the note's position in policyNotes() plus one, so inserting a note renumbers the
// files of those after it.
std::string noteFile(std::string_view key) {
  const std::vector<policyNote>& notes = policyNotes();
  for (size_t i = 0; i < notes.size(); ++i) {
    if (notes[i].Key == key) {
      return fmt::format("richtlinien/{:02d}-{}.pdf", i + 1, safeFile(notes[i].Title));
    }
  }
  return {};
}

// The number comes from the position in secProofNodes(), not in kAreaNames, whose order is free. A
// node without an entry in kAreaNames gives an empty name, which resolve reports as absent.
std::string secProofFile(std::string_view id) {
  const std::vector<std::string>& nodes = secProofNodes();
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i] != id) continue;
    for (const auto& [area, name] : kAreaNames) {
      if (area == id) return fmt::format("sicherheit/{:02d}-{}.pdf", i + 1, name);
    }
  }
  return {};
}

std::vector<std::string> lastQuarters(int n, const Time& now) {
  std::vector<std::string> out;
  if (n <= 0) return out;
  const date::year_month_day day{date::floor<date::days>(toLocal(now))};
  int y = int(day.year());
  // Months 1 to 3 give quarter 1: February is (2 - 1) / 3 + 1 = 1. With n = 3 in February 2026 the
  // loop yields 2026-Q1, 2025-Q4 and 2025-Q3, the year dropping when q reaches 0.
  int q = (int(unsigned(day.month())) - 1) / 3 + 1;
  for (int i = 0; i < n; ++i) {
    out.push_back(fmt::format("{}-Q{}", y, q));
    if (--q == 0) {
      q = 4;
      --y;
    }
  }
  return out;
}

}  // namespace pelkar
