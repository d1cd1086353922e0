/*
 * Checks the WordprocessingML that the Markdown converter writes. Most tests convert a short
 * Markdown text, unpack the resulting archive with libzip into a map from part name to XML, and
 * search that XML for exact fragments or count them. The fragments fix element order and
 * attributes literally, so a harmless change in how the XML is written also fails here. Layout
 * widths are in twentieths of a point.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <zip.h>

#include "count.h"
#include "render/docx.h"

namespace pelkar {
namespace {

// The parts of a .docx by name, read back with libzip.
std::map<std::string, std::string> unpack(const std::string& docx) {
  std::map<std::string, std::string> parts;
  zip_error_t err;
  zip_error_init(&err);
  // The 0 means that libzip neither copies nor frees the buffer, so docx must stay alive until the
  // archive is closed.
  zip_source_t* src = zip_source_buffer_create(docx.data(), docx.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  zip_error_fini(&err);
  if (!za) {
    ADD_FAILURE() << "kein ZIP-Archiv";
    // An opened archive owns its source and frees it on closing; only after a failed open does the
    // source still belong to this function.
    if (src) zip_source_free(src);
    // With an empty map, looking up a part by name gives an empty string, so the searches in the
    // tests fail instead of crashing.
    return parts;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, zip_uint64_t(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, zip_uint64_t(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    parts[st.name] = data;
  }
  zip_close(za);
  return parts;
}

std::string body(const std::string& markdown) {
  // The map is a temporary, but the return by value copies the part out before it is destroyed.
  return unpack(markdownToDocx(markdown, "Titel", "Firma"))["word/document.xml"];
}

using testing::count;

TEST(Docx, RunsCarryBoldAndEscapedText) {
  EXPECT_EQ(docxRuns("a **b & c**", false),
            "<w:r><w:t xml:space=\"preserve\">a </w:t></w:r>"
            "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">b &amp; c</w:t></w:r>");
  // With true as the second argument all text is bold, and the backticks of code are dropped.
  EXPECT_EQ(docxRuns("`x`", true),
            "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">x</w:t></w:r>");
}

TEST(Docx, NumberedListsRestartEachWithAnInstanceOfTheirOwn) {
  auto plain = unpack(markdownToDocx("- a\n- b", "T", "F"));
  const std::string& numbering = plain["word/numbering.xml"];
  // The closing tag in the expected text shows that instance 1, the bullets, is the last one when
  // the document has no numbered list.
  EXPECT_NE(numbering.find("<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
                           "</w:numbering>"),
            std::string::npos);
  EXPECT_EQ(count(plain["word/document.xml"], "<w:numId w:val=\"1\"/>"), 2u);

  // Two numbered lists parted by a paragraph, then bullets. The lists take instances 2 and 3, each
  // restarting at 1; if they shared one, "c" would be numbered 3. The bullets reuse instance 1, so
  // there is no instance 4.
  auto two = unpack(markdownToDocx("1. a\n2. b\n\nText\n\n1. c\n\n- d", "T", "F"));
  for (int id : {2, 3}) {
    EXPECT_NE(two["word/numbering.xml"].find(
                  "<w:num w:numId=\"" + std::to_string(id) +
                  "\"><w:abstractNumId w:val=\"1\"/><w:lvlOverride w:ilvl=\"0\">"
                  "<w:startOverride w:val=\"1\"/></w:lvlOverride></w:num>"),
              std::string::npos)
        << id;
  }
  EXPECT_EQ(two["word/numbering.xml"].find("w:numId=\"4\""), std::string::npos);
  const std::string& doc = two["word/document.xml"];
  EXPECT_EQ(count(doc, "<w:numId w:val=\"2\"/>"), 2u);
  EXPECT_EQ(count(doc, "<w:numId w:val=\"3\"/>"), 1u);
  EXPECT_EQ(count(doc, "<w:numId w:val=\"1\"/>"), 1u);
}

TEST(Docx, Tables) {
  std::string doc = body("| A | B | C |\n|---|---|---|\n| 1 |\n| 2 | x | y |\n| 3 | | |");
  // The text width of 9638 split into three columns gives 3212, rounded down. One header and three
  // data rows make 12 cells, although the row "| 1 |" has only one.
  EXPECT_EQ(count(doc, "<w:gridCol w:w=\"3212\"/>"), 3u);
  EXPECT_EQ(count(doc, "<w:tcW w:w=\"3212\" w:type=\"dxa\"/>"), 12u);  // short rows filled
  EXPECT_EQ(count(doc, "<w:trPr><w:tblHeader/></w:trPr>"), 1u);
  EXPECT_EQ(count(doc, "w:fill=\"2E6DB5\""), 3u);
  EXPECT_EQ(count(doc, "w:fill=\"F4F7FB\""), 3u);  // the second data row only
  EXPECT_NE(doc.find("<w:rPr><w:b/><w:color w:val=\"FFFFFF\"/></w:rPr>"
                     "<w:t xml:space=\"preserve\">A</w:t>"),
            std::string::npos);
  // An empty paragraph follows the table.
  EXPECT_NE(doc.find("</w:tbl><w:p></w:p>"), std::string::npos);
  // A table of separator lines only writes nothing.
  EXPECT_EQ(body("|---|---|").find("<w:tbl>"), std::string::npos);
}

TEST(Docx, QuotesAndSignatures) {
  // The words before the first colon become a bold heading, followed by a line break and the rest.
  EXPECT_NE(body("> Achtung: Passwort & PIN")
                .find("<w:p><w:pPr><w:pStyle w:val=\"Hinweis\"/></w:pPr>"
                      "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Achtung</w:t></w:r>"
                      "<w:r><w:br/></w:r>"
                      "<w:r><w:t xml:space=\"preserve\">Passwort &amp; PIN</w:t></w:r></w:p>"),
            std::string::npos);
  // A quote that brings its own bold text is not split at the colon, so there is no line break.
  std::string marked = body("> **Wichtig** ist: dies");
  EXPECT_EQ(marked.find("<w:br/>"), std::string::npos);
  EXPECT_EQ(count(marked, "<w:pStyle w:val=\"Hinweis\"/>"), 1u);

  const std::string line(10, '_');
  // A label followed by a line of underscores is a signature field. Four in one paragraph share a
  // table row, each 9638 / 4 = 2409 wide, while a single one takes the full width.
  std::string four = body("A: " + line + " B: " + line + " C: " + line + " D: " + line);
  EXPECT_EQ(count(four, "<w:tcW w:w=\"2409\" w:type=\"dxa\"/>"), 4u);
  EXPECT_NE(four.find("<w:body><w:p></w:p><w:p></w:p><w:tbl>"), std::string::npos);
  EXPECT_NE(four.find("</w:tr></w:tbl><w:p></w:p><w:sectPr>"), std::string::npos);
  EXPECT_EQ(count(body("Datum: " + line), "<w:tcW w:w=\"9638\" w:type=\"dxa\"/>"), 1u);
}

TEST(Docx, TitleMetadataHeaderAndFooter) {
  auto parts = unpack(markdownToDocx(
      "# Leitlinie & Zweck\n**Organisation:** A & B · **Stand:** heute\n**Version:** 1\n\nText",
      "Leitlinie & Zweck", "Müller & Söhne"));
  const std::string& doc = parts["word/document.xml"];
  EXPECT_NE(doc.find("<w:pStyle w:val=\"Title\"/></w:pPr><w:r><w:t xml:space=\"preserve\">"
                     "Leitlinie &amp; Zweck</w:t>"),
            std::string::npos);
  // The lines of bold keys below the title become one table. The dot parts two entries on the same
  // line, and the keys lose their colon.
  EXPECT_EQ(count(doc, "<w:gridCol w:w=\"2600\"/>"), 1u);
  for (const char* key : {">Organisation<", ">Stand<", ">Version<", ">A &amp; B<"}) {
    EXPECT_NE(doc.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(doc.find("Organisation:"), std::string::npos);

  EXPECT_NE(parts["word/footer1.xml"].find(
                "<w:t xml:space=\"preserve\">Müller &amp; Söhne – Leitlinie &amp; Zweck</w:t></w:r>"
                "<w:r><w:tab/></w:r><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Seite "
                "</w:t></w:r><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText "
                "xml:space=\"preserve\"> PAGE </w:instrText>"),
            std::string::npos);
  EXPECT_NE(parts["word/footer1.xml"].find(" von </w:t></w:r><w:r><w:fldChar "
                                           "w:fldCharType=\"begin\"/></w:r><w:r><w:instrText "
                                           "xml:space=\"preserve\"> NUMPAGES </w:instrText>"),
            std::string::npos);
  EXPECT_NE(parts["word/header1.xml"].find(">Müller &amp; Söhne</w:t></w:r><w:r><w:tab/></w:r>"
                                           "<w:r><w:t xml:space=\"preserve\">Leitlinie &amp; "
                                           "Zweck</w:t>"),
            std::string::npos);
  const std::string& core = parts["docProps/core.xml"];
  EXPECT_NE(core.find("<dc:title>Leitlinie &amp; Zweck</dc:title>"), std::string::npos);
  EXPECT_NE(core.find("<dc:creator>Müller &amp; Söhne</dc:creator>"), std::string::npos);
  // The creation time is that of the test run, so only the century is compared.
  EXPECT_NE(core.find("<dcterms:created xsi:type=\"dcterms:W3CDTF\">20"), std::string::npos);
  // Every part must start with the XML declaration, a single line feed and then markup.
  for (const auto& [name, xml] : parts) {
    EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<"))
        << name;
  }
}

}  // namespace
}  // namespace pelkar
