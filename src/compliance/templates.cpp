/*
 * Serves a document template, filled for one customer, as Markdown, PDF or Word. hTemplateDoc
 * reduces the requested name to its last element, and fillTemplate loads the text through
 * templateText and fills it inside a read transaction. Title, file name and output are then built
 * from the filled text after the transaction has ended.
 */
#include "compliance/templates.h"

#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/files.h"
#include "base/http/http.h"
#include "base/version.h"
#include "compliance/template_vars.h"
#include "render/docx.h"
#include "render/markdown.h"
#include "render/markdown_pdf.h"
#include "server/app.h"
#include "server/perm.h"
#include "store/store.h"
#include "vorlagenfiles/vorlagen_files.h"

namespace pelkar {
namespace {

constexpr std::string_view kNoTemplate = "Vorlage nicht gefunden";

// The last element of the route's name: "/" and "\" both separate, as a name typed on either
// system would.
std::string_view templateBaseElement(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// Only a level-one heading in the very first block counts. The handler passes the filled text, so
// variables in the heading already appear in the title with their values.
std::string templateTitle(std::string_view text, std::string_view fallback) {
  const std::vector<mdBlock> blocks = parseMarkdown(text);
  if (!blocks.empty() && blocks.front().Kind == "h1") return mdPlain(blocks.front().Text);
  return std::string(fallback);
}

void sendTemplateFile(ResponseWriter& w, std::string_view type, std::string_view fileName,
                      std::string_view body) {
  w.header().set("Content-Type", std::string(type));
  w.header().set("Content-Disposition", contentDisposition(fileName));
  w.writeHeader(200);
  w.write(body);
}

}  // namespace

std::optional<std::string_view> templateText(std::string_view name) {
  // Rejects separators and dot names, so the lookup stays directly below "vorlagen/". The returned
  // view refers to the file's data and is no copy.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos) {
    return std::nullopt;
  }
  const FileSet::File* f = vorlagenFS()->find("vorlagen/" + std::string(name));
  if (f == nullptr) return std::nullopt;
  return std::string_view(f->data);
}

std::optional<std::string> fillTemplate(const Tx& tx, std::string_view name,
                                        std::string_view orgID) {
  const std::optional<std::string_view> text = templateText(name);
  // The variables are collected only once the template is known to exist.
  if (!text) return std::nullopt;
  return fillTemplate(*text, templateVars(tx, orgID));
}

void hTemplateDoc(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string name(templateBaseElement(r.pathValue("name")));
  std::string org = r.query("org");
  // A customer the caller may not see is not an error: the document is produced with the
  // customer's placeholders.
  if (!p.SeesOrg(org)) org.clear();
  const std::optional<std::string> filled =
      app.store().Read([&](const Tx& tx) { return fillTemplate(tx, name, org); });
  if (!filled) throw ApiError(404, std::string(kNoTemplate));

  std::string base = name;
  if (base.size() > 2 && base.ends_with(".md")) base.resize(base.size() - 3);
  const std::string title = templateTitle(*filled, base);
  const std::string company =
      app.store().Read([](const Tx& tx) { return tx.SettingStr("companyName", kProductName); });

  const std::string format = r.query("format");
  if (format == "md") {
    // The leading bytes are the UTF-8 byte order mark, which lets editors recognise the encoding
    // of the umlauts.
    sendTemplateFile(w, "text/markdown; charset=utf-8", base + ".md", "\xEF\xBB\xBF" + *filled);
  } else if (format == "pdf") {
    sendTemplateFile(w, "application/pdf", base + ".pdf",
                     markdownToPDF(*filled, title, company + " – " + title, {}));
  } else {
    // Any other format, including none, gives Word. The conversion finishes before anything is
    // sent, so a failure can still be answered with status 500.
    std::string docx;
    try {
      docx = markdownToDocx(*filled, title, company);
    } catch (const Error&) {
      throw ApiError(500, "Word-Datei konnte nicht erzeugt werden");
    }
    sendTemplateFile(w, "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                     base + ".docx", docx);
  }
}

}  // namespace pelkar
