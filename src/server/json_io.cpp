/*
 * Encodes answers as JSON, decodes request bodies and sorts rows for display. An answer is built
 * completely in a string before it is written, so a failure while encoding leaves no half-written
 * body. readBodyObject builds on readJSON and turns its Error into a client error.
 */
#include "server/json_io.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace pelkar {

void writeJSON(ResponseWriter& w, const Json& v) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  std::string body;
  appendJson(body, v);
  body += '\n';
  w.write(body);
}

void writeJSONText(ResponseWriter& w, std::string text) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  text += '\n';
  w.writeOwned(std::move(text));
}

void jsonErr(ResponseWriter& w, int status, std::string_view message) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  // The content type is set before the status is written, and the body follows last.
  w.writeHeader(status);
  std::string body = "{\"error\":";
  appendJsonString(body, message);
  body += "}\n";
  w.write(body);
}

Json readJSON(const Request& r) {
  std::string_view body = r.body();
  if (body.size() > kMaxJsonBody) body = body.substr(0, kMaxJsonBody);
  return decodeJsonValue(body);
}

Json readBodyObject(const Request& r) {
  Json body;
  try {
    body = readJSON(r);
  } catch (const Error&) {
    throw ApiError(400, "ungültige Anfrage");
  }
  if (!body.is_object()) throw ApiError(400, "ungültige Anfrage");
  return body;
}

void sortByName(Json& rows) {
  if (!rows.is_array()) return;
  std::vector<std::pair<std::string, Json>> keyed;
  keyed.reserve(rows.size());
  for (Json& row : rows) {
    const auto it = row.is_object() ? row.find("name") : row.end();
    // The key is taken before the row is moved, since the iterator points into the row. Computing
    // it once per row also spares the sort from formatting names in each comparison.
    std::string key = toLower(goPrint(it != row.end() ? *it : Json(nullptr)));
    keyed.emplace_back(std::move(key), std::move(row));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) rows[i] = std::move(keyed[i].second);
}

}  // namespace pelkar
