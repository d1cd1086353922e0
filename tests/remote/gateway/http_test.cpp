// The gateway's HTTP surface as handlers see it: whose address a request carries, the
// allow-lists and the guard, and a pinned client against a gateway with its own authority.
#include "remote/gateway/http.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/http/server.h"
#include "base/http_exchange.h"
#include "base/net.h"
#include "base/tls_pin.h"
#include "base/x509.h"
#include "gateway_viewer/viewer_files.h"
#include "remote/gateway/state.h"
#include "remote/gateway/tls.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::TempDir;

TEST(GatewayHttp, ClientAddress) {
  struct Case {
    const char* proxies;
    const char* peer;
    const char* xff;  // nullptr: no header
    const char* want;
  };
  const Case cases[] = {
      // Without configured proxies only loopback peers speak for a client.
      {"", "127.0.0.1:5000", "203.0.113.7", "203.0.113.7"},
      {"", "[::1]:5000", "203.0.113.7", "203.0.113.7"},
      {"", "192.168.1.20:5000", "203.0.113.7", "192.168.1.20"},
      {"", "100.64.0.5:5000", "203.0.113.7", "100.64.0.5"},
      {"", "198.51.100.1:5000", "203.0.113.7", "198.51.100.1"},
      // The client cannot hide behind an element it wrote itself: the rightmost counts.
      {"", "127.0.0.1:5000", "10.9.9.9, 203.0.113.7", "203.0.113.7"},
      {"", "127.0.0.1:5000", nullptr, "127.0.0.1"},
      {"10.1.0.0/16", "10.1.0.9:5000", "203.0.113.7, 10.1.2.3", "203.0.113.7"},
      {"10.1.0.0/16", "10.1.0.9:5000", "x", "10.1.0.9"},
      {"10.1.0.0/16", "10.1.0.9:5000", "203.0.113.7, x", "10.1.0.9"},
      {"10.1.0.0/16", "10.1.0.9:5000", "10.1.2.3", "10.1.0.9"},
      // A configured list replaces the loopback default.
      {"10.1.0.0/16", "127.0.0.1:5000", "203.0.113.7", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    Headers h;
    if (c.xff) h.add("X-Forwarded-For", c.xff);
    Request r("GET", "/healthz", h);
    r.setRemoteAddr(c.peer);
    EXPECT_EQ(rgwClientIP(r, parseCIDRs(c.proxies)), c.want)
        << c.proxies << " " << c.peer << " " << (c.xff ? c.xff : "-");
  }
}

TEST(GatewayHttp, AllowListTexts) {
  struct Case {
    const char* spec;
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8; 192.168.1.5", "10.1.2.3", true},
      {"10.0.0.0/8; 192.168.1.5", "192.168.1.5", true},
      {"10.0.0.0/8; 192.168.1.5", "192.168.1.6", false},
      {"10.0.0.0/8; 192.168.1.5", "127.0.0.1", false},
      {"PRIVAT", "172.16.4.4", true},
      {"privat", "fd00::1", true},
      {"privat", "203.0.113.7", false},
      {"ALL", "203.0.113.7", true},
      {"Alle", "2001:db8::1", true},
      {"10.0.0.0/33 192.168.0.0/16", "192.168.3.3", true},
      {"10.0.0.0/33 192.168.0.0/16", "10.0.0.1", false},
      {"alle", "kein-ip", true},
      {"privat", "kein-ip", false},
      {"10.0.0.0/8\t", "10.0.0.1", false},  // a tab stays part of the field
  };
  for (const Case& c : cases) {
    allowList l;
    l.compile(c.spec);
    EXPECT_EQ(l.allowed(c.addr), c.want) << c.spec << " " << c.addr;
  }
}

struct Gateway {
  TempDir tmp;
  rgwEnv env;
  std::unique_ptr<rgw> g;
  Gateway() {
    env.keys.machineFile = tmp.file("machine.key");
    env.keys.userFile = tmp.file("user.key");
    g = newRgw(tmp.file("data"), std::string(40, 's'), env);
  }
  struct Answer {
    int code;
    std::string body;
    Headers headers;
  };
  Answer get(const Handler& h, const std::string& path, const std::string& peer) {
    Request r("GET", path);
    r.setRemoteAddr(peer);
    ResponseRecorder w;
    h(w, r);
    return {w.code(), w.body(), w.headers()};
  }
};

TEST(GatewayHttp, GuardAndViewerList) {
  Gateway gw;
  gw.g->nets.compile("10.0.0.0/8");
  const Handler h = routes(*gw.g);
  const Gateway::Answer refused = gw.get(h, "/healthz", "127.0.0.1:1");
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.body, "Zugriff aus diesem Netz nicht zugelassen\n");
  EXPECT_EQ(refused.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(gw.get(h, "/healthz", "10.2.3.4:1").code, 200);
  // With a viewer list the viewer paths follow it alone; without one they follow the general.
  EXPECT_EQ(gw.get(h, "/viewer", "127.0.0.1:1").code, 403);
  gw.g->viewerNets.emplace();
  gw.g->viewerNets->compile("127.0.0.1");
  EXPECT_EQ(gw.get(h, "/viewer", "127.0.0.1:1").code, 200);
  EXPECT_EQ(gw.get(h, "/viewer", "10.2.3.4:1").code, 403);
  // The page's modules are part of it: a viewer that may load the page may load them.
  EXPECT_EQ(gw.get(h, "/viewer/link.js", "127.0.0.1:1").code, 200);
  EXPECT_EQ(gw.get(h, "/viewer/link.js", "10.2.3.4:1").code, 403);
  EXPECT_EQ(gw.get(h, "/healthz", "127.0.0.1:1").code, 403);
}

// The viewer's files and modules come from the embedded folder with the viewer's policy;
// nothing else of the folder is a route.
TEST(GatewayHttp, ViewerFiles) {
  Gateway gw;
  const Handler h = routes(*gw.g);
  const std::string csp =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
      "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  const struct Case {
    const char* path;
    const char* type;
    const char* start;
  } cases[] = {
      {"/viewer", "text/html; charset=utf-8", "<!doctype html>"},
      {"/viewer.js", "text/javascript; charset=utf-8", "'use strict';"},
      {"/viewer.css", "text/css; charset=utf-8", "/*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Gateway::Answer a = gw.get(h, c.path, "127.0.0.1:1");
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.headers.get("Content-Type"), c.type);
    EXPECT_EQ(a.headers.get("Content-Security-Policy"), csp);
    EXPECT_EQ(a.headers.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(a.body.rfind(c.start, 0), 0u) << a.body.substr(0, 40);
  }
  // Every module of the folder is served as a script, with the same policy.
  const std::vector<std::string> modules = rcviewerFiles()->list("viewer");
  EXPECT_GE(modules.size(), 10u);
  for (const std::string& name : modules) {
    SCOPED_TRACE(name);
    const Gateway::Answer a = gw.get(h, "/viewer/" + name, "127.0.0.1:1");
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.headers.get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(a.headers.get("Content-Security-Policy"), csp);
    EXPECT_EQ(a.body.rfind("// ", 0), 0u) << a.body.substr(0, 40);
  }
  for (const char* path : {"/viewer.html", "/viewer/", "/rcviewer/viewer.js", "/viewer/fehlt.js",
                           "/viewer/viewer.js", "/viewer/..%2Fviewer.css"}) {
    EXPECT_EQ(gw.get(h, path, "127.0.0.1:1").code, 404) << path;
  }
}

TEST(GatewayHttp, CustomerNetworks) {
  Gateway gw;
  gw.g->custNets["c1"] = "10.0.0.0/8 192.168.1.5";
  gw.g->custNets["c2"] = "10.0.0.0/8 x";  // no longer parses: every device refused
  gw.g->custNets["c3"] = "  ";
  EXPECT_TRUE(custAllowed(*gw.g, "c1", "10.1.2.3"));
  EXPECT_TRUE(custAllowed(*gw.g, "c1", "192.168.1.5"));
  EXPECT_FALSE(custAllowed(*gw.g, "c1", "192.168.1.6"));
  EXPECT_FALSE(custAllowed(*gw.g, "c1", "kein-ip"));
  EXPECT_FALSE(custAllowed(*gw.g, "c2", "10.1.2.3"));
  EXPECT_TRUE(custAllowed(*gw.g, "c3", "203.0.113.7"));
  EXPECT_TRUE(custAllowed(*gw.g, "unbekannt", "203.0.113.7"));
}

// The device side's view: a pinned client reaches the gateway by its authority's fingerprint
// and refuses any other, whatever the host name says.
TEST(GatewayHttp, PinnedClientFetchesHealth) {
  Gateway gw;
  const rgwTLS tls = rgwAutoTLS(gw.g->dir, {"localhost", "127.0.0.1"}, gw.env.keys);
  gw.g->caFP = tls.caFP;
  HttpServerOptions o;
  o.listen = "127.0.0.1:0";
  o.tls = tls.server;
  HttpServer server(routes(*gw.g), o);
  server.start();
  const std::string url = "https://" + server.address() + "/healthz";

  // The pin as an operator copies it: capitals with colons.
  std::string spaced;
  for (size_t i = 0; i < tls.caFP.size(); i += 2) {
    spaced += (i ? ":" : "") + tls.caFP.substr(i, 2);
    for (char& c : spaced) c = char(std::toupper(static_cast<unsigned char>(c)));
  }
  HttpSession pinned("", pinTLS(spaced));
  HttpExchange ex;
  ex.url = url;
  ex.timeout = std::chrono::seconds(60);
  const HttpReply ok = pinned.exchange(ex);
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("\"caFingerprint\":\"" + tls.caFP + "\""), std::string::npos) << ok.body;

  HttpSession other("", pinTLS(std::string(64, 'a')));
  try {
    other.exchange(ex);
    ADD_FAILURE() << "ein fremder Fingerabdruck wurde angenommen";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), std::string(kPinMismatch).c_str());
  }
  // Without a pin the ordinary verification refuses the unknown authority.
  HttpSession plain;
  EXPECT_THROW(plain.exchange(ex), Error);
  server.shutdown(std::chrono::seconds(2));
}

// A server that sends only its leaf is refused: the pinned authority must be in the chain.
TEST(GatewayHttp, PinNeedsTheAuthorityInTheChain) {
  Gateway gw;
  const rgwTLS tls = rgwAutoTLS(gw.g->dir, {"127.0.0.1"}, gw.env.keys);
  HttpServerOptions o;
  o.listen = "127.0.0.1:0";
  const std::vector<std::string> chain = pemCertificates(tls.server.certPem);
  ASSERT_EQ(chain.size(), 2u);
  o.tls = TlsConfig::pem(certPemFromDer(chain[0]), tls.server.keyPem);
  HttpServer server(routes(*gw.g), o);
  server.start();
  HttpSession pinned("", pinTLS(tls.caFP));
  HttpExchange ex;
  ex.url = "https://" + server.address() + "/healthz";
  ex.timeout = std::chrono::seconds(60);
  try {
    pinned.exchange(ex);
    ADD_FAILURE() << "Blatt ohne Zertifizierungsstelle angenommen";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), std::string(kPinMismatch).c_str());
  }
  server.shutdown(std::chrono::seconds(2));
}

}  // namespace
}  // namespace pelkar
