// writeJSON, jsonErr and readJSON: the answer form every JSON endpoint shares, and the
// request-body rules (4 MiB, first value only, numbers as float64).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/http/server.h"
#include "model/criteria.h"
#include "model/sanitize.h"
#include "server/json_io.h"
#include "server/routes.h"
#include "server_support.h"
#include "support/server_fixture.h"

namespace pelkar::testing {
namespace {

TEST(JsonAnswers, WriteJsonSetsTypeNoStoreAndKeepsAnEarlierStatus) {
  ResponseRecorder plain;
  writeJSON(plain, Json{{"ok", true}});
  EXPECT_EQ(plain.code(), 200);
  EXPECT_EQ(plain.body(), "{\"ok\":true}\n");
  EXPECT_EQ(plain.headers().get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(plain.headers().get("Cache-Control"), "no-store");

  ResponseRecorder created;
  created.header().set("Cache-Control", "max-age=60");
  created.writeHeader(201);
  writeJSON(created, Json::object());
  EXPECT_EQ(created.code(), 201);
}

TEST(JsonAnswers, JsonErrCarriesNoCacheHeaderOfItsOwn) {
  ResponseRecorder w;
  jsonErr(w, 404, "Objekt nicht gefunden");
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"Objekt nicht gefunden\"}\n");
  EXPECT_EQ(w.headers().get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(w.headers().has("Cache-Control"));
}

TEST(ReadJson, DecodesTheFirstValueWithinTheLimit) {
  struct Case {
    std::string body;
    bool ok;
    Json expect;
  };
  const std::string pad(kMaxJsonBody, ' ');
  // {"a":"xxx…"} of exactly the limit.
  const std::string exact = "{\"a\":\"" + std::string(kMaxJsonBody - 8, 'x') + "\"}";
  const Case cases[] = {
      {"{}", true, Json::object()},
      {"null", true, nullptr},
      {"{\"token\":\"t\"} und danach Unsinn", true, Json{{"token", "t"}}},
      {"  [1,2]\n[3]", true, Json{1, 2}},
      {"", false, nullptr},
      {"   ", false, nullptr},
      {"{\"a\":", false, nullptr},
      {"{'a':1}", false, nullptr},
      // The value completes only past the limit: what is read is cut off.
      {"{\"a\":\"" + pad + "\"}", false, nullptr},
  };
  for (const Case& c : cases) {
    Request r = makeRequest("POST", "/api/x", {}, c.body);
    if (c.ok) {
      EXPECT_EQ(readJSON(r), c.expect) << c.body.substr(0, 40);
    } else {
      EXPECT_THROW(readJSON(r), Error) << c.body.substr(0, 40);
    }
  }
  ASSERT_EQ(exact.size(), kMaxJsonBody);
  EXPECT_EQ(readJSON(makeRequest("POST", "/api/x", {}, exact))["a"].get<std::string>().size(),
            kMaxJsonBody - 8);
}

TEST(ReadJson, InvalidUtf8InsideStringsIsReplacedNotRefused) {
  Json v = readJSON(makeRequest("POST", "/api/x", {},
                                "{\"n\":\"a\xff"
                                "b\"}"));
  EXPECT_EQ(v["n"],
            "a\xEF\xBF\xBD"
            "b");
}

// A number in a request reads as the float64 it is once stored and read back: in a "string"
// field, as a criterion value and inside a list.
TEST(ReadJson, NumbersReadAsTheyWillAfterASave) {
  struct Case {
    const char* number;
    const char* text;  // Go's %v of the float64
  } cases[] = {
      {"1000000", "1e+06"}, {"0.5", "0.5"},       {"1e21", "1e+21"},
      {"-0", "-0"},         {"123456", "123456"}, {"0.00001", "1e-05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const std::string n = c.number;
    Json body = readJSON(makeRequest("POST", "/api/x", {},
                                     R"({"title":)" + n +
                                         R"(,"criteria":[{"field":"big","op":"ge","value":)" + n +
                                         R"(}],"list":[)" + n + R"(,{"k":)" + n + "}]}"));
    Props input{{"title", body["title"]}};
    EXPECT_EQ(sanitizeProps("Incident", input, false).P.at("title"), c.text);
    std::vector<Criterion> cs = criteriaFromAny(body["criteria"]);
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].Value, c.text);
    EXPECT_EQ(textForm(body["list"]), fmt::format("[{} map[k:{}]]", c.text, c.text));
  }
}

// Over the wire a route keeps no more of a body than readJSON looks at: a longer one
// arrives cut off and is answered as malformed, one of exactly the limit decodes.
TEST(ReadJson, RoutesCutBodiesOffAtTheLimit) {
  ServerTestDir dir;
  auto app = dir.app();
  Routes routes(*app);
  routes.open("POST /api/probe", [](ResponseWriter& w, Request& r) {
    try {
      Json v = readJSON(r);
      writeJSON(w, Json{{"size", v["a"].get<std::string>().size()}});
    } catch (const Error&) {
      jsonErr(w, 400, "ungültige Anfrage");
    }
  });
  HttpServerOptions o;
  o.listen = "127.0.0.1:0";
  HttpServer server([mux = routes.mux()](ResponseWriter& w, Request& r) { mux->serve(w, r); }, o);
  server.start();
  struct Case {
    size_t length;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {kMaxJsonBody, 200, fmt::format("{{\"size\":{}}}\n", kMaxJsonBody - 8)},
      {size_t(5) << 20, 400, "{\"error\":\"ungültige Anfrage\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    HttpReply reply = httpRequest(server.address(), "POST", "/api/probe", {},
                                  "{\"a\":\"" + std::string(c.length - 8, 'x') + "\"}");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
}

TEST(UploadBodyLimit, IsTheFilePlusRoomForTheFraming) {
  EXPECT_EQ(uploadBodyLimit(51200), size_t(51200) * 1024 + kMultipartOverhead);
  EXPECT_EQ(uploadBodyLimit(0), kMultipartOverhead);
  EXPECT_EQ(uploadBodyLimit(INT64_MAX), SIZE_MAX);
}

TEST(SortByName, StableByLowerCasedTextUmlautsLastAndNilForNoName) {
  Json rows = Json::parse(R"([{"name":"b","i":1},{"name":"Ä"},{"name":"a"},{"name":"B","i":2}])");
  sortByName(rows);
  EXPECT_EQ(rows,
            Json::parse(R"([{"name":"a"},{"name":"b","i":1},{"name":"B","i":2},{"name":"Ä"}])"));
  // Numbers by their decimal text, a missing or null name as "<nil>", after the digits.
  rows = Json::parse(R"([{"name":"x"},{"name":10},{"id":"ohne"},{"name":9},{"name":null}])");
  sortByName(rows);
  EXPECT_EQ(rows,
            Json::parse(R"([{"name":10},{"name":9},{"id":"ohne"},{"name":null},{"name":"x"}])"));
  Json notList = Json::object();
  sortByName(notList);
  EXPECT_EQ(notList, Json::object());
}

}  // namespace
}  // namespace pelkar::testing
