/*
 * Draws the two compliance PDFs and serves them as downloads. For the evidence, compliancePDF
 * copies what it needs out of one read transaction into EvidenceFacts, and evidencePDF then lays
 * out header, scores, chapters and, where a coverage matrix was built, the coverage table. For the
 * matrix, complianceMatrixPDF works on a finished JSON answer alone and reads it through tolerant
 * matrix readers, so a missing part leaves a blank and not an error. Both share statusColor and
 * percentCell, which keeps a status in the same colour in either document.
 */
#include "compliance/pdf.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/local_time.h"
#include "base/safe_file.h"
#include "base/text.h"
#include "base/version.h"
#include "compliance/api_support.h"
#include "compliance/catalog.h"
#include "compliance/coverage.h"
#include "compliance/evaluate.h"
#include "compliance/frameworks.h"
#include "compliance/matrix.h"
#include "compliance/scores.h"
#include "render/download.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "store/store.h"

namespace pelkar {
namespace {

// Used both for a customer the caller may not see and for an id that yields no customer, so the
// wording does not tell the two cases apart.
constexpr std::string_view kNoCustomer = "Kunde nicht gefunden";
constexpr std::string_view kAllFrameworks = "Alle Frameworks";

constexpr std::string_view kEvidenceNote =
    "Technische Prüfpunkte werden automatisch aus Microsoft 365, Intune, Defender XDR und dem "
    "Backup-Connector gemessen; organisatorische Punkte sind dokumentierte Nachweise. Die "
    "Zuständigkeit zeigt, was der IT-Dienstleister liefert und was beim Kunden liegt. "
    "Beschreibungen sind eigene Formulierungen; es werden nur Control-IDs referenziert.";

// Customers per grid table: five status columns still leave the check titles readable.
constexpr size_t kMatrixGroup = 5;

// An empty name from the lookup becomes "Alle Frameworks", so the header line and the coverage
// title are not left blank.
std::string evidenceFrameworkName(std::string_view framework) {
  std::string name = frameworkNameOf(framework);
  return name.empty() ? std::string(kAllFrameworks) : name;
}

// Whether anything of the framework applies to the customer at all.
bool scoreApplies(int total, int na) {
  // `total` includes the checks that do not apply. With total 12 and na 4, eight remain and a
  // percentage makes sense; with 12 and 12 nothing remains and the callers show a dash or an empty
  // text.
  return total - na > 0;
}

// What the evidence document needs from the store, copied out of the transaction.
struct EvidenceFacts {
  // Doubles as the success flag: it stays empty when no usable customer was found, and
  // compliancePDF turns that into the 404.
  std::string name;
  std::vector<CheckResult> results;  // all of them, in catalogue order
  // Set only when the framework has a control register; without it the document ends after the
  // chapters.
  std::optional<Coverage> coverage;
  // The transaction's own time, so the printed "Stand" belongs to the data that was read.
  Time now;
};

void evidenceScores(pdfDoc& d, const std::vector<CheckResult>& results,
                    std::string_view framework) {
  // Takes the results of every framework and filters the finished scores by id; an empty
  // `framework` keeps all rows.
  std::vector<std::vector<pdfCell>> rows;
  for (const fwScore& s : scoreFrameworks(results)) {
    if (!framework.empty() && s.ID != framework) continue;
    // The cells follow the order of the columns below. "Offen" adds the checks waiting for the
    // customer to the open ones: 3 open and 2 customer print as 5.
    rows.push_back({{s.Name, {}, true},
                    percentCell(s.Percent, s.Total, s.NA),
                    {std::to_string(s.Pass)},
                    {std::to_string(s.Partial)},
                    {std::to_string(s.Fail)},
                    {std::to_string(s.Open + s.Customer)},
                    {std::to_string(s.NA)}});
  }
  d.heading("Erfüllungsgrad", 12);
  d.table({{"Framework", 3.0},
           {"Erfüllt", 1.2},
           {"Ja", 0.8},
           {"Teilw.", 0.8},
           {"Nein", 0.8},
           {"Offen", 0.8},
           {"n. z.", 0.8}},
          rows, 9);
}

void evidenceChapters(pdfDoc& d, const std::vector<CheckResult>& selected,
                      std::string_view framework) {
  // One table per category. Each pass walks the whole selection, so the checks inside a chapter
  // keep the order they have in `selected`.
  for (const std::string& cat : sortedCategories(selected)) {
    std::vector<std::vector<pdfCell>> rows;
    for (const CheckResult& r : selected) {
      if (r.Cat != cat) continue;
      std::string title = r.Title;
      // Control ids are added only for a single framework, since without one there is no register
      // they could refer to.
      if (!framework.empty()) title += "  [" + controlsText(r, framework) + "]";
      rows.push_back(
          {{std::move(title)},
           {fmt::format("{} · {}", respLabelDE(r.Resp), kindLabelPdfDE(r.Kind)), pdfGray},
           {std::string(statusLabelDE(r.Status)), statusColor(r.Status), true},
           {resultTextDE(r)}});
    }
    d.heading(cat, 12);
    d.table({{"Prüfpunkt", 3.2}, {"Zuständigkeit / Art", 1.8}, {"Status", 1.3}, {"Ergebnis", 3.7}},
            rows, 8);
  }
}

// A row's covering checks, each once in the order they first appear, else its reason.
std::string coveredBy(const covRow& row) {
  // The linear search keeps the order of first appearance, which a set would lose: "MFA",
  // "Backup", "MFA" becomes "MFA, Backup".
  std::vector<std::string> titles;
  for (const std::string& t : row.Checks) {
    if (std::find(titles.begin(), titles.end(), t) == titles.end()) titles.push_back(t);
  }
  return titles.empty() ? row.Reason : join(titles, ", ");
}

void evidenceCoverage(pdfDoc& d, const Coverage& cov, std::string_view frameworkTitle) {
  // Only "gap" counts as open; a control settled by any other status, such as "na" or "customer",
  // counts as considered. With 100 rows and 3 gaps the line reads "97 von 100 Controls
  // berücksichtigt, 3 offen."
  const auto gaps = std::count_if(cov.rows.begin(), cov.rows.end(),
                                  [](const covRow& r) { return r.Status == "gap"; });
  // Made signed to match the result of count_if, so the subtraction below does not mix signed and
  // unsigned values.
  const auto total = static_cast<std::ptrdiff_t>(cov.rows.size());
  d.newPage();
  d.heading(fmt::format("Abdeckungsmatrix (Statement of Applicability) – {}", frameworkTitle), 12);
  d.para(fmt::format("{} von {} Controls berücksichtigt{}.", total - gaps, total,
                     gaps == 0 ? std::string(", vollständig – keine Lücke")
                               : fmt::format(", {} offen", gaps)),
         9, false, pdfBlack);
  const auto& labels = covLabelDE();
  std::vector<std::vector<pdfCell>> rows;
  rows.reserve(cov.rows.size());
  for (const covRow& r : cov.rows) {
    // A status without a label leaves the text empty, and the row is still printed with its
    // control, title and reason.
    const auto label = labels.find(r.Status);
    rows.push_back({{r.ID, {}, true},
                    {r.Title},
                    {label == labels.end() ? std::string() : label->second, statusColor(r.Status)},
                    {coveredBy(r)}});
  }
  d.table(
      {{"Control", 1}, {"Bezeichnung", 3}, {"Status", 1.8}, {"Abgedeckt durch / Begründung", 4}},
      rows, 8);
}

std::string evidencePDF(const EvidenceFacts& f, std::string_view framework,
                        std::string_view author) {
  const std::string frameworkTitle = evidenceFrameworkName(framework);
  pdfDoc d(fmt::format("{} – Compliance-Nachweis {}", kProductName, f.name));
  d.newPage();
  pdfHeader(d, "Compliance-Nachweis",
            fmt::format("Kunde: {}\nFramework: {}\nStand: {} · erstellt von {}", f.name,
                        frameworkTitle, localMinuteDE(f.now), author));
  // The scores need the unfiltered results because they are computed per framework first; only the
  // chapters below get the filtered selection.
  evidenceScores(d, f.results, framework);
  d.para(kEvidenceNote, 8, false, pdfGray);
  evidenceChapters(d, resultsFor(f.results, framework), framework);
  if (f.coverage) evidenceCoverage(d, *f.coverage, frameworkTitle);
  return d.bytes("Compliance-Nachweis " + f.name);
}

// Readers of the matrix answer that take a missing or mistyped part as empty.
const Json& matrixMember(const Json& obj, std::string_view key) {
  // Static, so the returned reference outlives the call. Because null is no object, lookups can be
  // nested through missing levels and end in null. Otherwise the result points into `obj`, which
  // must therefore outlive it.
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  const auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}
std::string matrixText(const Json& obj, std::string_view key) {
  const Json& v = matrixMember(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
double matrixNumber(const Json& obj, std::string_view key) {
  const Json& v = matrixMember(obj, key);
  return v.is_number() ? v.get<double>() : 0;
}
int matrixCount(const Json& obj, std::string_view key) {
  // Goes through double and cuts off any fraction, so a missing count is 0; the value must fit
  // into an int.
  return static_cast<int>(matrixNumber(obj, key));
}
const Json& matrixList(const Json& obj, std::string_view key) {
  // Shared empty list, so callers can loop over the returned reference without a check; an object
  // in place of a list also ends here and is not iterated by its values.
  static const Json kEmpty = Json::array();
  const Json& v = matrixMember(obj, key);
  return v.is_array() ? v : kEmpty;
}

// Short labels for the narrow customer columns. An empty result means an unknown or missing
// status, which matrixGrid shows as a blank cell.
std::string_view matrixStatusLabel(std::string_view status) {
  if (status == "pass") return "Erfüllt";
  if (status == "manual_done") return "Nachweis";
  if (status == "fail") return "Nein";
  if (status == "partial") return "Teilweise";
  if (status == "na" || status == "manual_na") return "n. z.";
  if (status == "manual_open") return "Offen";
  if (status == "customer") return "Kunde";
  return {};
}

void matrixScores(pdfDoc& d, const Json& customers) {
  std::vector<std::vector<pdfCell>> rows;
  for (const Json& c : customers) {
    const Json& s = matrixMember(c, "score");
    const int total = matrixCount(s, "total");
    const int na = matrixCount(s, "na");
    // Stays empty when nothing applies, next to the dash from percentCell. A customer without a
    // "score" reads as total 0 and na 0 and takes this path too.
    std::string spread;
    if (scoreApplies(total, na)) {
      spread =
          fmt::format("{} erfüllt · {} teilweise · {} nicht erfüllt · {} offen",
                      matrixCount(s, "pass"), matrixCount(s, "partial"), matrixCount(s, "fail"),
                      matrixCount(s, "open") + matrixCount(s, "customer"));
    }
    rows.push_back({{matrixText(c, "name"), {}, true},
                    percentCell(matrixNumber(s, "percent"), total, na),
                    {std::move(spread)}});
  }
  d.heading("Erfüllungsgrad je Kunde", 12);
  d.table({{"Kunde", 3}, {"Erfüllt", 1.2}, {"Verteilung", 5}}, rows, 9);
}

void matrixGrid(pdfDoc& d, const Json& checks, const Json& customers) {
  // Twelve customers give three tables: 1–5, 6–10 and 11–12. Each repeats all checks, and without
  // customers no table is drawn.
  for (size_t first = 0; first < customers.size(); first += kMatrixGroup) {
    const size_t end = std::min(first + kMatrixGroup, customers.size());
    std::vector<pdfCol> cols = {{"Prüfpunkt", 4}, {"Controls", 1.6}};
    for (size_t i = first; i < end; ++i) cols.push_back({matrixText(customers[i], "name"), 1.6});

    std::vector<std::vector<pdfCell>> rows;
    std::string category;
    for (size_t k = 0; k < checks.size(); ++k) {
      const Json& check = checks[k];
      std::string cat = matrixText(check, "category");
      // A band row opens each run of equal categories, so the checks must arrive grouped or a band
      // repeats. The test for k == 0 gives the first run its band even if its category is empty.
      if (k == 0 || cat != category) {
        rows.push_back({{cat, pdfBlue, true}});
        // The band row has already copied `cat`, so it may be moved only now.
        category = std::move(cat);
      }
      const std::string id = matrixText(check, "id");
      std::vector<pdfCell> row = {{matrixText(check, "title")},
                                  {matrixText(check, "controls"), pdfGray}};
      for (size_t i = first; i < end; ++i) {
        // A customer without "cells", or without an entry for this check, yields an empty status
        // through the nested lookups.
        const std::string status =
            matrixText(matrixMember(matrixMember(customers[i], "cells"), id), "status");
        const std::string_view label = matrixStatusLabel(status);
        if (label.empty()) {
          // The blank cell must still be added, or the statuses of the following customers would
          // slide one column to the left.
          row.push_back({{}, pdfGray});
        } else {
          row.push_back({std::string(label), statusColor(status), true});
        }
      }
      rows.push_back(std::move(row));
    }
    // `first` counts from 0 and `end` is exclusive, so 5 and 10 print as "6–10".
    d.heading(fmt::format("Prüfpunkte × Kunden ({}–{})", first + 1, end), 12);
    d.table(cols, rows, 7.5);
  }
}

}  // namespace

// Accepts check statuses and coverage statuses alike. "open" is red but "manual_open" amber, and a
// new status stays gray until it is added here.
pdfColor statusColor(std::string_view status) {
  if (status == "gap" || status == "fail" || status == "open") return pdfRed;
  if (status == "msp" || status == "pass" || status == "covered" || status == "manual_done") {
    return pdfGreen;
  }
  if (status == "partial" || status == "customer" || status == "manual_open") return pdfAmber;
  return pdfGray;
}

pdfCell percentCell(double percent, int total, int na) {
  if (!scoreApplies(total, na)) return {"–", pdfGray, true};
  // The band is chosen from the unrounded value: 79.96 prints as "80.0 %" and is amber. Borrowing
  // the check statuses keeps the bands in the common colours.
  const std::string_view band = percent >= 80 ? "pass" : percent >= 50 ? "partial" : "fail";
  return {fmt::format("{:.1f} %", percent), statusColor(band), true};
}

std::string resultTextDE(const CheckResult& r) {
  std::string out = r.Value;
  if (!r.Detail.empty()) out += " – " + r.Detail;
  if (!r.Affected.empty()) out += " (betroffen: " + affectedNames(r) + ")";
  if (!r.Note.empty()) out += " · Nachweis: " + r.Note;
  // The key decides whether the hint appears, while the title is what gets printed.
  if (!r.PolicyKey.empty()) {
    out += " · Umsetzung durch den IT-Dienstleister: siehe Hinweis „" + r.PolicyTitle +
           "“ (richtlinien/)";
  }
  return out;
}

CompliancePdf compliancePDF(App& app, std::string_view orgID, std::string_view framework,
                            std::string_view author) {
  EvidenceFacts f = app.store().Read([&](const Tx& tx) {
    EvidenceFacts facts;
    facts.now = tx.now();
    const Obj* org = tx.Get(orgID);
    // An id of some other kind of object is treated like an unknown one; the facts go back with an
    // empty name and nothing is evaluated.
    if (org == nullptr || org->Class != "Organisation") return facts;
    facts.name = org->S("displayName");
    if (facts.name.empty()) return facts;
    facts.results = evalCompliance(tx, *org);
    if (controlRegistry().contains(framework)) {
      facts.coverage = coverageMatrix(framework, facts.results);
    }
    return facts;
  });
  // Thrown after the read has ended; the empty name is the only sign that the lookup failed.
  if (f.name.empty()) throw ApiError(404, std::string(kNoCustomer));

  CompliancePdf out;
  out.bytes = evidencePDF(f, framework, author);
  out.stem = "Compliance-" + safeFile(f.name);
  // The framework may come straight from the query string, so it is made file-safe just like the
  // name.
  if (!framework.empty()) out.stem += "-" + safeFile(framework);
  return out;
}

std::string complianceMatrixPDF(const Json& matrix, std::string_view author) {
  std::string frameworkTitle = matrixText(matrix, "frameworkName");
  if (frameworkTitle.empty()) frameworkTitle = kAllFrameworks;
  const Json& checks = matrixList(matrix, "checks");
  const Json& customers = matrixList(matrix, "customers");
  // The time the figures were taken, which is what "Stand" promises.
  const Time stand = parseRFC3339(matrixText(matrix, "generated")).value_or(Time::now());

  std::vector<std::string> names;
  for (const Json& c : customers) names.push_back(matrixText(c, "name"));

  pdfDoc d(fmt::format("{} – Compliance-Matrix {}", kProductName, frameworkTitle));
  d.newPage();
  pdfHeader(d, "Compliance-Matrix: " + frameworkTitle,
            fmt::format("Kunden: {}\nStand: {} · erstellt von {}", join(names, ", "),
                        localMinuteDE(stand), author));
  matrixScores(d, customers);
  matrixGrid(d, checks, customers);
  return d.bytes("Compliance-Matrix " + frameworkTitle);
}

std::string complianceMatrixStem(std::string_view framework) {
  return "Compliance-Matrix-" + (framework.empty() ? std::string("alle") : safeFile(framework));
}

void hCompliancePDF(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string id = r.pathValue("id");
  // Must come before compliancePDF, which reads any customer it is given without looking at the
  // caller's rights.
  if (!p.SeesOrg(id)) {
    jsonErr(w, 404, kNoCustomer);
    return;
  }
  CompliancePdf pdf = compliancePDF(app, id, r.query("framework"), p.Name);
  sendPDF(w, pdf.stem, std::move(pdf.bytes));
}

void hComplianceMatrixPDF(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string framework = r.query("framework");
  // The caller's profile goes into the matrix itself, so drawing needs no check of its own.
  const Json matrix = complianceMatrix(app, p, framework, r.query("org"));
  sendPDF(w, complianceMatrixStem(framework), complianceMatrixPDF(matrix, p.Name));
}

}  // namespace pelkar
