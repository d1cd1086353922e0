/*
 * Takes one uploaded file out of a multipart form held completely in memory. requestFormFile
 * raises the body limit, reads the body and hands it to formFile, which walks from delimiter to
 * delimiter and returns at the first part with the wanted field name and a file name. The same
 * parameter parser reads the request's Content-Type and the Content-Disposition of a part. Parsing
 * problems are thrown as Error and become one ApiError at the request level. uploadName stands
 * apart: it reduces a sent path to its last element.
 */
#include "server/form_data.h"

#include <map>
#include <utility>

#include "base/error.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "base/text.h"

namespace pelkar {
namespace {

bool tspecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// Bytes from 128 up fail one of the two bounds whether char is signed or not, so an unquoted value
// ends at the first non-ASCII byte. The "*" of "filename*" passes and stays part of the name.
bool tokenChar(char c) {
  return c > ' ' && c < 127 && !tspecial(c);
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// A header value of the form `type; name=value; name="quoted"`: the lower-cased type and
// the parameters by lower-cased name. Throws on a malformed parameter.
std::pair<std::string, std::map<std::string, std::string>> parseHeaderParams(std::string_view v) {
  std::map<std::string, std::string> params;
  size_t semi = v.find(';');
  std::string type = lowerAscii(trimSpace(v.substr(0, semi)));
  // Without a semicolon nothing is left to parse and the loop below does not run; the type is then
  // the whole value.
  v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  while (!(v = trimSpace(v)).empty()) {
    size_t eq = 0;
    while (eq < v.size() && tokenChar(v[eq])) ++eq;
    if (eq == 0 || eq >= v.size() || v[eq] != '=') throw Error("ungültiger Parameter");
    std::string name = lowerAscii(v.substr(0, eq));
    v.remove_prefix(eq + 1);
    std::string value;
    if (!v.empty() && v[0] == '"') {
      size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\r' || v[i] == '\n') throw Error("ungültiger Parameter");
        if (v[i] == '\\' && i + 1 < v.size() && tspecial(v[i + 1])) ++i;
        value += v[i];
      }
      if (i >= v.size()) throw Error("ungültiger Parameter");
      v.remove_prefix(i + 1);
    } else {
      size_t end = 0;
      while (end < v.size() && tokenChar(v[end])) ++end;
      value = std::string(v.substr(0, end));
      v.remove_prefix(end);
    }
    v = trimSpace(v);
    // After a value comes the end or a semicolon; a trailing semicolon is accepted.
    if (!v.empty()) {
      if (v[0] != ';') throw Error("ungültiger Parameter");
      v.remove_prefix(1);
    }
    // emplace keeps the first value when a parameter name is repeated.
    params.emplace(std::move(name), std::move(value));
  }
  return {std::move(type), std::move(params)};
}

// "UTF-8''Pr%C3%BCfung.pdf" (RFC 5987); nothing for another charset or a bad escape.
std::optional<std::string> extValue(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  if (lowerAscii(v.substr(0, q1)) != "utf-8") return std::nullopt;
  std::string raw(v.substr(q2 + 1));
  // Percent-decoding only: a "+" is a plus here.
  return queryUnescape(replaceAll(raw, "+", "%2B"));
}

}  // namespace

std::optional<FormFile> formFile(std::string_view contentType, std::string_view body,
                                 std::string_view field) {
  auto [type, params] = parseHeaderParams(contentType);
  if (type != "multipart/form-data") throw Error("kein Formular");
  auto b = params.find("boundary");
  if (b == params.end() || b->second.empty() || b->second.size() > 70) {
    throw Error("keine Grenze");
  }
  const std::string delim = "--" + b->second;

  // The first delimiter may stand at the very start; every later one follows a line break.
  size_t pos = 0;
  if (body.substr(0, delim.size()) == delim) {
    pos = delim.size();
  } else {
    pos = body.find("\r\n" + delim);
    if (pos == std::string_view::npos) throw Error("unvollständiges Formular");
    // Skips the line break and the delimiter, so that pos stands right behind the delimiter, as in
    // the branch above; the loop relies on this.
    pos += 2 + delim.size();
  }
  for (;;) {
    if (body.substr(pos, 2) == "--") return std::nullopt;  // the closing delimiter
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) throw Error("unvollständiges Formular");
    const size_t headStart = eol + 2;
    std::string_view head;
    size_t start = headStart + 2;
    // A line break directly after the delimiter line means a part without headers: head stays
    // empty and the content starts two bytes on. Otherwise the blank line ends the headers, and
    // its four bytes are skipped.
    if (body.substr(headStart, 2) != "\r\n") {
      size_t headEnd = body.find("\r\n\r\n", headStart);
      if (headEnd == std::string_view::npos) throw Error("unvollständiges Formular");
      head = body.substr(headStart, headEnd - headStart);
      start = headEnd + 4;
    }
    // The line break before the next delimiter belongs to the delimiter, not to the content. An
    // empty file gives end == start.
    size_t end = body.find("\r\n" + delim, start);
    if (end == std::string_view::npos) throw Error("unvollständiges Formular");

    std::string name, filename;
    bool hasFile = false;
    for (std::string_view line : split(head, "\r\n")) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (lowerAscii(trimSpace(line.substr(0, colon))) != "content-disposition") continue;
      auto [disp, dp] = parseHeaderParams(line.substr(colon + 1));
      if (disp != "form-data") continue;
      name = dp["name"];
      // An unreadable "filename*" leaves hasFile false, so the plain "filename" below still gets
      // its turn.
      if (auto ext = dp.find("filename*"); ext != dp.end()) {
        if (auto v = extValue(ext->second)) {
          filename = *v;
          hasFile = true;
        }
      }
      if (auto fn = dp.find("filename"); !hasFile && fn != dp.end()) {
        filename = fn->second;
        hasFile = true;
      }
    }
    // An ordinary text field of the same name has no file name and is passed over.
    if (hasFile && name == field) {
      return FormFile{std::move(filename), std::string(body.substr(start, end - start))};
    }
    pos = end + 2 + delim.size();
  }
}

// Example: "C:\Temp\Bericht.pdf" becomes "C:/Temp/Bericht.pdf" and then "Bericht.pdf". An empty
// name gives ".", one made only of separators gives "/".
std::string uploadName(std::string_view sent) {
  std::string p = replaceAll(sent, "\\", "/");
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return sent.empty() ? "." : "/";
  if (size_t slash = p.rfind('/'); slash != std::string::npos) p.erase(0, slash + 1);
  // A bare drive ("C:Bericht.pdf") names no folder of its own.
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    p.erase(0, 2);
  }
  if (p.empty()) return ".";
  return toValidUtf8(p);
}

FormFile requestFormFile(Request& r, size_t limit, std::string_view field,
                         std::string_view tooLarge) {
  r.setBodyLimit(limit);
  std::optional<FormFile> file;
  try {
    const std::string& body = r.body();
    // Thrown inside the try on purpose, so a cut-off body gets the same answer as a malformed
    // form. The missing-file error stands outside and keeps its own message.
    if (r.bodyTruncated()) throw Error("zu groß");
    file = formFile(r.header("Content-Type"), body, field);
  } catch (const Error&) {
    throw ApiError(400, std::string(tooLarge));
  }
  if (!file) throw ApiError(400, "Keine Datei");
  return std::move(*file);
}

}  // namespace pelkar
