#pragma once
// Markdown documents as Word files (WordprocessingML), so that a customer can edit a filled
// template: the same structure as the PDF renderer with Word means, plus a page header with
// author and title and a page footer with author, title and "Seite n von m".

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelkar {

// The .docx file: a ZIP archive built in memory with the nine parts in their fixed order.
// `author` is the service provider's company name. Throws Error only when the archive
// cannot be written.
std::string markdownToDocx(std::string_view source, std::string_view title,
                           std::string_view author);

// The building blocks of the document body, in WordprocessingML.
std::string docxRuns(std::string_view text, bool bold);
std::string docxPara(std::string_view style, std::string_view body);
std::string docxInfoTable(const std::vector<std::pair<std::string, std::string>>& rows);
std::string docxSignature(const std::vector<std::string>& labels);  // one to four labels

}  // namespace pelkar
