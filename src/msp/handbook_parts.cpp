/*
 * Turns one customer's data into the eight handbook chapters, each a list of parts that hold
 * ready-made PDF page bodies. The flow in hbChapters repeats per chapter: facts are mostly copied
 * out of the store inside a short read, the read ends, then a producer lays out a PDF and hbAdd
 * cuts it into bodies or drops the part. The handbook's own tables pass through hbTablePDF, which
 * picks columns, sizes them and colours status words; software and tickets are condensed first. A
 * part that yields nothing simply disappears, while its chapter stays. The order in which chapters
 * are pushed is their numbering, and one text refers to it.
 */
#include "msp/handbook_parts.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <map>
#include <optional>

#include <date/date.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/csv.h"
#include "base/local_time.h"
#include "base/text.h"
#include "compliance/doc_status.h"
#include "compliance/documents.h"
#include "compliance/frameworks.h"
#include "compliance/pdf.h"
#include "compliance/templates.h"
#include "msp/audit/access_review.h"
#include "msp/audit/audit_docs.h"
#include "msp/audit/iso_docs.h"
#include "msp/audit/iso_matrix.h"
#include "msp/audit/notes.h"
#include "msp/audit/secproof.h"
#include "msp/org_report.h"
#include "render/markdown_pdf.h"
#include "server/app.h"
#include "store/store.h"

namespace pelkar {

using orgtab::orgTbl;

namespace {

constexpr pdfColor kHbBoxText{0.22, 0.22, 0.22};

// The words of a text, split at white space.
std::vector<std::string_view> hbWords(std::string_view s) {
  // The returned views point into s, so the text must outlive them; hbTablePDF passes strings of
  // the table it is laying out.
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s.substr(i));
    // decodeRune reports a malformed byte as 0xFFFD with length 1. Such a byte counts as part of a
    // word, so broken UTF-8 neither splits a word nor stops the loop.
    const bool space = isSpaceRune(r) && !(r == 0xFFFD && n == 1);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // The last word has no white space after it to close it, so it is added here. Empty or blank
  // text leaves start at npos and gives no words.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Plain substring search, so a needle also matches inside longer words. hbStatusColor depends on
// this and orders its tests accordingly.
bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [s](std::string_view p) { return s.find(p) != std::string_view::npos; });
}

// A missing key and a value that is not a string both give empty text. Callers can therefore
// compare or parse the result without checking the record first.
std::string jsonText(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "05.03.2025 14:07" in the server's local zone; nothing for any other text.
std::optional<Time> parseLocalMinute(std::string_view s) {
  int d = 0, m = 0, y = 0, hh = 0, mm = 0;
  // Reads exactly len digits at a fixed position. Signs, blanks and the end of the text make it
  // fail, so "5.3.2025" is not accepted as a short form.
  auto num = [&s](size_t at, size_t len, int& out) {
    if (at + len > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  // Length and separators are checked first, which makes the indexing below valid: "05.03.2025
  // 14:07" has exactly 16 characters, with the dots at 2 and 5, the blank at 10 and the colon at
  // 13.
  if (s.size() != 16 || s[2] != '.' || s[5] != '.' || s[10] != ' ' || s[13] != ':') return {};
  if (!num(0, 2, d) || !num(3, 2, m) || !num(6, 4, y) || !num(11, 2, hh) || !num(14, 2, mm)) {
    return {};
  }
  const date::year_month_day ymd{date::year{y}, date::month(unsigned(m)), date::day(unsigned(d))};
  // Digits alone do not make a date: "31.02.2025 10:00" passes the scan above, but ymd.ok()
  // rejects it.
  if (!ymd.ok() || hh > 23 || mm > 59) return {};
  return fromLocal(date::local_days{ymd} + std::chrono::hours(hh) + std::chrono::minutes(mm));
}

// A key without a table kind serves as its own title, so the part still gets a name in the
// contents.
std::string kindTitle(std::string_view key) {
  for (const auto& k : orgtab::orgTableKinds()) {
    if (k.Key == key) return k.Title;
  }
  return std::string(key);
}

}  // namespace

// The static content of chapters 3 to 5. Each list names the table key for orgTable, the
// description box and the wanted columns. Column titles are compared exactly with those of the
// table, so renaming one there drops it here without an error; an empty list means the first eight
// columns. Built once, on the first call, and shared afterwards.
const std::vector<hbListChapter>& hbListChapters() {
  static const std::vector<hbListChapter> chapters{
      {"IT-Dokumentation: Benutzer, Gruppen und Berechtigungen",
       "Wer hat Zugang zu welchen Systemen und Daten? Dieses Kapitel enthält alle Benutzerkonten, "
       "Gruppen und Mitgliedschaften, Postfächer mit Berechtigungen, SharePoint-Websites mit "
       "Ordnerberechtigungen sowie das Inventar der Zugangsdaten (ohne Kennwörter). Die Daten "
       "werden automatisch aus Microsoft 365 erhoben. Sie sind Grundlage für die jährliche "
       "Überprüfung der Zugriffsrechte (ISO/IEC 27001 A.5.15–A.5.18, A.8.2, A.8.3).",
       {
           {"benutzer",
            "Alle Benutzerkonten aus Microsoft Entra ID mit Status, Lizenzen, "
            "Mehrfaktor-Anmeldung und letzter Anmeldung (ISO 27001 A.5.16, A.8.5).",
            {"Name", "Anmeldename (UPN)", "Aktiv", "Abteilung", "Lizenzen", "MFA registriert",
             "Letzte Anmeldung", "Gruppen"}},
           {"gruppen",
            "Sicherheits- und Microsoft-365-Gruppen, über die Zugriffe vergeben werden (ISO "
            "27001 A.5.15).",
            {"Name", "Typ", "E-Mail", "Mitglieder", "Beschreibung"}},
           {"gruppen-mitglieder",
            "Mitgliedschaften je Gruppe – wer erhält über welche Gruppe Zugriff (ISO 27001 "
            "A.5.15, A.5.18).",
            {}},
           {"postfaecher",
            "Postfächer mit Größe, Weiterleitungen und Stellvertretungen (ISO 27001 A.5.15, "
            "A.5.14).",
            {"Name", "Adresse", "Typ", "Größe (MB)", "Weiterleitung", "Vollzugriff", "Senden als"}},
           {"postfach-berechtigungen",
            "Berechtigungen auf fremde Postfächer (Vollzugriff, Senden als) (ISO 27001 A.5.15, "
            "A.8.3).",
            {}},
           {"sharepoint",
            "SharePoint-Websites und Teams-Ablagen mit Sichtbarkeit, Belegung und Besitzern (ISO "
            "27001 A.5.9, A.5.15).",
            {"Website", "URL", "Sichtbarkeit", "Belegt (GB)", "Dateien", "Besitzer"}},
           {"sharepoint-berechtigungen",
            "Wer hat Zugriff auf welche Ordner – inklusive geerbter und direkter Berechtigungen "
            "(ISO 27001 A.5.15, A.8.3).",
            {}},
           {"zugangsdaten",
            "Inventar der im Kennwort-Tresor des IT-Dienstleisters verwalteten Zugangsdaten – "
            "ausdrücklich ohne Kennwörter – mit Wechselintervallen (ISO 27001 A.5.17).",
            {}},
       }},
      {"IT-Dokumentation: Geräte, Software und Netzwerk",
       "Welche Geräte, Programme und Netzwerkkomponenten sind im Einsatz und wie sind sie "
       "geschützt? Dieses Kapitel enthält das Inventar der Arbeitsplätze, Mobilgeräte, privaten "
       "Geräte und Drucker, die installierte Software, die Lizenzen, die Netzwerkgeräte und "
       "Internetanschlüsse, die Datensicherung sowie die zentral verteilten Richtlinien und den "
       "Stand der Sicherheits-Baseline (ISO/IEC 27001 A.5.9, A.8.1, A.8.9, A.8.13, "
       "A.8.19–A.8.22).",
       {
           {"geraete",
            "Windows-Arbeitsplätze und Notebooks aus Microsoft Intune mit Konformität, "
            "Verschlüsselung, Virenschutz und Firewall (ISO 27001 A.5.9, A.8.1, A.8.24).",
            {"Name", "Primärer Benutzer", "Betriebssystem", "Konformität", "BitLocker",
             "Defender aktiv", "Firewall", "Letzte Synchronisierung", "Seriennummer"}},
           {"mobilgeraete",
            "Smartphones, Tablets und Macs mit Konformität und Verschlüsselung (ISO 27001 A.8.1, "
            "A.7.9).",
            {"Name", "Plattform", "Version", "Benutzer", "Konformität", "Verschlüsselt", "Besitz",
             "Modell"}},
           {"private-geraete",
            "Private Geräte, die nur über geschützte Apps (App-Schutz) auf Firmendaten zugreifen "
            "(ISO 27001 A.6.7, A.8.1).",
            {}},
           {"drucker",
            "Erkannte Drucker und Multifunktionsgeräte (ISO 27001 A.5.9).",
            {"Name", "IP-Adresse", "Anschluss", "Auf Geräten", "Zuletzt gesehen"}},
           {"software",
            "Installierte Software, zusammengefasst je Programm mit Anzahl der Geräte (ISO 27001 "
            "A.8.19, A.5.32).",
            {}},
           {"lizenzen",
            "Microsoft-Lizenzen mit gekaufter und zugewiesener Menge (ISO 27001 A.5.32, A.8.6).",
            {}},
           {"netzwerk",
            "Netzwerkgeräte (Firewall, Switches, WLAN) mit Firmware und Lizenzlaufzeit (ISO 27001 "
            "A.8.20, A.7.13).",
            {}},
           {"anschluesse",
            "Internet- und Telefonanschlüsse mit Anbieter und Störungsnummer (ISO 27001 A.8.21, "
            "A.8.14).",
            {}},
           {"backup",
            "Datensicherung je Bereich mit gesicherten Elementen und Fehlern (ISO 27001 A.8.13).",
            {}},
           {"richtlinien",
            "Zentral verteilte Konfigurations- und Sicherheitsrichtlinien aus Microsoft Intune "
            "mit Zuweisung und Ergebnis (ISO 27001 A.8.9).",
            {}},
           {"baseline",
            "Stand jeder Einstellung der technischen Sicherheits-Baseline (ISO 27001 A.8.9, "
            "A.5.36).",
            {"Bereich", "Anforderung", "Plattform", "Status", "Details"}},
       }},
      {"Betrieb: Änderungen, Wartung, Vorfälle und Tickets",
       "Wie wird die IT betrieben und nachgewiesen? Dieses Kapitel enthält das Änderungsregister "
       "mit Genehmigungen, das Problemregister, Wartungspläne und deren Durchführung, "
       "Ablaufdaten von Zertifikaten und Verträgen, Sicherheitsvorfälle, Vorfälle mit "
       "Lösungszeiten, Einsätze, das Fernwartungsprotokoll und die Tickets der letzten zwölf "
       "Monate (ISO/IEC 27001 A.5.24–A.5.27, A.5.37, A.7.13, A.8.15, A.8.32).",
       {
           // The change register has no approver columns; wanted titles that a table lacks
           // are simply not shown.
           {"aenderungen",
            "Änderungen an IT-Systemen mit Risiko, Planung, Umsetzung und Genehmigung (ISO 27001 "
            "A.8.32).",
            {"ID", "Titel", "Status", "Risiko", "Geplanter Beginn", "Tatsächliches Ende",
             "Genehmigt von", "Genehmigt am", "Genehmigung"}},
           {"probleme",
            "Ursachenanalyse wiederkehrender Störungen (ISO 27001 A.5.27, Kap. 10).",
            {"ID", "Titel", "Status", "Bekannter Fehler", "Lösung", "Gelöst am"}},
           {"wartung",
            "Wartungspläne mit Intervall, Fälligkeit und Durchführung (ISO 27001 A.7.13, A.8.8).",
            {}},
           {"ablaufdaten",
            "Ablaufende Zertifikate, Lizenzen, Garantien und Verträge (ISO 27001 A.5.9, A.8.24).",
            {}},
           {"sicherheitsvorfaelle",
            "Sicherheitswarnungen aus Microsoft Defender mit Schweregrad und Bearbeitungsstand "
            "(ISO 27001 A.5.24–A.5.26, A.8.16).",
            {"Erkannt", "Schweregrad", "Status", "Titel", "Gerät", "Benutzer", "Gelöst"}},
           {"vorfaelle-sla",
            "Störungen mit Reaktions- und Lösungszeiten und Einhaltung der Zielzeit (ISO 27001 "
            "A.5.26).",
            {"ID", "Titel", "Priorität", "Erstellt", "Ziel-Lösungszeit", "Gelöst/Geschlossen",
             "Ziel eingehalten"}},
           {"termine",
            "Einsätze und Termine des IT-Dienstleisters.",
            {"Beginn", "Art", "Status", "Techniker", "Ticket", "Betreff"}},
           {"fernwartung", "Protokoll aller Fernwartungssitzungen (ISO 27001 A.8.15, A.5.15).", {}},
           {"tickets",
            "Tickets der letzten zwölf Monate (Störungen, Anfragen, Änderungen, Probleme).",
            {"ID", "Typ", "Titel", "Status", "Betroffener Benutzer", "Erstellt",
             "Gelöst/Geschlossen", "Arbeitszeit (Min.)"}},
           {"audits", "Gespeicherte Audit-Snapshots (Stichtagsnachweise).", {}},
       }},
  };
  return chapters;
}

// Colouring goes by the column's exact title, not by its content: a "Ja" in a column that is not
// listed here stays in the default colour.
const std::set<std::string, std::less<>>& hbStatusCols() {
  static const std::set<std::string, std::less<>> cols{
      "Status",       "Konformität",     "BitLocker",     "Defender aktiv",
      "Firewall",     "MFA registriert", "Verschlüsselt", "Ziel eingehalten",
      "Entscheidung", "Schweregrad",     "Wechsel fällig"};
  return cols;
}

// The order of the tests decides the result, because the words overlap. "teilweise konform" must
// meet the amber test before the green one, and "nicht konform" contains "konform", so red has to
// come before green. Text that matches no rule keeps the default colour.
pdfColor hbStatusColor(std::string_view value) {
  const std::string v = toLower(value);
  if (v.empty()) return {};
  if (containsAny(v, {"teilweise", "prüfen", "mittel", "bald"})) return pdfAmber;
  // "aus" is compared as a whole word, since as a substring it would turn texts such as
  // "ausgestellt" red.
  if (v.starts_with("nein") ||
      containsAny(v,
                  {"fehlt", "nicht aktiv", "nicht konform", "hoch", "entfernen", "überfällig"}) ||
      v == "aus") {
    return pdfRed;
  }
  // "aktiv" and "an" must be the whole value: as substrings they would make "inaktiv" green, along
  // with many words that merely contain "an".
  if (v == "ja" || v == "aktiv" || containsAny(v, {"konform", "erfüllt"}) || v == "an" ||
      containsAny(v, {"bleibt", "gelöst"})) {
    return pdfGreen;
  }
  return {};
}

// Lays out one table as a complete PDF of its own, which hbAdd later cuts into page bodies. It
// works in order: choose columns, choose the font size, measure the text, share out the width,
// then fill the cells. Widths are measured in the size and weight that are printed, so a change to
// either must be made in both places.
std::string hbTablePDF(std::string_view footer, std::string_view title, std::string_view sub,
                       std::string_view desc, const orgTbl& table,
                       const std::vector<std::string>& wanted) {
  pdfDoc d{std::string(footer)};
  d.newPage();
  // The count covers all rows of the table passed in, including those beyond the print limit. For
  // software and tickets that is the condensed table, not the raw one.
  pdfHeader(d, title, fmt::format("{} · Einträge: {}", sub, table.Rows.size()));
  if (!desc.empty()) d.box("", desc, 9, pdfBlueLight, pdfBlue, kHbBoxText);

  // Holds indices into table.Cols in the order of wanted, not in the order of the table. Wanted
  // titles the table lacks are skipped.
  std::vector<size_t> shown;
  for (const auto& w : wanted) {
    for (size_t c = 0; c < table.Cols.size(); ++c) {
      if (table.Cols[c] == w) shown.push_back(c);
    }
  }
  // Reached when wanted is empty and also when none of its titles matched, so a table with renamed
  // columns still prints its first eight.
  if (shown.empty()) {
    for (size_t c = 0; c < table.Cols.size() && c < 8; ++c) shown.push_back(c);
  }
  // A table without columns has nothing to print in its rows either.
  if (table.Rows.empty() || shown.empty()) {
    d.y -= 4;
    d.para("Keine Einträge vorhanden.", 9.5, false, pdfGray);
    return d.bytes(title);
  }
  const size_t printed = std::min(table.Rows.size(), kHbMaxRows);
  // Up to six columns are set in 8 point, seven or more in 7.2. This has to be fixed before
  // measuring, because the widths depend on it.
  const double size = shown.size() < 7 ? 8 : 7.2;

  // Per shown column, the least width that keeps its words whole and the width it would like to
  // have. Both include 10 points on top of the text, and a wish is never below its minimum.
  std::vector<double> mins, wants;
  for (size_t k = 0; k < shown.size(); ++k) {
    const size_t c = shown[k];
    const bool bold = k == 0;
    double minW = 0;
    // Header words are measured in bold and without a cap, so a long column title can by itself
    // set the minimum of its column.
    for (auto w : hbWords(table.Cols[c])) minW = std::max(minW, textWidth(w, size, true));
    double sum = 0;
    for (size_t r = 0; r < printed; ++r) {
      const auto& row = table.Rows[r];
      // A row may have fewer cells than the table has columns. A missing cell adds nothing to the
      // sum but still counts in the average.
      if (c >= row.size()) continue;
      // A single cell word counts for at most 130 points, so that one long URL or identifier
      // cannot take the width of the other columns.
      for (auto w : hbWords(row[c]))
        minW = std::max(minW, std::min(textWidth(w, size, bold), 130.0));
      // Whole cells are capped at 220 points for the average, which keeps a few very long texts
      // from dominating the column's wish.
      sum += std::min(textWidth(row[c], size, bold), 220.0);
    }
    const double avg = sum / double(printed);
    mins.push_back(10 + minW);
    wants.push_back(10 + std::max(avg, minW));
  }
  double totMin = 0, totExtra = 0;
  for (size_t k = 0; k < shown.size(); ++k) {
    totMin += mins[k];
    totExtra += wants[k] - mins[k];
  }
  std::vector<pdfCol> cols;
  // If the minimums already fill the text width there is nothing to share out, and if no column
  // wants more than its minimum the division below would be by zero. Both cases use the minimum
  // widths.
  const bool tight = totMin >= kPdfTextW || totExtra <= 0;
  // The fraction of each wish that fits. With a text width of 500, minimums of 300 and extra
  // wishes of 400, f is 200 / 400 = 0.5; a column with minimum 50 and wish 130 then gets 90. The
  // cap at 1 leaves a small table narrower than the page instead of stretching it.
  const double f = tight ? 0 : std::min(1.0, (kPdfTextW - totMin) / totExtra);
  for (size_t k = 0; k < shown.size(); ++k) {
    cols.push_back({table.Cols[shown[k]], mins[k] + f * (wants[k] - mins[k])});
  }

  // Looked up once per column, and indexed like shown rather than like table.Cols.
  std::vector<bool> coloured;
  for (size_t c : shown) coloured.push_back(hbStatusCols().contains(table.Cols[c]));
  std::vector<std::vector<pdfCell>> rows;
  rows.reserve(printed);
  for (size_t r = 0; r < printed; ++r) {
    const auto& row = table.Rows[r];
    std::vector<pdfCell> cells;
    cells.reserve(shown.size());
    for (size_t k = 0; k < shown.size(); ++k) {
      pdfCell cell;
      // A short row leaves the cell empty instead of reading past its end, and hbStatusColor gives
      // empty text the default colour.
      if (shown[k] < row.size()) cell.Text = row[shown[k]];
      if (coloured[k]) cell.Color = hbStatusColor(cell.Text);
      cell.Bold = k == 0;
      cells.push_back(std::move(cell));
    }
    rows.push_back(std::move(cells));
  }
  d.table(cols, rows, size);
  // Tells the reader how many rows were cut off, so a shortened table cannot be mistaken for the
  // full list.
  if (printed < table.Rows.size()) {
    d.para(fmt::format("Weitere {} Einträge stehen in der vollständigen Liste im Audit-Paket.",
                       table.Rows.size() - printed),
           8, false, pdfGray);
  }
  return d.bytes(title);
}

// Condenses one row per device and installation into one row per program. The input columns are
// read by position: device, program, version, publisher. The result has different columns, so
// titles of the raw table no longer apply to it.
orgTbl hbSoftware(const orgTbl& table) {
  struct Group {
    std::string program, publisher;
    // Sets, so a device listed twice for the same program counts once and repeated versions
    // collapse.
    std::set<std::string> versions, devices;
  };
  std::vector<Group> groups;
  std::map<std::string, size_t> byKey;
  for (const auto& row : table.Rows) {
    if (row.size() < 4) continue;
    // Case is ignored when grouping, and the publisher is part of the key: equal program names
    // from different publishers stay separate rows. The spelling of the first row met is the one
    // printed.
    const std::string key = toLower(row[1] + "|" + row[3]);
    // The value stored is the index the new group is about to get, so the push_back must follow
    // directly when the key is fresh. Indices stay valid when the vector grows, which pointers
    // would not.
    auto [it, fresh] = byKey.try_emplace(key, groups.size());
    if (fresh) groups.push_back({row[1], row[3], {}, {}});
    Group& g = groups[it->second];
    if (!row[2].empty()) g.versions.insert(row[2]);
    g.devices.insert(row[0]);
  }
  std::vector<std::pair<std::string, size_t>> order;
  for (size_t i = 0; i < groups.size(); ++i) order.emplace_back(toLower(groups[i].program), i);
  // Sorted by the lower-case program name. Being stable, it leaves programs of the same name in
  // the order in which they first appeared.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  orgTbl out;
  out.Title = table.Title;
  out.Cols = {"Software", "Herausgeber", "Versionen", "Geräte"};
  for (const auto& [name, i] : order) {
    const Group& g = groups[i];
    std::vector<std::string> versions;
    for (const auto& v : g.versions) {
      // Three versions are written out and the rest are counted: five versions give something like
      // "1.0, 1.1, 1.2, +2", exactly three give no suffix. The set orders them as text, so "10.0"
      // comes before "9.0", and the ones shown are not necessarily the newest.
      if (versions.size() == 3) {
        versions.push_back(fmt::format("+{}", g.versions.size() - 3));
        break;
      }
      versions.push_back(v);
    }
    out.Rows.push_back(
        {g.program, g.publisher, join(versions, ", "), std::to_string(g.devices.size())});
  }
  return out;
}

// Drops the tickets created twelve months ago or earlier. A row is removed only when its date is
// readable and too old; rows with a missing or unreadable date are kept.
orgTbl hbRecentTickets(const orgTbl& table, const Time& now) {
  size_t col = table.Cols.size();
  for (size_t c = 0; c < table.Cols.size(); ++c) {
    if (table.Cols[c] == "Erstellt") col = c;
  }
  // Without the "Erstellt" column no age can be told, so the table is returned unchanged.
  if (col == table.Cols.size()) return table;
  const Time cutoff = addMonths(now, -12);
  orgTbl out;
  out.Title = table.Title;
  out.Cols = table.Cols;
  // IDs run parallel to Rows. They are carried over only if the lengths agree, because otherwise
  // IDs[r] could belong to another row or lie past the end.
  const bool ids = table.IDs.size() == table.Rows.size();
  for (size_t r = 0; r < table.Rows.size(); ++r) {
    const auto& row = table.Rows[r];
    if (col < row.size()) {
      // With now on 01.03.2026 a ticket of 28.02.2025 is dropped and one of 02.03.2025 is kept. A
      // ticket created exactly at the cutoff is dropped too.
      if (auto t = parseLocalMinute(row[col]); t && !(cutoff < *t)) continue;
    }
    out.Rows.push_back(row);
    if (ids) out.IDs.push_back(table.IDs[r]);
  }
  return out;
}

orgTbl csvTable(std::string_view csv) {
  // A UTF-8 byte order mark left in place would become part of the first column's title, and
  // hbTablePDF would then not find that title among the wanted ones.
  if (csv.starts_with("\xEF\xBB\xBF")) csv.remove_prefix(3);
  orgTbl out;
  bool header = true;
  for (auto& rec : csvRecords(csv)) {
    // Records with fewer than two fields, such as blank lines, are skipped before the header test,
    // so the header is the first record that has at least two.
    if (rec.size() < 2) continue;
    if (header) {
      out.Cols = std::move(rec);
      header = false;
    } else {
      out.Rows.push_back(std::move(rec));
    }
  }
  return out;
}

// Every part enters its chapter through here. produce is called at once, before hbAdd returns, so
// the callers' lambdas may capture locals, and even an open transaction, by reference. Producers
// signal failure by throwing or by returning an empty string.
void hbAdd(hbChapter& chapter, std::string title, const std::function<std::string()>& produce) {
  std::string bytes;
  try {
    bytes = produce();
  } catch (const std::exception&) {
    return;  // the part is left out; the handbook goes on without it
  }
  if (bytes.empty()) return;
  auto bodies = pdfPageBodies(bytes);
  // Together with the test above this ensures that an added part has at least one page, so the
  // layout can give it a first page.
  if (bodies.empty()) return;
  chapter.Parts.push_back({std::move(title), std::move(bodies)});
}

// Builds the chapters in printing order. Producers that take app instead of a Tx are called while
// no read is open here, so a new part of that kind must be added outside the store.Read blocks.
// Chapters are returned even if all their parts were left out.
std::vector<hbChapter> hbChapters(App& app, std::string_view orgID, const hbTexts& t) {
  Store& store = app.store();
  // Goes under the title of the handbook's own table pages; hbTablePDF appends the number of
  // entries to it.
  const std::string meta = "Kunde: " + t.org + "\nStand: " + t.stand +
                           " · letzter Abgleich mit Microsoft 365: " + t.sync;
  const std::string footer = t.company + " – IT-Dokumentation " + t.org;
  std::vector<hbChapter> out;

  hbChapter c1{"Überblick und Audit-Status",
               "Der Stand der Informationssicherheit auf einen Blick: Deckblatt der "
               "Audit-Unterlagen mit Pflichtdokumenten nach ISO/IEC 27001 und der "
               "Nachweismatrix aller Controls (Status, Zuständigkeit, Nachweise, Beitrag des "
               "IT-Dienstleisters) sowie der aktuelle Kundenbericht mit Tickets, "
               "Sicherheitswert, Geräten und Lizenzen.",
               {}};
  // The parts built from the store take their facts under the lock and are laid out once it
  // is released; facts that cannot be taken leave the part out, as hbAdd does.
  struct IsoFacts {
    isoCoverHead head;
    isoContext ctx;
    std::vector<isoRow> rows;
  };
  // Assigned as the last step of the read below, so it holds either a complete set of facts or
  // nothing. An unknown customer and an exception both leave it empty.
  std::optional<IsoFacts> iso;
  store.Read([&](const Tx& tx) {
    try {
      const Obj* org = tx.Get(orgID);
      if (!org) return;
      IsoFacts f{isoCoverHeadOf(tx, *org), newIsoContext(app, tx, orgID), {}};
      // The matrix works on the context created just before it, so f must exist with its ctx
      // before the rows are filled in.
      f.rows = isoMatrix(tx, *org, f.ctx);  // no quarterly reports listed
      iso = std::move(f);
    } catch (const std::exception&) {
    }
  });
  if (iso) {
    hbAdd(c1, "Audit-Übersicht ISO/IEC 27001 und Nachweismatrix",
          [&] { return isoCoverPDF(iso->head, iso->ctx, iso->rows, t.by); });
  }
  const auto quarters = lastQuarters(1, store.now());
  const std::string quarter = quarters.empty() ? std::string() : quarters.front();
  hbAdd(c1, "Kundenbericht " + quarter, [&] { return orgReportPDF(app, orgID, quarter).bytes; });
  out.push_back(std::move(c1));

  hbChapter c2{"Sicherheitsbewertung und Compliance",
               "Wie sicher ist die IT eingerichtet? Der Sicherheitsnachweis zeigt jede Einstellung "
               "der technischen Sicherheits-Baseline mit Erklärung, Klickpfad und Status (aktiv / "
               "nicht aktiv) samt Bestätigung des IT-Dienstleisters. Die Compliance-Nachweise "
               "bewerten den Stand je Regelwerk: ISO/IEC 27001, NIS2, BSI IT-Grundschutz, "
               "technische und organisatorische Maßnahmen nach DSGVO, DSGVO, CIS Controls und "
               "NIST CSF.",
               {}};
  std::shared_ptr<const SecProofFacts> proof;
  store.Read([&](const Tx& tx) {
    try {
      // The filter accepts whatever it is asked about, so it excludes nothing from the proof.
      proof = secProofFacts(tx, orgID, "", "", [](std::string_view) { return true; });
    } catch (const std::exception&) {
    }
  });
  if (proof) {
    hbAdd(c2, "Sicherheitsnachweis: alle Einstellungen der Sicherheits-Baseline", [&] {
      SecProof p = secProofPDF(*proof, t.by);
      // A reported error is turned into an empty string, which makes hbAdd drop the part. The
      // policy notes in chapter 6 do the same.
      return p.error.empty() ? std::move(p.bytes) : std::string();
    });
  }
  // The order of this list is the order of the parts in the chapter. A key without an entry in
  // frameworkName is printed as it stands.
  for (const char* fw : {"iso27001", "nis2", "grundschutz", "tom", "dsgvo", "cis", "nist"}) {
    const auto& names = frameworkName();
    auto it = names.find(fw);
    const std::string name = it == names.end() ? std::string(fw) : it->second;
    hbAdd(c2, "Compliance-Nachweis " + name,
          [&] { return compliancePDF(app, orgID, fw, t.by).bytes; });
  }
  out.push_back(std::move(c2));

  for (const hbListChapter& lc : hbListChapters()) {
    hbChapter c{lc.Title, lc.Intro, {}};
    // The tables are taken under the lock, their pages made once it is released.
    std::vector<std::optional<orgTbl>> tables(lc.Lists.size());
    // One read per chapter, so the tables of a chapter show the same state of the store, while
    // writers can get in between chapters.
    store.Read([&](const Tx& tx) {
      for (size_t i = 0; i < lc.Lists.size(); ++i) {
        const hbList& list = lc.Lists[i];
        // The try sits inside the loop, so a table that fails costs its own part and not the ones
        // after it.
        try {
          orgTbl table = orgtab::orgTable(app, tx, orgID, list.Key);
          // Condensed before the table leaves the read, so the number of entries in the page
          // header matches what is listed.
          if (list.Key == "tickets") table = hbRecentTickets(table, tx.now());
          if (list.Key == "software") table = hbSoftware(table);
          tables[i] = std::move(table);
        } catch (const std::exception&) {
          // left out, as hbAdd leaves out a part that fails
        }
      }
    });
    for (size_t i = 0; i < lc.Lists.size(); ++i) {
      // No value means the table could not be taken. A table that was taken but has no rows still
      // becomes a part, which says that there are no entries.
      if (!tables[i]) continue;
      const hbList& list = lc.Lists[i];
      const std::string title = kindTitle(list.Key);
      hbAdd(c, title,
            [&] { return hbTablePDF(footer, title, meta, list.Desc, *tables[i], list.Cols); });
    }
    out.push_back(std::move(c));
  }

  hbChapter c6{"Richtlinien und Zusagen des IT-Dienstleisters",
               "Für jedes Sicherheitsthema: was organisatorisch Aufgabe des Kunden ist, woran "
               "sich " +
                   t.company +
                   " verbindlich hält (z. B. Administrator-Kennwörter mit mindestens 20 Zeichen "
                   "im Tresor, persönliche Administratorkonten, Mehrfaktor-Anmeldung) und wie es "
                   "in Microsoft 365 und Intune technisch umgesetzt ist – jeweils mit dem "
                   "aktuellen Nachweis beim Kunden.",
               {}};
  for (const policyNote& n : policyNotes()) {
    hbAdd(c6, n.Title, [&] {
      NotesPDF pdf = policyNotesPDF(app, orgID, n.Key, t.by);
      return pdf.error.empty() ? std::move(pdf.bytes) : std::string();
    });
  }
  out.push_back(std::move(c6));

  hbChapter c7{"Organisatorische Dokumente (Managementsystem)",
               "Alle Richtlinien, Konzepte, Verfahren und Nachweise, die ein Auditor für "
               "ISO/IEC 27001, NIS2, BSI IT-Grundschutz und DSGVO erwartet – vorausgefüllt mit "
               "den Daten von " +
                   t.org +
                   ". Vom Kunden freigegebene Dokumente sind als freigegeben gekennzeichnet; alle "
                   "anderen erscheinen als ENTWURF mit Wasserzeichen und sind von der "
                   "Geschäftsführung zu prüfen und freizugeben. Der Leitfaden am Anfang erklärt "
                   "Zweck, Mindestinhalte, Freigabe und Überprüfung jedes Dokuments.",
               {}};
  // One read per document, so that no writer waits for all of them; a released document's
  // text is laid out once the lock is released.
  std::optional<DocHintFacts> hints;
  std::optional<DocFacts> draftFacts;
  store.Read([&](const Tx& tx) {
    // Two separate try blocks, so that failing hints do not also cost the drafts, or the other way
    // round.
    try {
      hints = docHintFacts(tx, orgID, "");
    } catch (const std::exception&) {
    }
    try {
      draftFacts = docFacts(tx, orgID);
    } catch (const std::exception&) {
    }
  });
  if (hints) {
    hbAdd(c7, "Leitfaden zu allen Audit-Dokumenten", [&] { return docHintsPDF(*hints).bytes; });
  }
  // Documents without a template have no text to print and are skipped here; they still appear in
  // the overview table of chapter 8. For the others a status of "ok" leads to the released text
  // and any other status to a draft.
  for (const AuditDoc& doc : auditDocs()) {
    if (doc.Template.empty()) continue;
    std::optional<std::string> released;
    bool ok = false;
    bool draft = false;
    store.Read([&](const Tx& tx) {
      const auto st = auditDocStatus(tx, orgID, doc);
      ok = jsonText(st, "status") == "ok";
      if (!ok) {
        draft = true;
        return;
      }
      try {
        released = fillTemplate(tx, doc.Template, orgID);
        if (!released) return;
        // The upload date is optional in the sentence: with one it reads "wurde am 01.03.2026 im
        // Kundenportal abgelegt", and without a readable one the date is left out.
        const auto uploaded = parseRFC3339(jsonText(st, "uploaded"));
        *released += fmt::format(
            "\n\n## Freigabestatus\n\n> Hinweis: Die freigegebene bzw. unterschriebene "
            "Fassung („{}“) wurde{} im Kundenportal abgelegt und ist im Audit-Paket "
            "enthalten. Diese Seiten zeigen den Inhalt des Dokuments mit den aktuellen "
            "Daten.\n",
            jsonText(st, "fileName"), uploaded ? " am " + localDateDE(*uploaded) : "");
      } catch (const std::exception&) {
        // The reset is needed because the template may already have been filled when a later step
        // throws; the text would otherwise be printed without its release note.
        released.reset();  // left out, as hbAdd leaves out a part that fails
      }
    });
    // The draft is laid out from the facts taken once before the loop; only the status comes from
    // this document's own read. If those facts could not be taken, the drafts are left out.
    if (draft && draftFacts) {
      hbAdd(c7, doc.Title + " (Entwurf)", [&] { return docDraftPDF(*draftFacts, doc, ""); });
    }
    // Ends the round for drafts, and also for a released document whose template gave no text.
    if (!ok || !released) continue;
    hbAdd(c7, doc.Title + " (freigegeben)", [&] {
      const std::string title = docTitleFromMD(*released, doc.Title);
      return markdownToPDF(*released, title, t.company + " – " + title, {});
    });
  }
  out.push_back(std::move(c7));

  hbChapter c8{"Anhang",
               "Durchgeführte Überprüfungen der Zugriffsrechte durch den Kunden (ISO/IEC 27001 "
               "A.5.18) und die Übersicht aller weiteren Nachweise, die als Dateien im "
               "Audit-Paket liegen (z. B. Zertifikate und Verträge der Dienstleister).",
               {}};
  // Unlike the other chapters, this one lays out its pages inside the read, because its producers
  // use the org record and tx directly. Nothing added here may open a transaction of its own.
  store.Read([&](const Tx& tx) {
    if (const Obj* org = tx.Get(orgID)) {
      auto it = org->P.find("accessReviews");
      if (it != org->P.end() && it->second.is_array()) {
        const auto& list = it->second;
        // Runs from the last review to the first. k is tested before it is decremented, so with
        // three entries it takes 2, 1 and 0, and an empty list is not entered despite the unsigned
        // type.
        for (size_t k = list.size(); k-- > 0;) {
          const auto& rec = list[k];
          if (!rec.is_object()) continue;
          const auto at = parseRFC3339(jsonText(rec, "at"));
          const std::string title =
              "Zugriffsrechte-Prüfung vom " + (at ? localDateDE(*at) : std::string());
          hbAdd(c8, title, [&] {
            return hbTablePDF(footer, title, meta + "\nGeprüft von: " + jsonText(rec, "by"),
                              "Bestätigung des Kunden je Benutzer, ob der Zugriff bestehen "
                              "bleibt oder geändert wird (ISO 27001 A.5.18).",
                              csvTable(reviewCSV(rec)),
                              {"Benutzer", "Anmeldename", "Aktiv", "Letzte Anmeldung",
                               "Entscheidung", "Bemerkung"});
          });
        }
      }
    }
    // Stands outside the test for the customer record and lists each audit document, with or
    // without a template.
    hbAdd(c8, "Übersicht aller Nachweise und Dateien", [&] {
      orgTbl ev;
      ev.Cols = {"Nachweis", "Zuständig", "Status", "Datei / Quelle"};
      for (const AuditDoc& doc : auditDocs()) {
        const auto st = auditDocStatus(tx, orgID, doc);
        const std::string status = jsonText(st, "status");
        std::string resp = doc.Resp == "msp"        ? "IT-Dienstleister"
                           : doc.Resp == "customer" ? "Kunde"
                           : doc.Resp == "shared"   ? "gemeinsam"
                                                    : "";
        std::string state, source;
        // The status is looked at before the template. An expired document with a template is
        // therefore listed as "abgelaufen" with its file name, although chapter 7 prints it as a
        // draft.
        if (status == "ok") {
          state = "vorhanden";
          source = jsonText(st, "fileName");
        } else if (status == "auto") {
          state = "automatisch";
          source = doc.Auto;
        } else if (status == "expired") {
          state = "abgelaufen";
          source = jsonText(st, "fileName");
        } else if (!doc.Template.empty()) {
          // Refers to the chapter by its number, which is its position in out: two chapters, the
          // three from hbListChapters, then the sixth and seventh. Adding, removing or moving a
          // chapter before it means changing this text and the chapter 7 code together.
          state = "Entwurf in Kapitel 7";
          source = doc.Template;
        } else {
          state = "fehlt";
          source = "–";
        }
        ev.Rows.push_back({doc.Title, std::move(resp), std::move(state), std::move(source)});
      }
      // No wanted columns are passed, so all four are printed. Of the five states, "fehlt" is the
      // one hbStatusColor knows, so missing documents stand out in red.
      return hbTablePDF(footer, "Übersicht aller Nachweise und Dateien", meta,
                        "Stand jedes Audit-Dokuments: vorhanden (freigegebene Datei im "
                        "Audit-Paket), automatisch erzeugt, als Entwurf in diesem Handbuch "
                        "enthalten oder fehlend.",
                        ev, {});
    });
  });
  out.push_back(std::move(c8));
  return out;
}

}  // namespace pelkar
