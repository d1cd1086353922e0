// The demo data as the real server makes it on an empty data directory in demo mode, what a
// second start and a store with data do, the demo password, and the customers' printers.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <string>

#include "base/json.h"
#include "demo/seed_demo.h"
#include "m365sim/core/demo_world.h"
#include "m365sim/graph/intune.h"
#include "model/agent_key.h"
#include "store/store.h"
#include "support/server_fixture.h"

namespace pelkar::testing {
namespace {

using Hdrs = std::vector<std::pair<std::string, std::string>>;
const Hdrs kFront{{"X-Requested-With", "Pelkar"}};

int login(const ServerProcess& s, const std::string& user, const std::string& password) {
  const Json body{{"user", user}, {"password", password}};
  return s.request("POST", "/api/login", kFront, body.dump()).status;
}

std::string runDemoOnce(const PelkarEnv& env) {
  ServerProcess server(env, {"--demo"});
  EXPECT_EQ(server.get("/healthz").status, 200);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.log();
  return server.log();
}

std::unique_ptr<Store> openStore(const PelkarEnv& env) {
  env.useKeysHere();
  return OpenStore(DataDir(env.dataDir(), MasterKeys::fromEnvironment()));
}

size_t liveCount(const Tx& tx, const char* cls) {
  return tx.Live(cls).size();
}

// The demo's own objects of a class, by their fixed ids: the server's Microsoft 365 pass runs a
// few seconds after the start and adds what it syncs from the simulated tenants beside them.
size_t seededCount(const Tx& tx, const char* cls, std::string_view prefix) {
  size_t n = 0;
  for (const Obj* o : tx.Live(cls)) n += o->ID.starts_with(prefix);
  return n;
}

class DemoPassword {
 public:
  explicit DemoPassword(const char* v) {
    if (v) {
      setenv("DEMO_PASSWORD", v, 1);
    } else {
      unsetenv("DEMO_PASSWORD");
    }
  }
  ~DemoPassword() { unsetenv("DEMO_PASSWORD"); }
};

TEST(DemoSeed, AnEmptyDirectoryGetsTheWholeDemoOnceAndTheBuiltInPassword) {
  DemoPassword unset(nullptr);
  PelkarEnv env;
  {
    ServerProcess server(env, {"--demo"});
    ASSERT_TRUE(server.waitForLog("Demo-Daten angelegt"));
    EXPECT_EQ(login(server, "admin", std::string(kBuiltinDemoPassword)), 200);
    EXPECT_EQ(login(server, "kasse", "falsch-falsch-1"), 401);
    const std::string log = server.log();
    EXPECT_NE(log.find(std::string(kDemoLogLine) + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(std::string(kBuiltinDemoPassword)), std::string::npos);
    // With the demo's accounts the store needs no setup.
    const HttpReply meta = server.get("/api/meta");
    ASSERT_EQ(meta.status, 200);
    EXPECT_FALSE(parseJson(meta.body)["setup"].get<bool>());
    EXPECT_EQ(server.request("POST", "/api/setup", kFront, "{}").status, 409);
  }
  auto store = openStore(env);
  const Time seeded = Time::now();
  size_t objects = 0;
  store->Read([&](const Tx& tx) {
    objects = tx.D().Objects.size();
    // Customers and staff.
    const std::map<std::string, std::string> numbers{
        {"org.baeckerei", "10001"}, {"org.kanzlei", "10002"}, {"org.praxis", "10003"}};
    EXPECT_EQ(liveCount(tx, "Organisation"), 3u);
    for (const auto& [id, number] : numbers) {
      const Obj* o = tx.Get(id);
      ASSERT_NE(o, nullptr) << id;
      EXPECT_EQ(o->S("customerNumber"), number);
      EXPECT_FALSE(o->P.contains("agentKey")) << id;
      EXPECT_EQ(agentKey(tx, id).size(), 24u) << id;
    }
    EXPECT_EQ(tx.Get("org.baeckerei")->S("tenantId"), demo::kBakery.tenantId);
    EXPECT_EQ(tx.Get("org.praxis")->S("tenantId"), demo::kPractice.tenantId);
    EXPECT_TRUE(tx.Get("org.kanzlei")->B("hornetConnected"));
    EXPECT_FALSE(tx.Get("org.praxis")->B("hornetConnected"));
    EXPECT_EQ(seededCount(tx, "User", "u."), 11u);
    EXPECT_NE(tx.Get("user.monitoring"), nullptr);
    const Obj* owner = tx.Get("u.inhaber");
    EXPECT_EQ(owner->S("email"), "praxis@" + std::string(demo::kPractice.domain));
    EXPECT_EQ(owner->S("firstName"), "Martin");
    EXPECT_EQ(owner->S("lastName"), "Lorenz");
    EXPECT_TRUE(owner->B("portalAudit"));
    EXPECT_EQ(tx.Get("u.partnerin")->S("firstName"), "Claudia");
    for (const char* id : {"u.admin", "u.kasse", "u.empfang"}) {
      EXPECT_FALSE(tx.D().Secrets.find(std::string("pw:") + id) == tx.D().Secrets.end()) << id;
    }
    // Computers and their history.
    EXPECT_EQ(
        tx.Get("grp.spooler")->Rel.at("members"),
        (std::vector<std::string>{"comp.brandt-srv01", "comp.hartmann-srv", "comp.lorenz-srv"}));
    ASSERT_EQ(seededCount(tx, "WindowsComputer", "comp."), 9u);
    std::map<std::string, const Obj*> byTag;
    for (const Obj* c : tx.Live("WindowsComputer")) byTag[c->S("assetTag")] = c;
    for (int i = 0; i < 9; ++i) {
      const Obj* c = byTag[fmt::format("INV-{}", 1000 + i)];
      ASSERT_NE(c, nullptr) << i;
      EXPECT_EQ(c->S("ipAddress"), fmt::format("192.168.{}.{}", 10 + i / 3, 20 + i));
      EXPECT_EQ(c->ID.rfind("comp.", 0), 0u);
    }
    auto samples = [&](const char* id) -> const PerfList* {
      auto it = tx.D().Perf.find(id);
      return it == tx.D().Perf.end() ? nullptr : &it->second;
    };
    const std::map<std::string, size_t> counts{
        {"comp.brandt-srv01", 1441}, {"comp.hartmann-nb-02", 1441}, {"comp.lorenz-empf", 1416}};
    for (const auto& [id, n] : counts) {
      const PerfList* l = samples(id.c_str());
      ASSERT_NE(l, nullptr) << id;
      EXPECT_EQ(l->size(), n) << id;
    }
    EXPECT_EQ(samples("comp.lorenz-nb-neu"), nullptr);
    const PerfList& srv = *samples("comp.brandt-srv01");
    const Json newest = srv.back().toJson(), dayOld = srv[0].toJson();
    EXPECT_DOUBLE_EQ(newest["v"]["disk:C:"].get<double>(), 7.0);
    EXPECT_DOUBLE_EQ(newest["v"]["disk:D:"].get<double>(), 59.0);
    EXPECT_DOUBLE_EQ(dayOld["v"]["disk:C:"].get<double>(), 9.2);
    EXPECT_DOUBLE_EQ(dayOld["v"]["disk:D:"].get<double>(), 61.2);
    EXPECT_EQ(newest["t"].get<int64_t>() - dayOld["t"].get<int64_t>(), 1440 * 60);
    const Obj* pending = tx.Get("comp.lorenz-nb-neu");
    EXPECT_EQ(pending->S("agentState"), "pending");
    EXPECT_FALSE(pending->B("demoSim"));
    const int64_t beat = seeded.sec - pending->T("lastHeartbeat").sec;
    EXPECT_GE(beat, 180);
    EXPECT_LT(beat, 240);
    EXPECT_FALSE(pending->P.at("inv").contains("printers"));
    const Json& lawPrinters = tx.Get("comp.hartmann-srv")->P.at("inv")["printers"];
    ASSERT_EQ(lawPrinters.size(), 2u);
    EXPECT_TRUE(lawPrinters[1]["shared"].get<bool>());
    bool spoolerAlert = false;
    for (const Obj* a : tx.Live("Alert")) {
      spoolerAlert |= a->S("key").find("comp.hartmann-srv|mon.svc.spooler") != std::string::npos &&
                      a->S("resolutionState") != "255";
    }
    EXPECT_TRUE(spoolerAlert);

    // Media and events.
    const auto media = tx.Live("RemovableMedia");
    ASSERT_EQ(media.size(), 4u);
    int approved = 0;
    for (const Obj* m : media) {
      std::string alertState;
      for (const Obj* a : tx.Live("Alert")) {
        if (a->S("key").ends_with("|mon.media|" + m->ID)) alertState = a->S("resolutionState");
      }
      if (m->S("mediaStatus") == "approved") {
        ++approved;
        EXPECT_EQ(m->S("intuneConfigId"), "plk-removable-" + std::string(demo::kBakery.tenantId));
        EXPECT_EQ(alertState, "255");
      } else {
        EXPECT_EQ(m->S("mediaStatus"), "pending");
        EXPECT_FALSE(alertState.empty());
        EXPECT_NE(alertState, "255");
      }
    }
    EXPECT_EQ(approved, 1);
    const auto incidents = tx.Live("SecurityIncident");
    EXPECT_EQ(incidents.size(), 3u);
    bool failedLogon = false;
    for (const Obj* s : incidents)
      failedLogon |= s->S("externalId") == "win-comp.hartmann-srv-88231";
    EXPECT_TRUE(failedLogon);

    // Scans, network devices, knowledge, software.
    const std::map<std::string, int64_t> scores{
        {"comp.hartmann-srv", 70}, {"comp.brandt-srv01", 92}, {"comp.lorenz-empf", 25}};
    for (const auto& [id, score] : scores) {
      const Obj* c = tx.Get(id);
      EXPECT_EQ(c->I("scanScore"), score) << id;
      EXPECT_EQ(c->S("scanTool"), "Härtungsscanner 2.1");
      const int64_t age = seeded.sec - c->T("scanDate").sec;
      EXPECT_GE(age, 12 * 3600);
      EXPECT_LT(age, 12 * 3600 + 60);
      for (const Json& f : c->P.at("scanFindings")) EXPECT_EQ(f.value("detail", "?"), "");
    }
    const auto net = tx.Live("NetworkDevice");
    ASSERT_EQ(net.size(), 8u);
    int outdated = 0;
    for (const Obj* n : net) {
      EXPECT_FALSE(n->P.contains("_licMonths")) << n->ID;
      EXPECT_EQ(n->S("controller"), n->S("vendor") == "Zyxel" ? "Zyxel Nebula" : "TP-Link Omada");
      outdated += !n->B("firmwareCurrent");
      EXPECT_EQ(n->P.contains("licenseExpiry"), n->S("kind") == "firewall") << n->ID;
    }
    EXPECT_EQ(outdated, 2);
    const std::map<std::string, int64_t> licenceDays{
        {"net.brandt.fw", 210}, {"net.hartmann.fw", 60}, {"net.lorenz.fw", -30}};
    for (const auto& [id, days] : licenceDays) {
      const int64_t left = tx.Get(id)->T("licenseExpiry").sec - seeded.sec;
      EXPECT_LE(left, days * 86400) << id;
      EXPECT_GT(left, days * 86400 - 120) << id;
    }
    const Obj* ap = tx.Get("net.lorenz.ap1");
    EXPECT_EQ(ap->S("onlineState"), "offline");
    EXPECT_EQ(ap->I("clients"), 0);
    const int64_t seen = seeded.sec - tx.Get("net.brandt.fw")->T("lastSeen").sec;  // "BRANDT-FW"
    EXPECT_GE(seen, 9 * 60);
    EXPECT_LT(seen, 10 * 60);
    size_t published = 0;
    for (const Obj* k : tx.Live("KnowledgeArticle")) {
      published += k->S("helpKey").empty() && k->S("status") == "published";
    }
    EXPECT_EQ(published, 3u);
    std::map<std::string, int64_t> licences;
    for (const Obj* s : tx.Live("SoftwareItem")) licences[s->S("displayName")] = s->I("licenses");
    EXPECT_EQ(licences, (std::map<std::string, int64_t>{{"Microsoft 365 Apps for business", 25},
                                                        {"Adobe Acrobat Pro", 5},
                                                        {"Kanzleisoftware", 6},
                                                        {"Praxisverwaltungssystem", 4}}));
  });
  store.reset();

  const std::string second = runDemoOnce(env);
  EXPECT_EQ(second.find("Demo-Daten angelegt"), std::string::npos);
  openStore(env)->Read([&](const Tx& tx) {
    EXPECT_GE(tx.D().Objects.size(), objects);
    EXPECT_EQ(liveCount(tx, "Organisation"), 3u);
    EXPECT_EQ(seededCount(tx, "User", "u."), 11u);
    EXPECT_EQ(seededCount(tx, "WindowsComputer", "comp."), 9u);
  });
}

TEST(DemoSeed, DemoPasswordReplacesTheBuiltInOneAndGuardsOpenAddresses) {
  PelkarEnv env;
  {
    DemoPassword unset(nullptr);
    for (const char* listen : {":0", "0.0.0.0:0", "[::]:0", "192.0.2.1:0"}) {
      const CommandResult open =
          env.run({"server", "--demo", "--listen", listen, "--data", env.dataDir()});
      EXPECT_EQ(open.exitCode, 1) << listen;
      EXPECT_NE(open.err.find(fmt::format("Demo-Modus auf {} nur mit DEMO_PASSWORD – das "
                                          "eingebaute Demo-Kennwort ist öffentlich bekannt",
                                          listen)),
                std::string::npos)
          << open.err;
    }
  }
  DemoPassword set("Eigenes-Demo-Wort-7");
  ServerProcess server(env, {"--demo", "--listen", ":0"});
  ASSERT_TRUE(server.waitForLog("Demo-Daten angelegt"));
  for (const char* user :
       {"admin", "technik", "support", "planung", "kasse", "leitung", "partnerin"}) {
    EXPECT_EQ(login(server, user, "Eigenes-Demo-Wort-7"), 200) << user;
  }
  EXPECT_EQ(login(server, "admin", std::string(kBuiltinDemoPassword)), 401);
  EXPECT_EQ(server.log().find("Eigenes-Demo-Wort-7"), std::string::npos);
}

TEST(DemoSeed, AStoreWithDataGetsOnlyTheBackFillAndADeletedOneIsSeededAgain) {
  DemoPassword unset(nullptr);
  PelkarEnv env;
  runDemoOnce(env);
  {
    auto store = openStore(env);
    store->Write([](Tx& tx) {
      // The contacts as an older version left them: undecided, decided, deleted, no e-mail.
      tx.Mut("u.leitung")->P.erase("portalAudit");
      tx.Mut("u.partnerin")->P["portalAudit"] = false;
      Obj* owner = tx.Mut("u.inhaber");
      owner->P.erase("portalAudit");
      owner->Deleted = true;
      for (const Obj* o : tx.Live("Organisation")) {
        if (o->ID != "org.baeckerei") tx.Mut(o)->Deleted = true;
      }
      for (const Obj* o : tx.Live("Incident")) tx.Mut(o)->Deleted = true;
    });
    store->Save();
  }
  const std::string backfill = runDemoOnce(env);
  EXPECT_EQ(backfill.find("Demo-Daten angelegt"), std::string::npos);
  {
    auto store = openStore(env);
    store->Read([](const Tx& tx) {
      EXPECT_TRUE(tx.Get("u.leitung")->B("portalAudit"));
      EXPECT_FALSE(tx.Get("u.partnerin")->B("portalAudit"));
      EXPECT_TRUE(tx.Get("u.inhaber")->B("portalAudit"));
      EXPECT_EQ(tx.Live("Organisation").size(), 1u);
    });
    // A contact without e-mail is left undecided.
    store->Write([](Tx& tx) {
      Obj* u = tx.Mut("u.leitung");
      u->P.erase("portalAudit");
      u->P["email"] = "";
    });
    store->Save();
  }
  runDemoOnce(env);
  {
    auto store = openStore(env);
    store->Read([](const Tx& tx) { EXPECT_FALSE(tx.Get("u.leitung")->P.contains("portalAudit")); });
    store->Write([](Tx& tx) {
      for (const char* cls : {"Organisation", "Incident"}) {
        for (const Obj* o : tx.Live(cls)) tx.Mut(o)->Deleted = true;
      }
    });
    store->Save();
  }
  const std::string again = runDemoOnce(env);
  EXPECT_NE(again.find("Demo-Daten angelegt"), std::string::npos);
  openStore(env)->Read([](const Tx& tx) {
    EXPECT_EQ(tx.Live("Organisation").size(), 3u);
    EXPECT_FALSE(tx.Get("org.kanzlei")->Deleted);
    EXPECT_FALSE(tx.Get("u.inhaber")->Deleted);
    EXPECT_EQ(tx.Live("WindowsComputer").size(), 9u);
    // The help library's articles still follow the demo's.
    size_t help = 0;
    for (const Obj* k : tx.Live("KnowledgeArticle")) help += !k->S("helpKey").empty();
    EXPECT_GT(help, 0u);
  });
}

TEST(DemoPrinters, OneTableForTheDemoAndTheSimulator) {
  struct Case {
    std::string_view org;
    bool server;
    std::vector<std::pair<std::string_view, bool>> want;  // name, shared
  };
  const Case cases[] = {
      {"org.unbekannt", true, {}},
      {"", false, {}},
      {"org.baeckerei", false, {{"HP LaserJet Pro M428fdw", false}}},
      {"org.baeckerei", true, {{"HP LaserJet Pro M428fdw", true}}},
      {"org.kanzlei", false, {{"Kyocera ECOSYS M5526cdw", false}}},
      {"org.kanzlei", true, {{"Kyocera ECOSYS M5526cdw", true}, {"Kyocera ECOSYS P2040dn", true}}},
      {"org.praxis", false, {{"Brother MFC-L8690CDW", false}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string_view, bool>> got;
    for (const auto& p : demo::demoPrintersForOrg(c.org, c.server))
      got.emplace_back(p.row->name, p.shared);
    EXPECT_EQ(got, c.want) << c.org << " " << c.server;
  }
  const auto law = demo::demoPrintersForOrg("org.kanzlei", true);
  EXPECT_TRUE(law[0].row->isDefault);
  EXPECT_FALSE(law[1].row->isDefault);
  // The simulator's printer inventory of a bakery computer names the same printer.
  const Json sim = parseJson(simPrinterOutput(demo::kBakery.tenantId, "BRANDT-BUERO"));
  ASSERT_EQ(sim.size(), 1u);
  EXPECT_EQ(sim[0]["n"],
            std::string(demo::demoPrintersForOrg("org.baeckerei", false)[0].row->name));
}

}  // namespace
}  // namespace pelkar::testing
