// The file server's and the downloads' reading of request headers: conditional requests,
// byte ranges and paths, straight on a recorder. The first input line is the target, the
// rest are header lines. Besides the sanitizers' findings, a partial answer whose length
// does not match its body, or a redirect to another host, is a fault.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/files.h"

namespace {

using namespace pelkar;

const Handler& server() {
  static Handler* h = [] {
    auto files = std::make_shared<FileSet>();
    auto t = std::chrono::sys_days(std::chrono::year(2024) / 3 / 1);
    files->add("index.html", "<p>start</p>", t);
    files->add("docs/a.txt", std::string(300, 'a') + std::string(300, 'b'), t);
    files->add("docs/b\\c.txt", "backslash", t);
    files->add("docs/sub/index.html", "<p>sub</p>");
    return new Handler(fileServer(files));
  }();
  return *h;
}

void check(const ResponseRecorder& w, bool head) {
  std::string loc = w.headers().get("Location");
  if (loc.rfind("//", 0) == 0 || loc.rfind("/\\", 0) == 0 || loc.rfind("\\", 0) == 0) std::abort();
  if (!head && w.code() == 206 && w.headers().get("Content-Type").rfind("multipart/", 0) != 0) {
    std::string length = w.headers().get("Content-Length");
    if (!length.empty() && std::stoull(length) != w.body().size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t eol = in.find('\n');
  std::string target(in.substr(0, eol));
  Headers headers;
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : in.substr(eol + 1);
  while (!rest.empty()) {
    size_t e = rest.find('\n');
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  for (const char* method : {"GET", "HEAD"}) {
    try {
      Request r(method, target.empty() ? "/" : target, headers);
      {
        ResponseRecorder w;
        server()(w, r);
        check(w, r.method() == "HEAD");
      }
      {
        ResponseRecorder w;
        auto t = std::chrono::sys_days(std::chrono::year(2024) / 3 / 1);
        serveDownload(w, r, "Bericht.txt", "0123456789abcdefghij", t);
        check(w, r.method() == "HEAD");
      }
    } catch (const Error&) {
      // A target the request line could not carry.
    }
  }
  return 0;
}
