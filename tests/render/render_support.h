#pragma once
// Helpers of the render tests: running the outside tools that check our files, taking a
// finished PDF apart the way the document assembly does, and the sample documents.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_tool.h"

namespace pelkar::testing {

bool haveTool(const std::string& name);

// The Debian package that brings each outside tool the tests run ("pdftotext" ->
// "poppler-utils"); "" for a tool nobody has entered yet.
std::string toolPackage(const std::string& tool);
// Every tool toolPackage knows.
std::vector<std::string> knownTools();
// The packages deps/debian.txt lists, read from the checkout the tests were built from.
std::vector<std::string> listedPackages();

// What REQUIRE_TOOL does about a tool: fail for a tool without an entered package (so
// that every tool a test runs is accounted for); go on when it is installed; fail when
// deps/debian.txt lists its package, since then an install step is broken; skip only for
// a package the project does not list. `message` names the tool and the package.
enum class ToolVerdict { present, fail, skip };
ToolVerdict checkTool(const std::string& tool, std::string& message);

// Single quotes for the shell.
std::string shq(const std::string& arg);

void writeBytes(const std::string& path, const std::string& bytes);

// The content streams of a finished PDF in page order, cut out by their "/Length ".
std::vector<std::string> pdfContents(const std::string& pdf);
// A page's own drawing: its content before the last "%FRAME\n".
std::string drawingOf(const std::string& content);

// The sample documents the tool tests check (and a developer can look at).
std::string sampleOnePage();
std::string sampleTablePages();  // 12 pages, repeated header rows
std::string sampleWatermark();   // three pages under "ENTWURF"
std::string sampleMarkdownSource();
std::string sampleMarkdownPDF();
std::string sampleMarkdownDocx();
// The footer all PDF samples carry; its umlauts, "ß", "€" and "–" must survive.
extern const char* const kSampleFooter;

// Writes the samples into `dir` as einseitig.pdf, tabelle.pdf, wasserzeichen.pdf,
// markdown.pdf and markdown.docx.
void writeSamples(const std::string& dir);

}  // namespace pelkar::testing

// Stops the test when an outside tool is missing: as a failure for every tool the project
// installs (see checkTool), so that a broken install step cannot pass unnoticed.
#define REQUIRE_TOOL(name)                                      \
  do {                                                          \
    std::string toolMessage_;                                   \
    switch (::pelkar::testing::checkTool(name, toolMessage_)) { \
      case ::pelkar::testing::ToolVerdict::present:             \
        break;                                                  \
      case ::pelkar::testing::ToolVerdict::fail:                \
        GTEST_FAIL() << toolMessage_;                           \
      case ::pelkar::testing::ToolVerdict::skip:                \
        GTEST_SKIP() << toolMessage_;                           \
    }                                                           \
  } while (0)
