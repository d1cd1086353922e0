/*
 * Finds out whether outside tools can be run, cuts content streams out of finished PDFs and builds
 * the sample documents that the render tests read. The tool half meets in checkTool, which maps a
 * tool to its package, probes the search path and consults the project's package list only when
 * the tool is absent. The PDF samples are drawn on a pdfDoc or converted from one Markdown text,
 * all with the same footer, and writeSamples puts them on disk next to the DOCX made from that
 * text.
 */
#include "render/render_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "base/text.h"
#include "render/docx.h"
#include "render/markdown_pdf.h"
#include "render/pdf.h"

namespace pelkar::testing {

// A const pointer at namespace scope would be local to this file; the extern declaration in the
// included header is what lets the tests link to it.
const char* const kSampleFooter = "Müller & Söhne GmbH – Prüfbericht Straße 5 – 1.250 €";

bool haveTool(const std::string& name) {
  // The shell's own lookup decides by its exit status, so the answer follows the PATH in force at
  // the time of the call. The path it prints is thrown away.
  return runTool("command -v " + shq(name) + " >/dev/null").status == 0;
}

namespace {

// Tool -> Debian package, for every tool a test runs.
const std::map<std::string, std::string>& toolPackages() {
  // Built on the first call and kept until the program ends, so the reference handed out stays
  // valid. Each package named here must also stand in deps/debian.txt; the ToolCheck test compares
  // the two.
  static const std::map<std::string, std::string> kPackages = {
      {"pandoc", "pandoc"},
      {"pdfinfo", "poppler-utils"},
      {"pdftoppm", "poppler-utils"},
      {"pdftotext", "poppler-utils"},
      {"qpdf", "qpdf"},
      {"rsvg-convert", "librsvg2-bin"},
      {"unzip", "unzip"},
      {"xmllint", "libxml2-utils"},
      {"zbarimg", "zbar-tools"},
  };
  return kPackages;
}

}  // namespace

std::string toolPackage(const std::string& tool) {
  auto it = toolPackages().find(tool);
  return it == toolPackages().end() ? std::string() : it->second;
}

// The names come out sorted, because the table is a std::map.
std::vector<std::string> knownTools() {
  std::vector<std::string> tools;
  for (const auto& [tool, package] : toolPackages()) tools.push_back(tool);
  return tools;
}

std::vector<std::string> listedPackages() {
  // The same reading as scripts/install-deps: "#" starts a comment, blanks are trimmed.
  const char* source = std::getenv("PELKAR_SOURCE");
  // A set and non-empty PELKAR_SOURCE takes the place of the directory compiled in, which lets a
  // test supply its own list. A file that cannot be opened gives an empty list, not an error.
  std::ifstream list(std::string(source && *source ? source : PELKAR_SOURCE_DIR) +
                     "/deps/debian.txt");
  std::vector<std::string> packages;
  for (std::string line; std::getline(list, line);) {
    // Without a "#", find returns npos and substr keeps the whole line. "poppler-utils # PDF
    // tools" becomes "poppler-utils", and a line holding only a comment becomes empty and is
    // dropped. name is just a view, so the string is copied into packages before the next getline
    // overwrites line.
    std::string_view name = trimSpace(std::string_view(line).substr(0, line.find('#')));
    if (!name.empty()) packages.emplace_back(name);
  }
  return packages;
}

// The order of the checks decides the verdict: the table comes first, then the installed tool,
// then the package list. message is written for fail and skip and left as it was for present.
ToolVerdict checkTool(const std::string& tool, std::string& message) {
  const std::string package = toolPackage(tool);
  if (package.empty()) {
    // Also when the tool happens to be installed here: the next machine may not have it.
    message = "für " + tool +
              " ist kein Debian-Paket eingetragen (toolPackages in "
              "tests/render/render_support.cpp und deps/debian.txt ergänzen)";
    return ToolVerdict::fail;
  }
  if (haveTool(tool)) return ToolVerdict::present;
  const auto listed = listedPackages();
  if (std::find(listed.begin(), listed.end(), package) == listed.end()) {
    message = tool + " fehlt; das Paket " + package + " steht nicht in deps/debian.txt";
    return ToolVerdict::skip;
  }
  message = tool + " fehlt, obwohl deps/debian.txt das Paket " + package +
            " nennt: scripts/install-deps hat es nicht installiert";
  return ToolVerdict::fail;
}

std::string shq(const std::string& arg) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote is added and the quoting is opened again: a'b becomes 'a'\''b'. An empty argument gives
  // '', which the shell still passes on as an argument.
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
  // This one check covers a failed open too, since a stream that did not open has its fail bit set
  // and ignores the output.
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> pdfContents(const std::string& pdf) {
  std::vector<std::string> out;
  const std::string key = "<< /Length ";
  // Only streams whose dictionary starts with /Length in exactly this spelling are found.
  for (size_t at = pdf.find(key); at != std::string::npos; at = pdf.find(key, at + 1)) {
    size_t num = at + key.size();
    size_t end = pdf.find(" >>\nstream\n", num);
    if (end == std::string::npos) break;
    // In "<< /Length 44 >>", num stands on the first 4 and end on the blank before ">>", which
    // leaves "44". stoul throws when no number stands there.
    size_t len = std::stoul(pdf.substr(num, end - num));
    // 11 is the length of the " >>\nstream\n" just matched. The stream is cut by its stated
    // length, so an "endstream" inside the content would not end it early.
    out.push_back(pdf.substr(end + 11, len));
  }
  return out;
}

std::string drawingOf(const std::string& content) {
  // The last marker counts, so an earlier one within the drawing stays part of it. Content without
  // a marker is returned whole.
  size_t frame = content.rfind("%FRAME\n");
  return frame == std::string::npos ? content : content.substr(0, frame);
}

std::string sampleOnePage() {
  pdfDoc d{kSampleFooter};
  d.newPage();
  pdfHeader(d, "Prüfbericht Datensicherung",
            "Kunde: Müller & Söhne GmbH\nStand: 05.03.2026 · erstellt von Jörg Weiß");
  d.heading("Ergebnis", 14);
  d.para("Größe der Sicherung: 1.250 € Speicherkosten im Jahr – geprüft am Standort Straße 5.", 9.5,
         false, pdfBlack);
  d.para("Alle Prüfungen wurden ohne Befund abgeschlossen (Stichprobe: 12 von 12 Dateien).", 9.5,
         false, pdfBlack);
  // A test looks for this exact title in pdfinfo's output; "€" and "–" are not in Latin-1.
  return d.bytes("Prüfbericht Datensicherung – Kosten in €");
}

std::string sampleTablePages() {
  pdfDoc d{kSampleFooter};
  d.newPage();
  pdfHeader(d, "Leistungsnachweis März 2026", "Kunde: Müller & Söhne GmbH");
  std::vector<pdfCol> cols{{"Datum", 12}, {"Techniker", 16}, {"Tätigkeit", 52}, {"Stunden", 10}};
  std::vector<std::vector<pdfCell>> rows;
  // The tests expect 12 pages from these 470 rows, so the row count, the font size and the length
  // of the cell texts cannot be changed without checking that number.
  for (int i = 0; i < 470; ++i) {
    pdfColor c = i % 7 == 0 ? pdfRed : pdfColor{};
    // The day runs from 01 to 28 and starts over: i = 27 gives 28, i = 28 gives 01.
    rows.push_back({{fmt::format("{:02d}.03.2026", i % 28 + 1)},
                    {i % 2 ? "Jörg Weiß" : "Anna Schäfer"},
                    {fmt::format("Wartung Arbeitsplatz {} – Updates geprüft", i + 1), c},
                    {fmt::format("{},5", i % 4), {}, true}});
  }
  d.table(cols, rows, 8.5);
  return d.bytes("Leistungsnachweis März 2026");
}

std::string sampleWatermark() {
  pdfDoc d{kSampleFooter};
  d.newPage();
  // Set after the first page was begun, yet the watermark test expects the word on page 1 as well.
  d.setWatermark("ENTWURF");
  pdfHeader(d, "Richtlinie zur Datensicherung", "Kunde: Müller & Söhne GmbH\nVersion: 0.9");
  d.box("Achtung", "Dieses Dokument ist noch nicht freigegeben.", 9, pdfAmberLight, pdfAmberBar,
        pdfBlack);
  // Nine sections of four paragraphs fill the three pages that the watermark test counts.
  for (int section = 1; section <= 9; ++section) {
    d.heading(fmt::format("{}. Abschnitt über Größe und Maß", section), 12.5);
    for (int p = 0; p < 4; ++p) {
      d.para(
          "Die Sicherung läuft täglich um 22:00 Uhr; das Ergebnis prüft der Dienstleister "
          "wöchentlich und meldet Abweichungen sofort an die Geschäftsführung. ",
          9.5, false, pdfBlack);
    }
    // The text goes to a given position, and the next line moves d.y down by hand; without that
    // step the bullets would start at the old height. y shrinks towards the foot of the page.
    d.text(40, d.y - 14, 9.5, false, pdfBlack, "[x] geprüft   [ ] offen");
    d.y -= 18;
    pdfBullets(d, {"Vollsicherung am Sonntag", "Inkrementell werktags"}, 9.5);
  }
  d.signature({"Ort, Datum", "Geschäftsführung", "Informationssicherheit"});
  return d.bytes("Richtlinie zur Datensicherung");
}

std::string sampleMarkdownSource() {
  // The heading starts right behind the opening bracket, so the text has no blank first line. The
  // tool tests search the results for phrases from this text, such as "Virenschutz & Updates",
  // whose "&" must arrive escaped in the DOCX.
  return R"(# Informationssicherheitsleitlinie
**Organisation:** Müller & Söhne GmbH · **Stichtag:** 05.03.2026 · **geprüft durch:** ______ · **Version:** 1.0

> Hinweis zu diesem Dokument: Die Vorlage wird vor der Freigabe von der Geschäftsführung geprüft und danach jährlich überarbeitet.

## 1. Zweck und Geltungsbereich

Diese Leitlinie gilt für alle Standorte und Beschäftigten. Die Kosten der Maßnahmen liegen bei 1.250 € im Jahr – ohne Hardware.

**Ziel:** Vertraulichkeit, Integrität und Verfügbarkeit der Informationen werden so geschützt, dass der Geschäftsbetrieb auch bei einem Ausfall der zentralen Systeme weiterlaufen kann.

### 1.1 Verantwortlichkeiten

- Die Geschäftsführung trägt die Gesamtverantwortung.
- Der Informationssicherheitsbeauftragte berichtet quartalsweise
  an die Geschäftsführung.
- [ ] Schulung aller Beschäftigten geplant
- [x] Notfallhandbuch erstellt

#### Maßnahmen

1. Datensicherung täglich prüfen
2) Mehrfaktor-Anmeldung für alle Konten
3. Updates innerhalb von 14 Tagen einspielen

> Achtung: Passwörter werden niemals per E-Mail versandt.

| Maßnahme | Verantwortlich | Status |
|---|:---:|---|
| Datensicherung prüfen | IT-Dienstleister | ☑ erledigt |
| **Mehrfaktor-Anmeldung** | Geschäftsführung | ☐ offen |
| Virenschutz & Updates | IT-Dienstleister | ☑ erledigt |

---

Ort, Datum: ______________________  Unterschrift Geschäftsführung: ______________________
)";
}

std::string sampleMarkdownPDF() {
  return markdownToPDF(sampleMarkdownSource(), "Informationssicherheitsleitlinie", kSampleFooter,
                       {});
}

std::string sampleMarkdownDocx() {
  return markdownToDocx(sampleMarkdownSource(), "Informationssicherheitsleitlinie",
                        "Müller & Söhne GmbH");
}

// dir has to exist already: writeBytes creates files but no folders and throws otherwise. Files of
// the same name are overwritten.
void writeSamples(const std::string& dir) {
  writeBytes(dir + "/einseitig.pdf", sampleOnePage());
  writeBytes(dir + "/tabelle.pdf", sampleTablePages());
  writeBytes(dir + "/wasserzeichen.pdf", sampleWatermark());
  writeBytes(dir + "/markdown.pdf", sampleMarkdownPDF());
  writeBytes(dir + "/markdown.docx", sampleMarkdownDocx());
}

}  // namespace pelkar::testing
