// The sample documents checked by outside readers: qpdf's structure check, poppler's text
// extraction and rasteriser, unzip, xmllint and pandoc; and the check that a missing
// reader fails these tests instead of passing them unread.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "render/render_support.h"
#include "support/temp_dir.h"

namespace pelkar::testing {
namespace {

class SampleFiles : public ::testing::Test {
 protected:
  // PELKAR_RENDER_SAMPLES keeps the files in that folder for a look with other viewers.
  void SetUp() override {
    if (const char* keep = std::getenv("PELKAR_RENDER_SAMPLES")) {
      dir_ = keep;
      std::filesystem::create_directories(dir_);
    } else {
      dir_ = tmp_.path();
    }
    writeSamples(dir_);
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  std::string pageText(const std::string& pdf, int page, const std::string& options = "") {
    auto r = runTool(
        fmt::format("pdftotext -enc UTF-8 -f {0} -l {0} {1} {2} -", page, options, shq(file(pdf))));
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }

  int pageCount(const std::string& pdf) {
    auto r = runTool("pdfinfo " + shq(file(pdf)));
    size_t at = r.out.find("Pages:");
    return at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 6));
  }

  TempDir tmp_;
  std::string dir_;
};

TEST_F(SampleFiles, QpdfFindsNoFault) {
  REQUIRE_TOOL("qpdf");
  for (const char* name : {"einseitig.pdf", "tabelle.pdf", "wasserzeichen.pdf", "markdown.pdf"}) {
    auto r = runTool("qpdf --check " + shq(file(name)));
    EXPECT_EQ(r.status, 0) << name << "\n" << r.out;
    EXPECT_NE(r.out.find("No syntax or stream encoding errors found"), std::string::npos)
        << name << "\n"
        << r.out;
  }
}

TEST_F(SampleFiles, PageCountAndFootOfTheTablePages) {
  REQUIRE_TOOL("pdfinfo");
  EXPECT_EQ(pageCount("tabelle.pdf"), 12);
  std::string page3 = pageText("tabelle.pdf", 3);
  EXPECT_NE(page3.find("Seite 3 von 12"), std::string::npos) << page3;
  // The header row repeats at the top of every later page.
  EXPECT_NE(page3.find("Tätigkeit"), std::string::npos);
  EXPECT_NE(pageText("tabelle.pdf", 12).find("Seite 12 von 12"), std::string::npos);
}

TEST_F(SampleFiles, RunningHeadOnlyFromThePageTwoOn) {
  REQUIRE_TOOL("pdftotext");
  const std::string top = "-x 0 -y 0 -W 596 -H 40";  // the strip above the text area
  std::string head1 = pageText("tabelle.pdf", 1, top);
  std::string head2 = pageText("tabelle.pdf", 2, top);
  EXPECT_EQ(head1.find("Müller"), std::string::npos) << head1;
  EXPECT_NE(head2.find(kSampleFooter), std::string::npos) << head2;
}

TEST_F(SampleFiles, GermanCharactersSurviveTheCodePage) {
  REQUIRE_TOOL("pdftotext");
  std::string text = pageText("einseitig.pdf", 1);
  for (const char* s : {"Größe der Sicherung: 1.250 € Speicherkosten im Jahr – geprüft", "Straße 5",
                        kSampleFooter, "Jörg Weiß"}) {
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  }
  // The document title as viewers show it.
  EXPECT_NE(runTool("pdfinfo " + shq(file("einseitig.pdf")))
                .out.find("Title:           Prüfbericht Datensicherung – Kosten in €\n"),
            std::string::npos);
  std::string md = pageText("markdown.pdf", 1);
  EXPECT_NE(md.find("liegen bei 1.250 € im Jahr –"), std::string::npos) << md;
}

TEST_F(SampleFiles, WatermarkOnEveryPage) {
  REQUIRE_TOOL("pdfinfo");
  ASSERT_EQ(pageCount("wasserzeichen.pdf"), 3);
  for (int page = 1; page <= 3; ++page) {
    // poppler splits the rotated word into lines of its own; the letters are all there.
    std::string text = pageText("wasserzeichen.pdf", page, "-raw");
    std::erase_if(text, [](char c) { return c == '\n' || c == ' '; });
    EXPECT_NE(text.find("ENTWURF"), std::string::npos) << page;
  }
}

TEST_F(SampleFiles, PagesRasterise) {
  REQUIRE_TOOL("pdftoppm");
  for (const char* name : {"wasserzeichen.pdf", "markdown.pdf"}) {
    auto r = runTool(fmt::format("pdftoppm -r 60 -png {} {}", shq(file(name)),
                                 shq(file(std::string(name) + "-seite"))));
    EXPECT_EQ(r.status, 0) << name << "\n" << r.out;
    EXPECT_EQ(r.out, "") << name;  // poppler reports every syntax problem it meets
  }
}

TEST_F(SampleFiles, DocxPartsInOrderAndWellFormed) {
  REQUIRE_TOOL("unzip");
  REQUIRE_TOOL("xmllint");
  const std::string docx = shq(file("markdown.docx"));
  auto test = runTool("unzip -t " + docx);
  EXPECT_EQ(test.status, 0) << test.out;
  EXPECT_NE(test.out.find("No errors detected"), std::string::npos) << test.out;

  const std::vector<std::string> parts{
      "[Content_Types].xml", "_rels/.rels",       "word/_rels/document.xml.rels",
      "docProps/core.xml",   "word/document.xml", "word/styles.xml",
      "word/numbering.xml",  "word/footer1.xml",  "word/header1.xml"};
  EXPECT_EQ(runTool("unzip -Z1 " + docx).out, fmt::format("{}\n", fmt::join(parts, "\n")));
  for (const auto& part : parts) {
    // unzip takes the name as a wildcard pattern; "[" must be escaped.
    std::string pattern = part[0] == '[' ? "\\" + part : part;
    auto lint = runTool(fmt::format("unzip -p {} {} | xmllint --noout -", docx, shq(pattern)));
    EXPECT_EQ(lint.status, 0) << part << "\n" << lint.out;
    EXPECT_EQ(lint.out, "") << part;
  }
  std::string body = runTool("unzip -p " + docx + " word/document.xml").out;
  EXPECT_NE(body.find("Virenschutz &amp; Updates"), std::string::npos);
  EXPECT_NE(body.find("Müller &amp; Söhne GmbH"), std::string::npos);
}

TEST_F(SampleFiles, PandocReadsHeadingsAndTable) {
  REQUIRE_TOOL("pandoc");
  auto r = runTool("pandoc -f docx -t html5 -s " + shq(file("markdown.docx")));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string& html = r.out;
  EXPECT_NE(html.find("<title>Informationssicherheitsleitlinie</title>"), std::string::npos)
      << html;
  EXPECT_NE(html.find(">1. Zweck und Geltungsbereich</h1>"), std::string::npos) << html;
  EXPECT_NE(html.find(">1.1 Verantwortlichkeiten</h2>"), std::string::npos) << html;
  EXPECT_NE(html.find("<th><strong>Maßnahme</strong></th>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td>Virenschutz &amp; Updates</td>"), std::string::npos) << html;
  EXPECT_NE(html.find("Mehrfaktor-Anmeldung für alle Konten"), std::string::npos) << html;
}

TEST(ToolCheck, EveryToolsPackageIsInstalledByTheProject) {
  const auto listed = listedPackages();
  ASSERT_FALSE(listed.empty()) << "deps/debian.txt nicht gefunden";
  for (const auto& tool : knownTools()) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), toolPackage(tool)), listed.end())
        << tool << ": " << toolPackage(tool);
  }
}

// A missing tool whose package the project installs must fail the test, never skip it; the
// checkout and the search path are swapped for small ones to stage each case.
TEST(ToolCheck, AMissingToolFailsUnlessItsPackageIsNotListed) {
  struct Case {
    bool noTools;        // PATH names an empty folder while checking
    const char* listed;  // deps/debian.txt
    const char* tool;
    ToolVerdict verdict;
    const char* message;  // a part of the message, "" when none is expected
  } cases[] = {
      {false, "qpdf\n", "qpdf", ToolVerdict::present, ""},
      {true, "qpdf\npoppler-utils # PDF tools\n", "pdftotext", ToolVerdict::fail, "poppler-utils"},
      {true, "qpdf\n", "pdftotext", ToolVerdict::skip, "poppler-utils"},
      {false, "sh\n", "sh", ToolVerdict::fail, "kein Debian-Paket"},
  };
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char* source = std::getenv("PELKAR_SOURCE");
  const std::string savedSource = source ? source : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    TempDir dir;
    std::filesystem::create_directories(dir.file("deps"));
    writeBytes(dir.file("deps/debian.txt"), c.listed);
    setenv("PELKAR_SOURCE", dir.path().c_str(), 1);
    std::filesystem::create_directories(dir.file("bin"));
    setenv("PATH", c.noTools ? dir.file("bin").c_str() : savedPath.c_str(), 1);
    std::string message;
    ToolVerdict verdict = checkTool(c.tool, message);
    setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(verdict, c.verdict) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
  if (source) {
    setenv("PELKAR_SOURCE", savedSource.c_str(), 1);
  } else {
    unsetenv("PELKAR_SOURCE");
  }
}

}  // namespace
}  // namespace pelkar::testing
