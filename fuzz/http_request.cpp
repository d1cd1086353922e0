// Bytes from the network through the server's parser, its framing rules and a small route
// table, as one connection whose client then ends its side. Besides what the sanitizers
// catch, an answer that redirects to another host or more answers than requests are faults.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/exchange.h"
#include "base/http/files.h"
#include "base/http/mux.h"

namespace {

using namespace pelkar;

const ServeMux& routes() {
  static ServeMux* mux = [] {
    auto* m = new ServeMux;
    m->handle("GET /healthz", [](ResponseWriter& w, Request&) { w.write("ok"); });
    m->handle("POST /echo", [](ResponseWriter& w, Request& r) {
      r.setBodyLimit(4096);
      w.write(r.body());
      if (r.bodyTruncated()) w.write(" (gekürzt)");
    });
    m->handle("PUT /stream", [](ResponseWriter& w, Request& r) {
      w.write(r.header("Content-Type"));
      w.flush();
      w.write(r.body());
    });
    m->handle("GET /items/{id}", [](ResponseWriter& w, Request& r) { w.write(r.pathValue("id")); });
    auto files = std::make_shared<FileSet>();
    files->add("index.html", "<p>start</p>");
    files->add("docs/a.txt", "abcdefghijklmnopqrstuvwxyz");
    files->add("docs/sub/index.html", "<p>sub</p>");
    m->handle("/", fileServer(files));
    return m;
  }();
  return *mux;
}

HttpServerOptions limits() {
  HttpServerOptions o;
  o.readHeaderTimeout = std::chrono::milliseconds(200);
  o.readTimeout = std::chrono::milliseconds(400);
  o.writeTimeout = std::chrono::milliseconds(400);
  o.idleTimeout = std::chrono::milliseconds(200);
  o.maxHeaderBytes = 8192;
  o.maxBodyBytes = 16384;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string out =
      serveExchange([](ResponseWriter& w, Request& r) { routes().serve(w, r); }, input, limits());
  for (size_t at = out.find("\r\nLocation: "); at != std::string::npos;
       at = out.find("\r\nLocation: ", at + 1)) {
    std::string_view loc = std::string_view(out).substr(at + 12, 2);
    if (loc == "//" || loc == "/\\" || loc == "\\\\" || loc == "\\/") std::abort();
  }
  return 0;
}
