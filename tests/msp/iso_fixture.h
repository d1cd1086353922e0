#pragma once
// The audit package's ISO pieces over a whole App (model, server, organisation portal,
// operations): the default lists, one customer "Müller <GmbH>" (org1) with a portal contact,
// a console administrator, a fixed clock in Europe/Berlin, and requests through the whole
// route table, in process or over a real loopback HTTP server for curl.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../server/server_support.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/text.h"
#include "model/lists.h"
#include "msp/module.h"
#include "portal/module.h"
#include "support/run_tool.h"
#include "support/scoped_tz.h"
#include "support/temp_dir.h"

namespace pelkar::testing {

class IsoApp : public ::testing::Test {
 protected:
  void SetUp() override {
    static const Module* const kModules[] = {&modelModule(), &serverModule(), &portalModule(),
                                             &mspModule()};
    app = dir.app(kModules);
    app->store().setClock([this] { return now; });
    std::string lists;
    JsonWriter w(lists);
    w.beginArray();
    for (const List& l : defaultLists()) l.writeJson(w);
    w.endArray();
    app->store().Write([&](Tx& tx) {
      tx.Lists() = parseJson(lists);
      admin = signIn(tx, "admin1", "admin", true);
    });
    add("Organisation", {{"displayName", "Müller <GmbH>"}}, {}, "org1");
    add("User",
        {{"displayName", "Clara Chefin"}, {"email", "chefin@mueller.test"}, {"portalAudit", true}},
        org(), "chefin");
    routes = app->routes();
  }
  void TearDown() override {
    if (server) server->shutdown(std::chrono::seconds(2));
  }

  std::string add(const char* cls, Props p, Rels r = {}, const std::string& id = "",
                  Time created = {}) {
    return addObject(app->store(), cls, std::move(p), std::move(r), id, created);
  }
  static Rels org(const std::string& id = "org1") { return {{"org", {id}}}; }

  Answer send(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& sid = "",
              std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> h = {{"X-Requested-With", "Pelkar"}};
    if (!sid.empty()) h.emplace_back("Cookie", "sid=" + sid);
    for (auto& e : extra) h.push_back(std::move(e));
    Request q = makeRequest(method, target, std::move(h), body);
    return record([&](ResponseWriter& w) { routes(w, q); });
  }
  // An e-mail-code session of the contact, through the portal's own login in demo mode.
  std::string portalLogin() {
    app->demo = true;
    const Answer a =
        send("POST", "/api/portal/otp/request", Json{{"email", "chefin@mueller.test"}}.dump());
    const std::string code = parseJson(a.body).value("demoCode", "");
    app->demo = false;
    const Answer v = send("POST", "/api/portal/otp/verify",
                          Json{{"email", "chefin@mueller.test"}, {"code", code}}.dump());
    EXPECT_EQ(v.code, 200) << v.body;
    const std::string c = v.headers.get("Set-Cookie");
    if (c.rfind("sid=", 0) != 0) return {};
    return c.substr(4, c.find(';') - 4);
  }
  // The route table on a loopback port; its base URL.
  std::string serve() {
    if (!server) {
      server = std::make_unique<HttpServer>(routes, HttpServerOptions{.listen = "127.0.0.1:0"});
      server->start();
    }
    return "http://127.0.0.1:" + std::to_string(server->port());
  }
  // curl as session `sid`: the body into `out` (a file of the temp folder), and the status
  // and headers as curl's "-w" gives them: "<code> <content-disposition>".
  ToolResult curl(const std::string& sid, const std::string& args, const std::string& path,
                  const std::string& out) {
    return runTool("curl -sS -o " + tmp.file(out) +
                       " -w '%{http_code} %header{content-disposition}' -H 'X-Requested-With: "
                       "Pelkar' -b 'sid=" +
                       sid + "' " + args + " '" + serve() + path + "'",
                   false);
  }
  std::string file(const std::string& name) const { return tmp.file(name); }
  // The day a download is named after: the local date of the real clock.
  static std::string today() { return localDateISO(Time::now()); }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(file(name), std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The page texts of a PDF in the temp folder after qpdf found it sound, white space
  // collapsed; with `layout` the whole text as pdftotext -layout gives it, as one page.
  std::vector<std::string> pages(const std::string& name, bool layout = false) const {
    const ToolResult check = runTool("qpdf --check " + file(name));
    EXPECT_EQ(check.status, 0) << check.out;
    const ToolResult text = runTool(
        std::string("pdftotext -enc UTF-8 ") + (layout ? "-layout " : "") + file(name) + " -",
        false);
    EXPECT_EQ(text.status, 0);
    if (layout) return {text.out};
    std::vector<std::string> out(1);
    for (char c : text.out) {
      if (c == '\f') {
        out.emplace_back();
        continue;
      }
      std::string& page = out.back();
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
        page += c;
      } else if (!page.empty() && page.back() != ' ') {
        page += ' ';
      }
    }
    while (out.size() > 1 && out.back().empty()) out.pop_back();
    return out;
  }
  std::string pdfText(const std::string& name) const { return join(pages(name), " "); }

  ScopedTZ tz{"Europe/Berlin"};
  ServerTestDir dir;
  TempDir tmp;
  std::unique_ptr<App> app;
  Handler routes;
  std::unique_ptr<HttpServer> server;
  std::string admin;
  Time now = *parseRFC3339("2026-02-10T10:00:00Z");
};

}  // namespace pelkar::testing
