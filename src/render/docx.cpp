#include "render/docx.h"

#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "base/zip.h"
#include "render/markdown.h"

namespace pelkar {

namespace {

constexpr std::string_view kXmlDecl =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kNsW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kNsR =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kRelBase =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr std::string_view kEmptyPara = "<w:p></w:p>";
constexpr int kTextWidth = 9638;  // A4 less two 2-cm margins, in twips

std::string numberedItem(int numId, std::string_view runs) {
  return fmt::format(
      "<w:p><w:pPr><w:pStyle w:val=\"ListParagraph\"/><w:numPr><w:ilvl w:val=\"0\"/>"
      "<w:numId w:val=\"{}\"/></w:numPr></w:pPr>{}</w:p>",
      numId, runs);
}

std::string quotePara(const std::string& text) {
  size_t cut = text.find(": ");
  if (cut != std::string::npos) {
    std::string_view label = std::string_view(text).substr(0, cut);
    if (runeCount(label) < 40 && label.find("**") == std::string_view::npos) {
      return docxPara("Hinweis", docxRuns(fmt::format("**{}**", label), false) +
                                     "<w:r><w:br/></w:r>" +
                                     docxRuns(std::string_view(text).substr(cut + 2), false));
    }
  }
  return docxPara("Hinweis", docxRuns(text, false));
}

std::string docxTable(const std::vector<std::vector<std::string>>& rows) {
  size_t count = 0;
  for (const auto& r : rows) count = std::max(count, r.size());
  if (count == 0) return {};
  const int w = kTextWidth / int(count);
  std::string out =
      "<w:tbl><w:tblPr><w:tblStyle w:val=\"Tabelle\"/><w:tblW w:w=\"5000\" w:type=\"pct\"/>"
      "<w:tblBorders>";
  for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
    out +=
        fmt::format("<w:{} w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"D3DAE3\"/>", side);
  }
  out +=
      "</w:tblBorders><w:tblCellMar><w:left w:w=\"80\" w:type=\"dxa\"/><w:right w:w=\"80\" "
      "w:type=\"dxa\"/></w:tblCellMar></w:tblPr><w:tblGrid>";
  for (size_t i = 0; i < count; ++i) out += fmt::format("<w:gridCol w:w=\"{}\"/>", w);
  out += "</w:tblGrid>";
  for (size_t r = 0; r < rows.size(); ++r) {
    out += "<w:tr>";
    if (r == 0) out += "<w:trPr><w:tblHeader/></w:trPr>";
    for (size_t i = 0; i < count; ++i) {
      out += fmt::format("<w:tc><w:tcPr><w:tcW w:w=\"{}\" w:type=\"dxa\"/>", w);
      if (r == 0) {
        out += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"2E6DB5\"/>";
      } else if (r % 2 == 0) {
        out += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F4F7FB\"/>";
      }
      out += "</w:tcPr><w:p><w:pPr><w:spacing w:before=\"40\" w:after=\"40\"/></w:pPr>";
      std::string_view cell = i < rows[r].size() ? std::string_view(rows[r][i]) : "";
      if (r == 0) {
        out += replaceAll(docxRuns(cell, true), "<w:rPr><w:b/></w:rPr>",
                          "<w:rPr><w:b/><w:color w:val=\"FFFFFF\"/></w:rPr>");
      } else {
        out += docxRuns(cell, false);
      }
      out += "</w:p></w:tc>";
    }
    out += "</w:tr>";
  }
  out += "</w:tbl>";
  out += kEmptyPara;
  return out;
}

std::string contentTypes() {
  const std::string_view doc = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
  return fmt::format(
      "{}<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" ContentType=\"{}document.main+xml\"/>"
      "<Override PartName=\"/word/styles.xml\" ContentType=\"{}styles+xml\"/>"
      "<Override PartName=\"/word/numbering.xml\" ContentType=\"{}numbering+xml\"/>"
      "<Override PartName=\"/word/footer1.xml\" ContentType=\"{}footer+xml\"/>"
      "<Override PartName=\"/word/header1.xml\" ContentType=\"{}header+xml\"/>"
      "<Override PartName=\"/docProps/core.xml\" "
      "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/></Types>",
      kXmlDecl, doc, doc, doc, doc, doc);
}

std::string packageRels() {
  return fmt::format(
      "{}<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"{}officeDocument\" Target=\"word/document.xml\"/>"
      "<Relationship Id=\"rId2\" "
      "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
      "core-properties\" Target=\"docProps/core.xml\"/></Relationships>",
      kXmlDecl, kRelBase);
}

std::string documentRels() {
  return fmt::format(
      "{0}<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"{1}styles\" Target=\"styles.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"{1}numbering\" Target=\"numbering.xml\"/>"
      "<Relationship Id=\"rId3\" Type=\"{1}footer\" Target=\"footer1.xml\"/>"
      "<Relationship Id=\"rId4\" Type=\"{1}header\" Target=\"header1.xml\"/></Relationships>",
      kXmlDecl, kRelBase);
}

std::string coreProps(std::string_view title, std::string_view author) {
  std::string now = formatRFC3339(Time::now().truncateToSeconds());
  return fmt::format(
      "{}<cp:coreProperties "
      "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
      "<dc:title>{}</dc:title><dc:creator>{}</dc:creator><dc:language>de-DE</dc:language>"
      "<dcterms:created xsi:type=\"dcterms:W3CDTF\">{}</dcterms:created>"
      "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">{}</dcterms:modified>"
      "</cp:coreProperties>",
      kXmlDecl, xmlEscapeText(title), xmlEscapeText(author), now, now);
}

std::string stylesPart() {
  return fmt::format(
      "{}<w:styles xmlns:w=\"{}\">"
      "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" "
      "w:eastAsia=\"Calibri\" w:cs=\"Calibri\"/><w:sz w:val=\"21\"/><w:szCs w:val=\"21\"/>"
      "<w:lang w:val=\"de-DE\"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr>"
      "<w:spacing w:after=\"100\" w:line=\"264\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
      "</w:docDefaults>"
      "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Standard\">"
      "<w:name w:val=\"Normal\"/><w:qFormat/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/>"
      "<w:basedOn w:val=\"Standard\"/><w:next w:val=\"Standard\"/><w:qFormat/>"
      "<w:pPr><w:spacing w:before=\"120\" w:after=\"200\"/></w:pPr>"
      "<w:rPr><w:b/><w:color w:val=\"2E6DB5\"/><w:sz w:val=\"40\"/></w:rPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
      "<w:basedOn w:val=\"Standard\"/><w:next w:val=\"Standard\"/><w:qFormat/>"
      "<w:pPr><w:keepNext/><w:pBdr>"
      "<w:left w:val=\"single\" w:sz=\"24\" w:space=\"6\" w:color=\"2E6DB5\"/>"
      "<w:bottom w:val=\"single\" w:sz=\"4\" w:space=\"2\" w:color=\"D3DAE3\"/></w:pBdr>"
      "<w:spacing w:before=\"300\" w:after=\"120\"/><w:ind w:left=\"120\"/>"
      "<w:outlineLvl w:val=\"0\"/></w:pPr>"
      "<w:rPr><w:b/><w:color w:val=\"2E6DB5\"/><w:sz w:val=\"26\"/></w:rPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Heading2\"><w:name w:val=\"heading 2\"/>"
      "<w:basedOn w:val=\"Standard\"/><w:next w:val=\"Standard\"/><w:qFormat/>"
      "<w:pPr><w:keepNext/><w:spacing w:before=\"200\" w:after=\"80\"/>"
      "<w:outlineLvl w:val=\"1\"/></w:pPr>"
      "<w:rPr><w:b/><w:color w:val=\"2E6DB5\"/><w:sz w:val=\"23\"/></w:rPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"ListParagraph\">"
      "<w:name w:val=\"List Paragraph\"/><w:basedOn w:val=\"Standard\"/><w:qFormat/>"
      "<w:pPr><w:spacing w:after=\"60\"/><w:ind w:left=\"360\"/></w:pPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Hinweis\"><w:name w:val=\"Hinweis\"/>"
      "<w:basedOn w:val=\"Standard\"/><w:qFormat/><w:pPr><w:pBdr>"
      "<w:top w:val=\"single\" w:sz=\"4\" w:space=\"6\" w:color=\"FFF4D6\"/>"
      "<w:left w:val=\"single\" w:sz=\"24\" w:space=\"8\" w:color=\"E59E0D\"/>"
      "<w:bottom w:val=\"single\" w:sz=\"4\" w:space=\"6\" w:color=\"FFF4D6\"/>"
      "<w:right w:val=\"single\" w:sz=\"4\" w:space=\"6\" w:color=\"FFF4D6\"/></w:pBdr>"
      "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"FFF4D6\"/>"
      "<w:spacing w:before=\"160\" w:after=\"200\"/><w:ind w:left=\"200\" w:right=\"140\"/>"
      "</w:pPr><w:rPr><w:color w:val=\"3A3A3A\"/><w:sz w:val=\"19\"/></w:rPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Fuss\"><w:name w:val=\"Fusszeile\"/>"
      "<w:basedOn w:val=\"Standard\"/>"
      "<w:rPr><w:color w:val=\"808080\"/><w:sz w:val=\"16\"/></w:rPr></w:style>"
      "<w:style w:type=\"table\" w:styleId=\"Tabelle\"><w:name w:val=\"Tabelle\"/>"
      "<w:tblPr><w:tblCellMar><w:top w:w=\"30\" w:type=\"dxa\"/>"
      "<w:bottom w:w=\"30\" w:type=\"dxa\"/></w:tblCellMar></w:tblPr></w:style>"
      "</w:styles>",
      kXmlDecl, kNsW);
}

std::string numberingPart(int numberedLists) {
  auto abstract = [](int id, std::string_view format, std::string_view text) {
    return fmt::format(
        "<w:abstractNum w:abstractNumId=\"{}\"><w:multiLevelType w:val=\"singleLevel\"/>"
        "<w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"{}\"/>"
        "<w:lvlText w:val=\"{}\"/><w:lvlJc w:val=\"left\"/>"
        "<w:pPr><w:ind w:left=\"360\" w:hanging=\"360\"/></w:pPr></w:lvl></w:abstractNum>",
        id, format, text);
  };
  std::string out = fmt::format("{}<w:numbering xmlns:w=\"{}\">", kXmlDecl, kNsW);
  out += abstract(0, "bullet", "•");
  out += abstract(1, "decimal", "%1.");
  out += "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>";
  for (int id = 2; id < 2 + numberedLists; ++id) {
    out += fmt::format(
        "<w:num w:numId=\"{}\"><w:abstractNumId w:val=\"1\"/><w:lvlOverride w:ilvl=\"0\">"
        "<w:startOverride w:val=\"1\"/></w:lvlOverride></w:num>",
        id);
  }
  out += "</w:numbering>";
  return out;
}

std::string field(std::string_view name) {
  return fmt::format(
      "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> "
      "{} </w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>"
      "<w:r><w:t>1</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r>",
      name);
}

std::string footerPart(std::string_view title, std::string_view author) {
  return fmt::format(
      "{}<w:ftr xmlns:w=\"{}\" xmlns:r=\"{}\"><w:p><w:pPr><w:pStyle w:val=\"Fuss\"/>"
      "<w:pBdr><w:top w:val=\"single\" w:sz=\"4\" w:space=\"4\" w:color=\"D3DAE3\"/></w:pBdr>"
      "<w:tabs><w:tab w:val=\"right\" w:pos=\"{}\"/></w:tabs></w:pPr>"
      "<w:r><w:t xml:space=\"preserve\">{} – {}</w:t></w:r><w:r><w:tab/></w:r>"
      "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Seite </w:t></w:r>{}"
      "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\"> von </w:t></w:r>{}</w:p></w:ftr>",
      kXmlDecl, kNsW, kNsR, kTextWidth, xmlEscapeText(author), xmlEscapeText(title), field("PAGE"),
      field("NUMPAGES"));
}

std::string headerPart(std::string_view title, std::string_view author) {
  return fmt::format(
      "{}<w:hdr xmlns:w=\"{}\" xmlns:r=\"{}\"><w:p><w:pPr><w:pStyle w:val=\"Fuss\"/>"
      "<w:pBdr><w:top w:val=\"single\" w:sz=\"36\" w:space=\"6\" w:color=\"2E6DB5\"/></w:pBdr>"
      "<w:tabs><w:tab w:val=\"right\" w:pos=\"{}\"/></w:tabs></w:pPr>"
      "<w:r><w:rPr><w:b/><w:color w:val=\"2E6DB5\"/></w:rPr><w:t xml:space=\"preserve\">{}</w:t>"
      "</w:r><w:r><w:tab/></w:r><w:r><w:t xml:space=\"preserve\">{}</w:t></w:r></w:p></w:hdr>",
      kXmlDecl, kNsW, kNsR, kTextWidth, xmlEscapeText(author), xmlEscapeText(title));
}

// The body blocks; counts the numbered lists for the numbering part.
std::string bodyXml(std::string_view source, int& numberedLists) {
  auto blocks = parseMarkdown(source);
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    if (b.Kind == "h1") {
      out += docxPara("Title", docxRuns(b.Text, false));
      std::string meta;
      while (i + 1 < blocks.size() && blocks[i + 1].Kind == "p" &&
             blocks[i + 1].Text.starts_with("**") &&
             blocks[i + 1].Text.find(":**") != std::string::npos) {
        if (!meta.empty()) meta += '\n';
        meta += blocks[++i].Text;
      }
      if (auto rows = metaRows(meta); !rows.empty()) out += docxInfoTable(rows);
    } else if (b.Kind == "h2") {
      out += docxPara("Heading1", docxRuns(b.Text, false));
    } else if (b.Kind == "h3") {
      out += docxPara("Heading2", docxRuns(b.Text, false));
    } else if (b.Kind == "p") {
      if (auto labels = signatureLabels(b.Text); !labels.empty()) {
        out += docxSignature(labels);
      } else {
        out += "<w:p>" + docxRuns(b.Text, false) + "</w:p>";
      }
    } else if (b.Kind == "ul" || b.Kind == "ol") {
      int numId = b.Kind == "ul" ? 1 : 2 + numberedLists++;
      for (const auto& item : b.Items) out += numberedItem(numId, docxRuns(item, false));
    } else if (b.Kind == "quote") {
      out += quotePara(b.Text);
    } else if (b.Kind == "table") {
      out += docxTable(b.Rows);
    } else if (b.Kind == "hr") {
      out +=
          "<w:p><w:pPr><w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:space=\"1\" "
          "w:color=\"A0A0A0\"/></w:pBdr></w:pPr></w:p>";
    }
  }
  return out;
}

}  // namespace

std::string docxRuns(std::string_view text, bool bold) {
  std::string out;
  for (const auto& [run, style] : mdRuns(text)) {
    out += "<w:r>";
    if (bold || style == "b") out += "<w:rPr><w:b/></w:rPr>";
    out += "<w:t xml:space=\"preserve\">";
    out += xmlEscapeText(run);
    out += "</w:t></w:r>";
  }
  return out;
}

std::string docxPara(std::string_view style, std::string_view body) {
  return fmt::format("<w:p><w:pPr><w:pStyle w:val=\"{}\"/></w:pPr>{}</w:p>", style, body);
}

std::string docxInfoTable(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string out =
      "<w:tbl><w:tblPr><w:tblW w:w=\"5000\" w:type=\"pct\"/><w:tblBorders>"
      "<w:left w:val=\"single\" w:sz=\"24\" w:space=\"0\" w:color=\"2E6DB5\"/></w:tblBorders>"
      "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F4F7\"/>"
      "<w:tblCellMar><w:top w:w=\"40\" w:type=\"dxa\"/><w:left w:w=\"160\" w:type=\"dxa\"/>"
      "<w:bottom w:w=\"40\" w:type=\"dxa\"/><w:right w:w=\"120\" w:type=\"dxa\"/></w:tblCellMar>"
      "</w:tblPr><w:tblGrid><w:gridCol w:w=\"2600\"/><w:gridCol w:w=\"7038\"/></w:tblGrid>";
  for (const auto& [key, value] : rows) {
    out += fmt::format(
        "<w:tr><w:tc><w:tcPr><w:tcW w:w=\"2600\" w:type=\"dxa\"/>"
        "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F4F7\"/></w:tcPr>"
        "<w:p><w:pPr><w:spacing w:before=\"0\" w:after=\"0\"/></w:pPr><w:r><w:rPr><w:b/>"
        "<w:color w:val=\"6B7280\"/><w:sz w:val=\"19\"/></w:rPr>"
        "<w:t xml:space=\"preserve\">{}</w:t></w:r></w:p></w:tc>"
        "<w:tc><w:tcPr><w:tcW w:w=\"7038\" w:type=\"dxa\"/>"
        "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F4F7\"/></w:tcPr>"
        "<w:p><w:pPr><w:spacing w:before=\"0\" w:after=\"0\"/></w:pPr><w:r><w:rPr>"
        "<w:sz w:val=\"19\"/></w:rPr><w:t "
        "xml:space=\"preserve\">{}</w:t></w:r></w:p></w:tc></w:tr>",
        xmlEscapeText(key), xmlEscapeText(value));
  }
  out += "</w:tbl>";
  out += kEmptyPara;
  return out;
}

std::string docxSignature(const std::vector<std::string>& labels) {
  if (labels.empty()) return {};
  const int w = kTextWidth / int(labels.size());
  std::string out = std::string(kEmptyPara) + std::string(kEmptyPara);
  out +=
      "<w:tbl><w:tblPr><w:tblW w:w=\"5000\" w:type=\"pct\"/><w:tblCellMar>"
      "<w:left w:w=\"0\" w:type=\"dxa\"/><w:right w:w=\"300\" w:type=\"dxa\"/></w:tblCellMar>"
      "</w:tblPr><w:tblGrid>";
  for (size_t i = 0; i < labels.size(); ++i) out += fmt::format("<w:gridCol w:w=\"{}\"/>", w);
  out += "</w:tblGrid><w:tr>";
  for (const auto& label : labels) {
    out += fmt::format(
        "<w:tc><w:tcPr><w:tcW w:w=\"{}\" w:type=\"dxa\"/></w:tcPr><w:p><w:pPr><w:pBdr>"
        "<w:top w:val=\"single\" w:sz=\"6\" w:space=\"2\" w:color=\"6B7280\"/></w:pBdr>"
        "<w:spacing w:before=\"0\" w:after=\"0\"/><w:ind w:right=\"300\"/></w:pPr><w:r><w:rPr>"
        "<w:color w:val=\"6B7280\"/><w:sz w:val=\"16\"/></w:rPr>"
        "<w:t xml:space=\"preserve\">{}</w:t></w:r></w:p></w:tc>",
        w, xmlEscapeText(label));
  }
  out += "</w:tr></w:tbl>";
  out += kEmptyPara;
  return out;
}

std::string markdownToDocx(std::string_view source, std::string_view title,
                           std::string_view author) {
  int numberedLists = 0;
  std::string body = bodyXml(source, numberedLists);
  std::string document = fmt::format(
      "{}<w:document xmlns:w=\"{}\" xmlns:r=\"{}\"><w:body>{}"
      "<w:sectPr><w:headerReference w:type=\"default\" r:id=\"rId4\"/>"
      "<w:footerReference w:type=\"default\" r:id=\"rId3\"/>"
      "<w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1134\" w:right=\"1134\" "
      "w:bottom=\"1134\" w:left=\"1134\" w:header=\"567\" w:footer=\"567\" w:gutter=\"0\"/>"
      "</w:sectPr></w:body></w:document>",
      kXmlDecl, kNsW, kNsR, body);

  const std::pair<const char*, std::string> parts[] = {
      {"[Content_Types].xml", contentTypes()},
      {"_rels/.rels", packageRels()},
      {"word/_rels/document.xml.rels", documentRels()},
      {"docProps/core.xml", coreProps(title, author)},
      {"word/document.xml", std::move(document)},
      {"word/styles.xml", stylesPart()},
      {"word/numbering.xml", numberingPart(numberedLists)},
      {"word/footer1.xml", footerPart(title, author)},
      {"word/header1.xml", headerPart(title, author)},
  };
  memZip zip("DOCX-Archiv konnte nicht geschrieben werden: ");
  for (const auto& [name, data] : parts) zip.add(name, data);
  return zip.finish();
}

}  // namespace pelkar
