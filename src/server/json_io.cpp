#include "server/json_io.h"

#include <sstream>
#include <string>

#include <fmt/format.h>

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

void jsonErr(ResponseWriter& w, int status, std::string_view message) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  std::string body = "{\"error\":";
  appendJsonString(body, message);
  body += "}\n";
  w.write(body);
}

Json readJSON(const Request& r) {
  std::string_view body = r.body();
  if (body.size() > kMaxJsonBody) body = body.substr(0, kMaxJsonBody);
  // The stream form of the parser stops after the first complete value, as a streaming
  // decoder does, instead of refusing what follows it.
  std::istringstream in(validUtf8(body) ? std::string(body) : toValidUtf8(body));
  Json v;
  try {
    in >> v;
  } catch (const Json::parse_error& e) {
    throw Error(fmt::format("ungültiges JSON: Syntaxfehler bei Byte {}", e.byte));
  }
  return v;
}

}  // namespace pelkar
