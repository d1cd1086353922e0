#pragma once
// Markdown documents as PDF: the leading top-level heading is the title with an info box
// of the metadata lines under it; headings, lead-in paragraphs, lists, quotes as note
// boxes, tables sized by their content, signature rows. Unapproved documents carry a red
// banner box per banner text on the first page and the watermark "ENTWURF" on every page.

#include <string>
#include <string_view>
#include <vector>

#include "render/pdf.h"

namespace pelkar {

// The finished file. `title` goes into the document information, `footer` into the
// running foot and head. Never fails: unknown syntax prints as paragraph text.
std::string markdownToPDF(std::string_view source, std::string_view title, std::string_view footer,
                          const std::vector<std::string>& banners);

// One paragraph; a text of the form "**Lead** rest" prints the lead in bold with the rest
// beside it and its further lines hanging under the start of the rest.
void pdfRichPara(pdfDoc& d, std::string_view text, double size);

}  // namespace pelkar
