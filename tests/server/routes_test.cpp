// The route table's outer layer: the security headers on every answer, the cross-site
// header rule under /api/, and the server's own routes.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "server/routes.h"
#include "server_support.h"

namespace pelkar::testing {
namespace {

constexpr const char* kCsp =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self'; frame-ancestors 'none'";

class RoutesTest : public ::testing::Test {
 protected:
  Answer serve(const std::string& method, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {}, bool tls = false) {
    Request r = makeRequest(method, target, std::move(headers));
    r.setTls(tls);
    return record([&](ResponseWriter& w) { table_(w, r); });
  }

  ServerTestDir dir_;
  std::unique_ptr<App> app_ = dir_.app();
  Handler table_ = app_->routes();
};

TEST_F(RoutesTest, EveryAnswerCarriesTheSecurityHeaders) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/healthz", 200},       {"GET", "/nirgends", 404},   {"DELETE", "/healthz", 405},
      {"GET", "/api/unbekannt", 404}, {"POST", "/api/login", 403}, {"GET", "/portal", 302},
  };
  for (const Case& c : cases) {
    Answer w = serve(c.method, c.target);
    const Headers& h = w.headers;
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(h.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(h.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(h.get("Referrer-Policy"), "same-origin");
    EXPECT_EQ(h.get("Content-Security-Policy"), kCsp);
    EXPECT_EQ(h.get("Permissions-Policy"), "camera=(), microphone=(), geolocation=(), payment=()");
    EXPECT_FALSE(h.has("Strict-Transport-Security"));
    EXPECT_EQ(h.has("Cache-Control"), std::string(c.target).starts_with("/api/"));
  }
  EXPECT_EQ(serve("GET", "/healthz", {}, true).headers.get("Strict-Transport-Security"),
            "max-age=31536000");
}

TEST_F(RoutesTest, ApiCallsOtherThanGetNeedTheFrontEndHeader) {
  struct Case {
    const char* method;
    const char* target;
    const char* header;  // value of X-Requested-With, null for none
    bool refused;
  };
  const Case cases[] = {
      {"POST", "/api/login", nullptr, true},
      {"POST", "/api/login", "pelkar", true},
      {"HEAD", "/api/session", nullptr, true},
      {"OPTIONS", "/api/session", nullptr, true},
      {"GET", "/api/session", nullptr, false},
      {"POST", "/api/login", "Pelkar", false},
      // Programs and mail recipients call these without the header.
      {"POST", "/agent/report", nullptr, false},
      {"POST", "/rc/hello", nullptr, false},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.header) headers.emplace_back("x-requested-with", c.header);
    Answer w = serve(c.method, c.target, headers);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    if (c.refused) {
      EXPECT_EQ(w.code, 403);
      EXPECT_EQ(w.body, "{\"error\":\"fehlender Header\"}\n");
    } else {
      EXPECT_NE(w.body, "{\"error\":\"fehlender Header\"}\n");
    }
  }
}

TEST_F(RoutesTest, OwnRoutes) {
  Answer health = serve("GET", "/healthz");
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(health.headers.get("Content-Type"), "text/plain; charset=utf-8");

  EXPECT_EQ(serve("GET", "/portal").headers.get("Location"), "/portal/");
  EXPECT_EQ(serve("GET", "/").code, 200);
  EXPECT_EQ(serve("GET", "/index.html").headers.get("Location"), "./");

  Answer wrongMethod = serve("DELETE", "/healthz");
  EXPECT_EQ(wrongMethod.headers.get("Allow"), "GET, HEAD");
}

TEST_F(RoutesTest, HandlerFailuresBecomeJsonErrors) {
  Routes r(*app_);
  r.open("GET /api/api-fehler", [](ResponseWriter&, Request&) { throw ApiError(409, "besetzt"); });
  r.open("GET /api/absturz", [](ResponseWriter&, Request&) { throw std::runtime_error("x"); });
  auto call = [&](const char* path) {
    Request q = makeRequest("GET", path);
    return record([&](ResponseWriter& w) { r.mux()->serve(w, q); });
  };
  Answer apiError = call("/api/api-fehler");
  EXPECT_EQ(apiError.code, 409);
  EXPECT_EQ(apiError.body, "{\"error\":\"besetzt\"}\n");
  Answer crash = call("/api/absturz");
  EXPECT_EQ(crash.code, 500);
  EXPECT_EQ(crash.body, "{\"error\":\"Interner Fehler\"}\n");
}

}  // namespace
}  // namespace pelkar::testing
