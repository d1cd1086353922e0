/*
 * Renders one customer's ISO matrix as CSV, as a PDF with a cover and as an HTML start page, and
 * serves the PDF and the customer's report over HTTP. The renderers take finished rows, a filled
 * context and a cover head instead of a Tx, so a caller gathers everything in a read first and
 * renders afterwards, as isoMatrixDoc does. PDF and HTML both start a new section when the theme
 * changes and look up the mandatory documents through the context. The printed status labels
 * themselves decide colours and counts.
 */
#include "msp/audit/iso_docs.h"

#include <algorithm>
#include <map>

#include "base/csv.h"
#include "base/error.h"
#include "base/local_time.h"
#include "base/safe_file.h"
#include "base/text.h"
#include "msp/audit/iso_catalog.h"
#include "msp/audit/notes.h"
#include "msp/audit/secproof.h"
#include "msp/org_report.h"
#include "render/download.h"
#include "render/pdf.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {
namespace {

// One status look for both outputs: color for PDF cells, cls for a class from the style block of
// isoStartHTML. cls is only a view, so it should point to a literal.
struct Shade {
  pdfColor color;
  std::string_view cls;
};

// Works on the printed label, not the internal status word, so these literals have to match the
// catalogue's labels. Customer-side and not applicable controls fall through to gray without a
// class.
Shade statusShade(std::string_view status) {
  if (status == "erfüllt" || status == "erfüllt (automatisch)") return {pdfGreen, "ok"};
  if (status == "teilweise" || status == "gemeinsam") return {pdfAmber, "warn"};
  if (status == "offen") return {pdfRed, "bad"};
  return {pdfGray, ""};
}

struct MandatoryState {
  std::string_view label;
  Shade shade;
};

// A document that is present wins even if its text mentions a draft. The draft search is
// case-sensitive: a path through dokumente/Entwuerfe/ alone does not match, the capitals ENTWURF
// must occur.
MandatoryState mandatoryState(const std::string& text, bool present) {
  if (present) return {"vorhanden", {pdfGreen, "ok"}};
  if (text.find("ENTWURF") != std::string::npos) return {"Entwurf", {pdfAmber, "warn"}};
  return {"fehlt", {pdfRed, "bad"}};
}

void flushTheme(pdfDoc& d, std::vector<std::vector<pdfCell>>& group) {
  // The first theme change arrives with no rows collected; this check keeps an empty table from
  // being drawn before the first heading.
  if (group.empty()) return;
  static const std::vector<pdfCol> kCols = {{"Control", 0.9},
                                            {"Bezeichnung", 2.2},
                                            {"Status / Zuständig", 1.6},
                                            {"Nachweise im Paket", 3.6},
                                            {"Beitrag IT-Dienstleister", 2.6}};
  d.table(kCols, group, 7.2);
  group.clear();
}

std::string classAttr(std::string_view cls) {
  return "class=\"" + std::string(cls) + "\"";
}

}  // namespace

// Each row has to write the eight header columns in the same order. Lists are joined with " | " to
// stay in one cell: files a and b become "a | b".
std::string isoMatrixCSV(const std::vector<isoRow>& rows) {
  CsvWriter csv({{"Control"},
                 {"Bezeichnung"},
                 {"Bereich"},
                 {"Status"},
                 {"Zuständig"},
                 {"Nachweise im Paket"},
                 {"Fehlende Nachweise"},
                 {"Beitrag des IT-Dienstleisters"}},
                CsvFormat{CsvLineEnd::LF, CsvQuoting::Go, {}});
  for (const isoRow& r : rows) {
    csv.text(r.ID)
        .text(r.Title)
        .text(r.Theme)
        .text(r.Status)
        .text(r.Resp)
        .text(join(r.Evidence, " | "))
        .text(join(r.Missing, " | "))
        .text(r.MSP);
    csv.endRow();
  }
  return csv.take();
}

// Collects rows until the theme changes, then prints them as one table. Rows of a theme must
// therefore be adjacent, or its heading appears again.
void isoMatrixPDF(pdfDoc& d, const std::vector<isoRow>& rows) {
  std::vector<std::vector<pdfCell>> group;
  std::string theme;
  for (const isoRow& r : rows) {
    if (r.Theme != theme) {
      // The collected rows have to be drawn before the new heading, or they would land under the
      // wrong theme.
      flushTheme(d, group);
      theme = r.Theme;
      d.heading(theme, 11);
    }
    std::string ev = join(r.Evidence, "\n");
    if (!r.Missing.empty()) {
      if (!ev.empty()) ev += "\n";
      ev += "Fehlt: " + join(r.Missing, "; ");
    }
    group.push_back({{r.ID, {}, true},
                     {r.Title},
                     {r.Status + " · " + r.Resp, statusShade(r.Status).color, true},
                     {std::move(ev)},
                     {r.MSP, pdfGray}});
  }
  // The loop flushes only on a change, so the last theme is still waiting here.
  flushTheme(d, group);
}

// Reads the cover's values, including the time shown as its date, while tx is open, so isoCoverPDF
// can run after it has closed.
isoCoverHead isoCoverHeadOf(const Tx& tx, const Obj& org) {
  return isoCoverHead{companyName(tx), org.S("displayName"), lastSync(org), tx.now()};
}

std::string isoCoverPDF(const isoCoverHead& head, const isoContext& ctx,
                        const std::vector<isoRow>& rows, std::string_view author) {
  const std::string& company = head.company;
  const std::string& name = head.orgName;
  pdfDoc d(company + " – Audit-Paket ISO/IEC 27001 – " + name);
  d.newPage();
  d.y -= 10;
  d.para("Audit-Paket ISO/IEC 27001:2022", 20, true, pdfBlue);
  d.para(name, 14, true, pdfBlack);
  d.y -= 4;
  d.para("IT-Dienstleister: " + company + " · Stand: " + localMinuteDE(head.now) +
             " · erstellt von " + std::string(author) +
             " · letzter Abgleich mit Microsoft 365: " + head.sync,
         9, false, pdfGray);

  std::map<std::string, int, std::less<>> count;
  for (const isoRow& r : rows) ++count[r.Status];
  // A label without rows counts as 0. Related labels are summed below: 12 rows "erfüllt" and 20
  // "erfüllt (automatisch)" print as 32. A status outside these labels raises only the total.
  auto n = [&](std::string_view s) {
    auto it = count.find(s);
    return it == count.end() ? 0 : it->second;
  };
  d.heading("Auf einen Blick", 12);
  d.table({{"Controls gesamt", 1.0},
           {"erfüllt", 1.0},
           {"teilweise / gemeinsam", 1.3},
           {"offen", 1.0},
           {"Kunde (organisatorisch/physisch)", 1.7},
           {"nicht zutreffend", 1.1}},
          {{{std::to_string(rows.size()), {}, true},
            {std::to_string(n("erfüllt") + n("erfüllt (automatisch)")), pdfGreen, true},
            {std::to_string(n("teilweise") + n("gemeinsam")), pdfAmber, true},
            {std::to_string(n("offen")), pdfRed, true},
            {std::to_string(n("Kunde (organisatorisch)") + n("Kunde (physisch)")), {}, true},
            {std::to_string(n("nicht zutreffend"))}}},
          9);

  d.heading("Aufbau des Pakets", 12);
  pdfBullets(
      d,
      {"00-Start.html – Startseite zum Durchklicken (im Browser öffnen), 00-Audit-Uebersicht.pdf "
       "– dieses Dokument",
       "ISO27001/ – Nachweismatrix aller Controls (PDF und CSV), Zugriffsrechte-Prüfungen "
       "(A.5.18)",
       "compliance/ – Compliance-Nachweise je Framework inkl. Erklärung zur Anwendbarkeit "
       "(Abdeckungsmatrix)",
       "sicherheit/ – Sicherheitsnachweise je Bereich und in sicherheit/einzeln/ je Einstellung: "
       "Erklärung, Status aktiv/nicht aktiv, Bestätigung",
       "richtlinien/ – verbindliche Zusagen des IT-Dienstleisters zu organisatorischen Themen "
       "mit technischer Umsetzung",
       "dokumente/ – hinterlegte Audit-Dokumente (AVV, TOMs, Konzepte, Protokolle), Leitfaden "
       "zu allen Dokumenten und vorausgefüllte ENTWÜRFE für noch fehlende Dokumente "
       "(dokumente/Entwuerfe/, nicht freigegeben)",
       "berichte/ – Kundenberichte je Quartal (Eingabe für die Managementbewertung)",
       "listen/ – alle Register und Inventare als CSV (Excel): Benutzer, Berechtigungen, "
       "Geräte, Software, Änderungen, Vorfälle, Wartung …"},
      9);

  d.heading("Pflichtdokumente und häufig verlangte Nachweise", 12);
  std::vector<std::vector<pdfCell>> mand;
  for (const isoMandatoryRow& m : isoMandatory()) {
    auto [text, present] = ctx.resolve(m.Ev);
    // Must be evaluated before text is moved into the cell further down; st keeps no reference to
    // it.
    const MandatoryState st = mandatoryState(text, present);
    mand.push_back({{m.Ref, {}, true},
                    {m.Title},
                    {std::string(st.label), st.shade.color, true},
                    {std::move(text)}});
  }
  d.table({{"Klausel", 1}, {"Dokument / Nachweis", 3}, {"Status", 1}, {"Datei im Paket", 4.5}},
          mand, 8);
  d.para(
      "Hinweis: Dokumente in der Verantwortung des Kunden (Leitlinie, Risikoanalyse, "
      "Schulungsnachweise …) stellt der Kunde bereit; Vorlagen dafür stehen im Kundenportal unter "
      "Audit-Dokumente. Bei organisatorischen Controls steht in der Nachweismatrix jeweils, was "
      "der IT-Dienstleister beiträgt.",
      8, false, pdfGray);

  d.newPage();
  d.heading("Nachweismatrix ISO/IEC 27001:2022", 13);
  d.para(
      "Jedes Control mit Status, Zuständigkeit, den Nachweisdateien in diesem Paket und dem "
      "Beitrag des IT-Dienstleisters. Control-Bezeichnungen sind eigene Kurzformen; referenziert "
      "wird die Nummerierung der Norm.",
      8, false, pdfGray);
  isoMatrixPDF(d, rows);
  return d.bytes("Audit-Paket ISO 27001 " + name);
}

// Returns finished HTML, so callers must not escape it again. A list is split only if its first
// part contains a slash and there is no bracket: "listen/a.csv, listen/b.csv" gives two links on
// separate lines. The recursion ends after one level, as a part no longer contains the separator.
std::string isoLink(std::string_view s) {
  const std::vector<std::string> parts = split(s, ", ");
  if (parts.size() > 1 && parts[0].find('/') != std::string::npos &&
      s.find('(') == std::string_view::npos) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) out += "<br>";
      out += isoLink(parts[i]);
    }
    return out;
  }
  std::string_view p = s;
  // Cuts a trailing remark off the link target but not off the shown text: "berichte/
  // (Kundenberichte je Quartal)" links to berichte/. Without the cut, the blank test below would
  // reject it.
  if (const size_t at = s.find(" ("); at != std::string_view::npos && at > 0) p = s.substr(0, at);
  if (p.find('/') != std::string_view::npos && p.find(' ') == std::string_view::npos) {
    return "<a href=\"" + htmlEscape(p) + "\">" + htmlEscape(s) + "</a>";
  }
  return htmlEscape(s);
}

// Links are relative, so the page has to lie at the top of the unpacked package. Names and row
// texts are escaped as they are appended; isoLink output and the fixed labels go in as they are.
std::string isoStartHTML(std::string_view company, std::string_view orgName,
                         const std::vector<isoRow>& rows, const isoContext& ctx,
                         const std::vector<std::string>& files, const Time& now) {
  std::string h;
  h.reserve(64 << 10);
  h += "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Audit-Paket ";
  h += htmlEscape(orgName);
  h += "</title><style>"
       "body{font:14px/1.45 \"Segoe UI\",system-ui,sans-serif;margin:24px auto;max-width:1150px;"
       "padding:0 16px;color:#222}"
       "h1{color:#2e6db5;margin-bottom:4px}"
       "h2{color:#2e6db5;border-bottom:1px solid #c9d6e8;padding-bottom:3px;margin-top:28px}"
       "table{border-collapse:collapse;width:100%;font-size:13px}"
       "th,td{border-bottom:1px solid #e1e5ea;padding:5px 6px;text-align:left;vertical-align:top}"
       "th{background:#eef3fa}"
       ".ok{color:#2e8b37;font-weight:600}"
       ".warn{color:#b8860b;font-weight:600}"
       ".bad{color:#c4314b;font-weight:600}"
       ".mut{color:#666}"
       "a{color:#2e6db5}"
       "ul{columns:2}"
       "</style></head><body>";
  h += "<h1>Audit-Paket ISO/IEC 27001:2022</h1><div><b>";
  h += htmlEscape(orgName);
  h += "</b> · IT-Dienstleister: ";
  h += htmlEscape(company);
  h += " · Stand ";
  h += localDateDE(now);
  h += "</div><p class=\"mut\">Diese Seite im entpackten Ordner öffnen – alle Links führen zu "
       "den Dateien im Paket. Übersicht als PDF: <a "
       "href=\"00-Audit-Uebersicht.pdf\">00-Audit-Uebersicht.pdf</a> · Nachweismatrix: <a "
       "href=\"ISO27001/Nachweismatrix.csv\">CSV</a></p>";

  h += "<h2>Pflichtdokumente</h2><table><tr><th>Klausel</th><th>Dokument</th><th>Status</th>"
       "<th>Datei</th></tr>";
  for (const isoMandatoryRow& m : isoMandatory()) {
    auto [text, present] = ctx.resolve(m.Ev);
    const MandatoryState st = mandatoryState(text, present);
    h += "<tr><td>" + htmlEscape(m.Ref) + "</td><td>" + htmlEscape(m.Title) + "</td><td " +
         classAttr(st.shade.cls) + ">" + std::string(st.label) + "</td><td>" + isoLink(text) +
         "</td></tr>";
  }
  h += "</table>";

  h += "<h2>Nachweismatrix</h2><table><tr><th style=\"width:70px\">Control</th><th "
       "style=\"width:200px\">Bezeichnung</th><th style=\"width:130px\">Status</th>"
       "<th>Nachweise</th><th style=\"width:260px\">Beitrag IT-Dienstleister</th></tr>";
  std::string theme;
  for (const isoRow& r : rows) {
    if (r.Theme != theme) {
      theme = r.Theme;
      h += "<tr><th colspan=\"5\">" + htmlEscape(theme) + "</th></tr>";
    }
    h += "<tr><td><b>" + htmlEscape(r.ID) + "</b></td><td>" + htmlEscape(r.Title) + "</td><td " +
         classAttr(statusShade(r.Status).cls) + ">" + htmlEscape(r.Status) +
         "<br><span class=\"mut\">" + htmlEscape(r.Resp) + "</span></td><td>";
    // Shared by both loops, so missing entries continue the same list: two files and one missing
    // entry give two line breaks.
    bool first = true;
    for (const std::string& e : r.Evidence) {
      if (!first) h += "<br>";
      first = false;
      h += isoLink(e);
    }
    for (const std::string& m : r.Missing) {
      if (!first) h += "<br>";
      first = false;
      h += "<span class=\"bad\">fehlt: " + htmlEscape(m) + "</span>";
    }
    h += "</td><td class=\"mut\">" + htmlEscape(r.MSP) + "</td></tr>";
  }
  h += "</table>";

  // files is const, so a copy is sorted; the order is bytewise, with capitals before small
  // letters.
  std::vector<std::string> sorted = files;
  std::sort(sorted.begin(), sorted.end());
  h += "<h2>Alle Dateien</h2><ul>";
  for (const std::string& f : sorted) {
    const std::string e = htmlEscape(f);
    h += "<li><a href=\"" + e + "\">" + e + "</a></li>";
  }
  h += "</ul></body></html>";
  return h;
}

IsoMatrixDoc isoMatrixDoc(App& app, std::string_view orgID, std::string_view author) {
  isoCoverHead head;
  isoContext ctx;
  std::vector<isoRow> rows;
  // Head, context and rows come from the same transaction and so describe one state; rendering
  // waits until the read is over.
  app.store().Read([&](const Tx& tx) {
    const Obj* org = tx.Get(orgID);
    // An id that belongs to an object of another class is answered like a missing one.
    if (!org || org->Class != "Organisation") throw ApiError(404, std::string(kObjectNotFound));
    head = isoCoverHeadOf(tx, *org);
    ctx = newIsoContext(app, tx, orgID);
    // Set before isoMatrix, which works from ctx. This document is made on its own, so the folder
    // is named instead of single report files.
    ctx.qbr = {"berichte/ (Kundenberichte je Quartal)"};
    rows = isoMatrix(tx, *org, ctx);
  });
  return IsoMatrixDoc{isoCoverPDF(head, ctx, rows, author),
                      "Audit-Uebersicht-ISO27001-" + safeFile(head.orgName)};
}

void hIsoMatrixPDF(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string org = r.pathValue("org");
  // isoMatrixDoc checks only that the object is an Organisation, so the caller's right to see it
  // must be tested here first.
  if (!p.SeesOrg(org)) {
    jsonErr(w, 404, "Kunde nicht gefunden");
    return;
  }
  IsoMatrixDoc doc = isoMatrixDoc(app, org, p.Name);
  sendPDF(w, doc.name, std::move(doc.bytes));
}

// The customer comes from p alone; the request is unnamed and cannot select another one.
void hOrgIsoMatrixPDF(App& app, ResponseWriter& w, Request&, const Perm& p) {
  IsoMatrixDoc doc = isoMatrixDoc(app, p.OwnOrg, p.Name);
  sendPDF(w, doc.name, std::move(doc.bytes));
}

// Whatever std::exception the report throws, for example over the quarter value, becomes the same
// 404 with a fixed text, so the cause does not reach the client.
void hOrgReport(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  OrgReport rep;
  try {
    rep = orgReportPDF(app, p.OwnOrg, r.query("quarter"));
  } catch (const std::exception&) {
    jsonErr(w, 404, "Bericht nicht verfügbar");
    return;
  }
  sendPDF(w, rep.name, std::move(rep.bytes));
}

void isoDocRoutes(Routes& r) {
  App& app = r.app();
  // Adapts a handler to the route signature. h is copied but app is held by reference, so the App
  // must outlive the registered routes.
  auto bind = [&app](void (*h)(App&, ResponseWriter&, Request&, const Perm&)) {
    return [&app, h](ResponseWriter& w, Request& q, const Perm& p) { h(app, w, q, p); };
  };
  r.console("GET /api/isomatrix/{org}/pdf", bind(hIsoMatrixPDF));
  r.orgPortal("GET /api/portal/org/isomatrix.pdf", bind(hOrgIsoMatrixPDF));
  r.orgPortal("GET /api/portal/org/report.pdf", bind(hOrgReport));
}

}  // namespace pelkar
