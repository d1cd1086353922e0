#pragma once
// Helpers of the render tests: running the outside tools that check our files, taking a
// finished PDF apart the way the document assembly does, and the sample documents.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelkar::testing {

struct ToolResult {
  int status = -1;  // the command's exit code
  std::string out;  // standard output, and standard error unless left out
};

// Runs a shell command line.
ToolResult runTool(const std::string& command, bool withStderr = true);
bool haveTool(const std::string& name);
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

// Skips the test when an outside tool is not installed (deps/debian.txt lists them all).
#define REQUIRE_TOOL(name)                                                    \
  do {                                                                        \
    if (!::pelkar::testing::haveTool(name)) GTEST_SKIP() << name << " fehlt"; \
  } while (0)
