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
// Both POST routes used in these tests, login and setup, get this header. A signed-in request
// starts from a copy of it and appends the session cookie.
const Hdrs kFront{{"X-Requested-With", "Pelkar"}};

// Only the status comes back, which is enough to tell 200 from 401. The session cookie is dropped,
// so a test that needs the session posts to the login route itself and keeps the reply.
int login(const ServerProcess& s, const std::string& user, const std::string& password) {
  const Json body{{"user", user}, {"password", password}};
  return s.request("POST", "/api/login", kFront, body.dump()).status;
}

// One complete server life on env's data directory: start, answer a health check, stop on SIGTERM
// with exit code 0. The process has ended when this returns, so the caller can open the same
// directory itself. The checks are EXPECT and not ASSERT because ASSERT cannot be used in a
// function that returns a value.
std::string runDemoOnce(const PelkarEnv& env) {
  ServerProcess server(env, {"--demo"});
  EXPECT_EQ(server.get("/healthz").status, 200);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.log();
  return server.log();
}

// MasterKeys::fromEnvironment() looks at this process and not at the server's, so useKeysHere()
// has to run first. Call this only once the server on the same directory has stopped.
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

// Holds DEMO_PASSWORD at a value for the length of a scope; null removes it, so that a value from
// the caller's shell cannot change the outcome. Each test creates it before it starts a server.
// The destructor clears the variable and does not bring back an earlier value.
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
    // The server object lives only in this block, so it is gone before openStore() below opens the
    // same data directory in this process.
    ServerProcess server(env, {"--demo"});
    // The logins and the counts below depend on the seeding, so the test stops here if the line
    // never appears.
    ASSERT_TRUE(server.waitForLog("Demo-Daten angelegt"));
    EXPECT_EQ(login(server, "admin", std::string(kBuiltinDemoPassword)), 200);
    EXPECT_EQ(login(server, "kasse", "falsch-falsch-1"), 401);
    const std::string log = server.log();
    // The appended line break pins the end of the log line: text added behind kDemoLogLine would
    // fail the check. The password itself must stay out of the log even though the sign-in form
    // shows it.
    EXPECT_NE(log.find(std::string(kDemoLogLine) + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(std::string(kBuiltinDemoPassword)), std::string::npos);
    // With the demo's accounts the store needs no setup.
    const HttpReply meta = server.get("/api/meta");
    ASSERT_EQ(meta.status, 200);
    EXPECT_FALSE(parseJson(meta.body)["setup"].get<bool>());
    // The sign-in form names the accounts and the public built-in password.
    EXPECT_EQ(parseJson(meta.body)["demo"],
              parseJson(R"({"console":["admin","technik","support","planung"],)"
                        R"("portal":["kasse","leitung","partnerin"],"password":")" +
                        std::string(kBuiltinDemoPassword) + "\"}"));
    EXPECT_EQ(server.request("POST", "/api/setup", kFront, "{}").status, 409);
  }
  auto store = openStore(env);
  // Taken after the server has stopped, so it lies somewhat after the real moment of seeding. Ages
  // measured against it come out a little too large and remaining times a little too small, which
  // is why the ranges below are open to one side only, by a minute or two.
  const Time seeded = Time::now();
  size_t objects = 0;
  store->Read([&](const Tx& tx) {
    // Kept for the check after the second start, which may add objects but must not lose any.
    objects = tx.D().Objects.size();
    // Customers and staff.
    const std::map<std::string, std::string> numbers{
        {"org.baeckerei", "10001"}, {"org.kanzlei", "10002"}, {"org.praxis", "10003"}};
    EXPECT_EQ(liveCount(tx, "Organisation"), 3u);
    for (const auto& [id, number] : numbers) {
      const Obj* o = tx.Get(id);
      ASSERT_NE(o, nullptr) << id;
      EXPECT_EQ(o->S("customerNumber"), number);
      // The agent key is not a property of the organisation, where a reader of the object would
      // see it; agentKey() must still deliver one of 24 characters.
      EXPECT_FALSE(o->P.contains("agentKey")) << id;
      EXPECT_EQ(agentKey(tx, id).size(), 24u) << id;
    }
    EXPECT_EQ(tx.Get("org.baeckerei")->S("tenantId"), demo::kBakery.tenantId);
    EXPECT_EQ(tx.Get("org.praxis")->S("tenantId"), demo::kPractice.tenantId);
    EXPECT_TRUE(tx.Get("org.kanzlei")->B("hornetConnected"));
    EXPECT_FALSE(tx.Get("org.praxis")->B("hornetConnected"));
    // The prefix "u." does not match user.monitoring, which is why that account is checked
    // separately and is not among the eleven.
    EXPECT_EQ(seededCount(tx, "User", "u."), 11u);
    EXPECT_NE(tx.Get("user.monitoring"), nullptr);
    const Obj* owner = tx.Get("u.inhaber");
    EXPECT_EQ(owner->S("email"), "praxis@" + std::string(demo::kPractice.domain));
    EXPECT_EQ(owner->S("firstName"), "Martin");
    EXPECT_EQ(owner->S("lastName"), "Lorenz");
    EXPECT_TRUE(owner->B("portalAudit"));
    EXPECT_EQ(tx.Get("u.partnerin")->S("firstName"), "Claudia");
    // Password entries are kept apart from the user objects, in the store's secrets under "pw:"
    // and the user's id.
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
      // A tag that no computer carries yields a null pointer here, because operator[] adds an
      // empty entry. The next check then stops the test before the pointer is used.
      const Obj* c = byTag[fmt::format("INV-{}", 1000 + i)];
      ASSERT_NE(c, nullptr) << i;
      // The integer division puts three consecutive computers into each subnet, while the last
      // part keeps counting. For i = 4 the tag is INV-1004, 10 + 4 / 3 gives 11 and 20 + 4 gives
      // 24, so the address is 192.168.11.24.
      EXPECT_EQ(c->S("ipAddress"), fmt::format("192.168.{}.{}", 10 + i / 3, 20 + i));
      // byTag was filled from every live computer, including any that a sync has added, so this
      // makes sure that the tag belongs to one of the demo's own.
      EXPECT_EQ(c->ID.rfind("comp.", 0), 0u);
    }
    // Null means that the computer has no entry at all in the performance data, which is what the
    // pending notebook must show.
    auto samples = [&](const char* id) -> const PerfList* {
      auto it = tx.D().Perf.find(id);
      return it == tx.D().Perf.end() ? nullptr : &it->second;
    };
    // One sample a minute over 24 hours, with both ends counted, makes 1440 + 1 = 1441. The
    // reception computer, which the demo shows as offline, has 25 fewer: 1441 - 25 = 1416.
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
    // The drive values are percent free. Over the day both drives lose 2.2 points: C: goes from
    // 9.2 to 7.0 and D: from 61.2 to 59.0.
    EXPECT_DOUBLE_EQ(newest["v"]["disk:C:"].get<double>(), 7.0);
    EXPECT_DOUBLE_EQ(newest["v"]["disk:D:"].get<double>(), 59.0);
    EXPECT_DOUBLE_EQ(dayOld["v"]["disk:C:"].get<double>(), 9.2);
    EXPECT_DOUBLE_EQ(dayOld["v"]["disk:D:"].get<double>(), 61.2);
    EXPECT_EQ(newest["t"].get<int64_t>() - dayOld["t"].get<int64_t>(), 1440 * 60);
    const Obj* pending = tx.Get("comp.lorenz-nb-neu");
    EXPECT_EQ(pending->S("agentState"), "pending");
    EXPECT_FALSE(pending->B("demoSim"));
    // The last heartbeat is set three minutes before the seeding. The upper limit leaves one
    // minute for the rest of the server run, since seeded is read only afterwards.
    const int64_t beat = seeded.sec - pending->T("lastHeartbeat").sec;
    EXPECT_GE(beat, 180);
    EXPECT_LT(beat, 240);
    EXPECT_FALSE(pending->P.at("inv").contains("printers"));
    const Json& lawPrinters = tx.Get("comp.hartmann-srv")->P.at("inv")["printers"];
    ASSERT_EQ(lawPrinters.size(), 2u);
    EXPECT_TRUE(lawPrinters[1]["shared"].get<bool>());
    bool spoolerAlert = false;
    for (const Obj* a : tx.Live("Alert")) {
      // An alert's key holds the computer and the rule, joined by a bar. State 255 is left out
      // because it is the one that the alert of an approved medium ends in, as checked further
      // down; here the alert must still be standing.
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
        // The key ends with the medium's id, which ties the alert to this one medium. If no alert
        // matches, alertState stays empty, and the pending branch tests for that first, as an
        // empty state would also pass as "not 255".
        if (a->S("key").ends_with("|mon.media|" + m->ID)) alertState = a->S("resolutionState");
      }
      if (m->S("mediaStatus") == "approved") {
        ++approved;
        // The name is made of a fixed prefix and the tenant id, so this also shows that the one
        // approved medium belongs to the bakery.
        EXPECT_EQ(m->S("intuneConfigId"), "plk-removable-" + std::string(demo::kBakery.tenantId));
        EXPECT_EQ(alertState, "255");
      } else {
        EXPECT_EQ(m->S("mediaStatus"), "pending");
        EXPECT_FALSE(alertState.empty());
        EXPECT_NE(alertState, "255");
      }
    }
    EXPECT_EQ(approved, 1);
    // The demo's own from the computers' event logs; the Microsoft 365 pass adds the
    // simulated tenants' Defender incidents beside them once it has run.
    size_t fromEvents = 0;
    bool failedLogon = false;
    for (const Obj* s : tx.Live("SecurityIncident")) {
      if (s->S("source") != "Windows-Ereignisprotokoll") continue;
      ++fromEvents;
      failedLogon |= s->S("externalId") == "win-comp.hartmann-srv-88231";
    }
    EXPECT_EQ(fromEvents, 3u);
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
      // The fallback "?" makes a finding without a detail field fail: the field has to be there
      // and has to be empty.
      for (const Json& f : c->P.at("scanFindings")) EXPECT_EQ(f.value("detail", "?"), "");
    }
    const auto net = tx.Live("NetworkDevice");
    ASSERT_EQ(net.size(), 8u);
    int outdated = 0;
    for (const Obj* n : net) {
      EXPECT_FALSE(n->P.contains("_licMonths")) << n->ID;
      EXPECT_EQ(n->S("controller"), n->S("vendor") == "Zyxel" ? "Zyxel Nebula" : "TP-Link Omada");
      outdated += !n->B("firmwareCurrent");
      // Two truth values are compared, so the rule holds both ways: a firewall must have an expiry
      // date, and a device of another kind must not have one.
      EXPECT_EQ(n->P.contains("licenseExpiry"), n->S("kind") == "firewall") << n->ID;
    }
    EXPECT_EQ(outdated, 2);
    const std::map<std::string, int64_t> licenceDays{
        {"net.brandt.fw", 210}, {"net.hartmann.fw", 60}, {"net.lorenz.fw", -30}};
    for (const auto& [id, days] : licenceDays) {
      // The allowed window is the two minutes below the full number of days. For net.lorenz.fw,
      // -30 days are -2,592,000 seconds, so left must lie above -2,592,120 and not above
      // -2,592,000: a licence that has already run out.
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
      // Articles with a helpKey come from the help library and not from the demo, so they are left
      // out of the count.
      published += k->S("helpKey").empty() && k->S("status") == "published";
    }
    // Beside the three of the knowledge section, two of the service desk's are published.
    EXPECT_EQ(published, 5u);
    std::map<std::string, int64_t> licences;
    for (const Obj* s : tx.Live("SoftwareItem")) licences[s->S("displayName")] = s->I("licenses");
    // Comparing whole maps fails on a missing item, on a wrong number and on an extra name. Two
    // items with the same name would fall together into one entry.
    EXPECT_EQ(licences, (std::map<std::string, int64_t>{{"Microsoft 365 Apps for business", 25},
                                                        {"Adobe Acrobat Pro", 5},
                                                        {"Kanzleisoftware", 6},
                                                        {"Praxisverwaltungssystem", 4}}));
  });
  // The next server run works on the same directory, so this process lets go of its store first.
  store.reset();

  const std::string second = runDemoOnce(env);
  EXPECT_EQ(second.find("Demo-Daten angelegt"), std::string::npos);
  openStore(env)->Read([&](const Tx& tx) {
    // The first run may have been stopped before its Microsoft 365 pass, so the total can grow.
    // The demo's own objects are counted by their fixed ids and must not have doubled.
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
    // No host, the two wildcard addresses, and one concrete address that this machine need not
    // have. For the last one the message about the password must appear as well, and not an error
    // about an address that cannot be bound.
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
  // Created after the block above, whose guard clears the variable when it ends. With a password
  // set, the first of the refused addresses now starts.
  DemoPassword set("Eigenes-Demo-Wort-7");
  ServerProcess server(env, {"--demo", "--listen", ":0"});
  ASSERT_TRUE(server.waitForLog("Demo-Daten angelegt"));
  for (const char* user :
       {"admin", "technik", "support", "planung", "kasse", "leitung", "partnerin"}) {
    EXPECT_EQ(login(server, user, "Eigenes-Demo-Wort-7"), 200) << user;
  }
  // The operator's password takes the place of the built-in one; it is not accepted beside it.
  EXPECT_EQ(login(server, "admin", std::string(kBuiltinDemoPassword)), 401);
  EXPECT_EQ(server.log().find("Eigenes-Demo-Wort-7"), std::string::npos);
  // The operator's own password is theirs to hand out: the sign-in form names only accounts.
  const Json demo = parseJson(server.get("/api/meta").body)["demo"];
  EXPECT_EQ(demo["console"][0], "admin");
  EXPECT_FALSE(demo.contains("password")) << demo.dump();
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
        // The bakery stays as the only live organisation, and the next loop removes every
        // incident. One organisation alone must still count as a store with data, so the next
        // start must not seed.
        if (o->ID != "org.baeckerei") tx.Mut(o)->Deleted = true;
      }
      for (const Obj* o : tx.Live("Incident")) tx.Mut(o)->Deleted = true;
    });
    // The next server is another process and sees only what has been saved to the data directory.
    store->Save();
  }
  const std::string backfill = runDemoOnce(env);
  EXPECT_EQ(backfill.find("Demo-Daten angelegt"), std::string::npos);
  {
    auto store = openStore(env);
    store->Read([](const Tx& tx) {
      // The missing decision is filled in with true, the stored false survives, and the deleted
      // contact is filled in too. Get() still finds deleted objects, whereas Live() shows that the
      // two deleted organisations have not come back.
      EXPECT_TRUE(tx.Get("u.leitung")->B("portalAudit"));
      EXPECT_FALSE(tx.Get("u.partnerin")->B("portalAudit"));
      EXPECT_TRUE(tx.Get("u.inhaber")->B("portalAudit"));
      EXPECT_EQ(tx.Live("Organisation").size(), 1u);
    });
    // A contact without e-mail is left undecided.
    store->Write([](Tx& tx) {
      Obj* u = tx.Mut("u.leitung");
      u->P.erase("portalAudit");
      // The decision is removed again along with the address, so that only the missing address can
      // keep the next start from filling it in.
      u->P["email"] = "";
    });
    store->Save();
  }
  runDemoOnce(env);
  {
    auto store = openStore(env);
    // The test asks whether the property exists, because B() alone would not tell a missing
    // decision from a stored false.
    store->Read([](const Tx& tx) { EXPECT_FALSE(tx.Get("u.leitung")->P.contains("portalAudit")); });
    store->Write([](Tx& tx) {
      // With no live organisation and no live incident left the store counts as empty, although
      // its users, computers and the deleted objects themselves are still there.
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
    // The seeding uses the same fixed ids again, so it brings the deleted objects back to life
    // instead of making second ones; the nine computers that were never deleted are not doubled
    // either.
    EXPECT_FALSE(tx.Get("org.kanzlei")->Deleted);
    EXPECT_FALSE(tx.Get("u.inhaber")->Deleted);
    EXPECT_EQ(tx.Live("WindowsComputer").size(), 9u);
    // The help library's articles still follow the demo's.
    size_t help = 0;
    for (const Obj* k : tx.Live("KnowledgeArticle")) help += !k->S("helpKey").empty();
    EXPECT_GT(help, 0u);
  });
}

// The first live object whose title or display name is exactly this text, or null if there is
// none. Callers check for null before they use it.
const Obj* byTitle(const Tx& tx, const char* cls, std::string_view title) {
  for (const Obj* o : tx.Live(cls)) {
    if (o->S("title") == title || o->S("displayName") == title) return o;
  }
  return nullptr;
}

// Whole hours, with the rest cut off. Because ref is read a little after the seeding, 48 hours and
// 30 seconds still give 48, while a time that is one second short of 48 hours would give 47.
int64_t hoursBefore(const Time& t, const Time& ref) {
  return (ref.sec - t.sec) / 3600;
}

// The service desk's work as the seeding leaves it, and the provider's side that the first
// tick adds at the start, with the vault's secrets read back through its own route.
TEST(DemoSeed, WorkItemsAndTheProviderSideOfAFreshDemo) {
  DemoPassword unset(nullptr);
  PelkarEnv env;
  std::map<std::string, std::string> secrets;  // title -> password as the route shows it
  {
    ServerProcess server(env, {"--demo"});
    ASSERT_TRUE(server.waitForLog("Demo-Daten angelegt"));
    const Json body{{"user", "admin"}, {"password", std::string(kBuiltinDemoPassword)}};
    const HttpReply in = server.request("POST", "/api/login", kFront, body.dump());
    ASSERT_EQ(in.status, 200) << in.body;
    Hdrs as = kFront;
    // The session id from the login reply is sent back as a cookie, added to a copy so that kFront
    // stays as it is.
    as.emplace_back("Cookie", "sid=" + sidOf(in));
    const HttpReply list = server.get("/api/credentials", as);
    ASSERT_EQ(list.status, 200) << list.body;
    const Json items = parseJson(list.body)["items"];
    ASSERT_EQ(items.size(), 5u);
    for (const Json& c : items) {
      // The list only tells that a secret exists; its text comes from a route of its own for each
      // entry. The texts are collected by title, so two entries with the same title would leave
      // fewer than the five expected below.
      EXPECT_TRUE(c["hasSecret"].get<bool>());
      const HttpReply sec =
          server.get("/api/credentials/" + c["id"].get<std::string>() + "/secret", as);
      ASSERT_EQ(sec.status, 200) << sec.body;
      secrets[c["title"].get<std::string>()] = parseJson(sec.body)["secret"].get<std::string>();
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.log();
  }
  EXPECT_EQ(secrets, (std::map<std::string, std::string>{
                         {"Firewall Zyxel USG Flex – Admin", "Rm!3vt-Lamp-1974"},
                         {"WLAN Filiale (WPA3)", "Milk&Garten-FUNK-36"},
                         {"Notfallkonto 1 (Break-Glass)", "Tp-Reserve-4m8J?z6Rn1"},
                         {"Firewall Zyxel – Admin", "Qd#Gx-1983-k5M"},
                         {"Praxissoftware medatixx – Administrator", "Lvo!Kanzel-7368"}}));

  auto store = openStore(env);
  const Time now = Time::now();
  store->Read([&](const Tx& tx) {
    // Incidents in every state, with their worked time.
    struct Want {
      const char* title;
      const char* status;
      int64_t worked;
    };
    const Want incidents[] = {
        {"Kassensystem druckt keine Bons", "WaitCustomer", 35},
        {"Outlook fragt ständig nach dem Kennwort", "InProgress", 35},
        {"Notebook extrem langsam", "WaitAppt", 0},
        {"WLAN im Verkaufsraum bricht ab", "Closed", 45},
        {"Etikettendrucker druckt leere Etiketten", "Closed", 15},
        {"Kein Zugriff auf Ordner „Buchhaltung“", "WaitThird", 0},
        {"Scan-to-Mail am Multifunktionsgerät funktioniert nicht", "Escalated", 60},
        {"Ausfall Internet am Standort Bäckerei", "Open", 30},
    };
    std::map<std::string, const Obj*> inc;
    for (const Want& w : incidents) {
      const Obj* o = byTitle(tx, "Incident", w.title);
      ASSERT_NE(o, nullptr) << w.title;
      inc[w.title] = o;
      EXPECT_EQ(o->S("status"), w.status) << w.title;
      EXPECT_EQ(o->I("timeWorked"), w.worked) << w.title;
    }
    const Obj* i1 = inc["Kassensystem druckt keine Bons"];
    const Obj* i4 = inc["WLAN im Verkaufsraum bricht ab"];
    const Obj* i5 = inc["Etikettendrucker druckt leere Etiketten"];
    // Resolved 48 hours ago and created 72 hours ago means one day of work. The second incident
    // was solved within two hours, 120 - 118.
    EXPECT_EQ(hoursBefore(i4->T("resolvedDate"), now), 48);
    EXPECT_EQ(hoursBefore(i4->Created, now), 72);
    EXPECT_EQ(hoursBefore(i5->T("resolvedDate"), now), 118);
    EXPECT_EQ(hoursBefore(i5->Created, now), 120);
    // The first two closed incidents carry the demo's survey answers.
    std::vector<const Obj*> closed;
    for (const Obj* o : tx.Live("Incident")) {
      if (o->S("status") == "Closed") closed.push_back(o);
    }
    // The two entries are read by index below, so the test has to stop if there are fewer. "First"
    // means the order in which Live() returns them.
    ASSERT_GE(closed.size(), 2u);
    EXPECT_EQ(closed[0]->I("csatScore"), 5);
    EXPECT_EQ(closed[0]->S("csatComment"), "Schnell und freundlich, danke!");
    EXPECT_EQ(closed[1]->I("csatScore"), 2);
    EXPECT_EQ(closed[1]->S("csatComment"),
              "Hat leider drei Tage gedauert, bis sich jemand gemeldet hat.");
    EXPECT_TRUE(closed[1]->B("csatFollowUp"));
    EXPECT_EQ(closed[1]->T("csatSent"), closed[1]->T("closedDate"));
    // i1's answer from the shop floor is the customer's own, three hours old.
    const LogEntry* answer = nullptr;
    for (const LogEntry& l : i1->Log) {
      if (l.Text == "Ja, bis 10 Uhr ist wenig los.") answer = &l;
    }
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->Kind.view(), "enduser");
    EXPECT_FALSE(answer->Private);
    EXPECT_EQ(answer->Minutes, 0);
    EXPECT_EQ(hoursBefore(answer->At, now), 3);
    const Obj* receipt =
        byTitle(tx, "KnowledgeArticle", "Bondrucker verliert Treiber nach Windows-Update");
    const Obj* printer = byTitle(tx, "KnowledgeArticle", "Drucker druckt nicht – erste Schritte");
    const Obj* problem =
        byTitle(tx, "Problem", "Bondrucker verlieren Treiber nach Windows-Funktionsupdate");
    ASSERT_TRUE(receipt && printer && problem);
    EXPECT_EQ(i1->Rel.at("knowledge"), std::vector<std::string>{receipt->ID});
    EXPECT_EQ(i1->Rel.at("problem"), std::vector<std::string>{problem->ID});
    EXPECT_TRUE(problem->B("knownError"));
    // The general printer article is linked to the support service, while the incident above links
    // the one on receipt printers.
    EXPECT_EQ(tx.Get("so.support")->Rel.at("knowledge"), std::vector<std::string>{printer->ID});
    const Obj* major = inc["Ausfall Internet am Standort Bäckerei"];
    EXPECT_TRUE(major->B("isParent"));
    int children = 0;
    for (const Obj* o : tx.Live("Incident")) {
      auto p = o->Rel.find("parent");
      if (p == o->Rel.end()) continue;
      // Any incident that has a parent must belong to the outage, and the count after the loop
      // makes sure that there are two of them.
      EXPECT_EQ(p->second, std::vector<std::string>{major->ID});
      ++children;
    }
    EXPECT_EQ(children, 2);

    // Requests, changes and the release.
    const Obj* sr1 = byTitle(tx, "ServiceRequest", "Neuer Mitarbeiter: Lukas Brenner");
    ASSERT_NE(sr1, nullptr);
    EXPECT_EQ(sr1->S("source"), "src.portal");
    EXPECT_EQ(sr1->Rel.at("affectedUser"), std::vector<std::string>{"u.kasse"});
    EXPECT_EQ(sr1->Rel.at("offering"), std::vector<std::string>{"ro.newuser"});
    const Obj* sr2 = byTitle(tx, "ServiceRequest", "Adobe Acrobat Pro");
    ASSERT_NE(sr2, nullptr);
    bool approved = false;
    for (const Obj* a : tx.Live("ReviewActivity")) {
      if (a->R1("parentWorkItem") != sr2->ID) continue;
      for (const Json& r : a->P.at("reviewers")) {
        // The decision counts only on an activity of this request and only from this reviewer; an
        // approval elsewhere in the demo does not help.
        approved |= r.value("user", "") == "u.partnerin" && r.value("decision", "") == "approved";
      }
    }
    EXPECT_TRUE(approved);
    const Obj* standard =
        byTitle(tx, "ChangeRequest", "Firewall-Firmware Zyxel USG FLEX aktualisieren");
    ASSERT_NE(standard, nullptr);
    // Carried out: a change request has no completed status of its own, the work-item rules
    // close it with its resolution date once every activity is done.
    EXPECT_EQ(standard->S("status"), "Closed");
    EXPECT_FALSE(standard->T("resolvedDate").isZero());
    size_t done = 0;
    for (const char* cls : {"ReviewActivity", "ManualActivity"}) {
      for (const Obj* a : tx.Live(cls)) {
        if (a->R1("parentWorkItem") != standard->ID) continue;
        EXPECT_EQ(a->S("status"), "Completed") << a->S("title");
        ++done;
      }
    }
    // Without this lower limit the loop would also pass if the change had no activities at all.
    EXPECT_GE(done, 2u);
    const Obj* patch = nullptr;
    for (const Obj* c : tx.Live("ChangeRequest")) {
      if (c->S("title").starts_with("Windows Server 2025")) patch = c;
    }
    ASSERT_NE(patch, nullptr);
    const Time start = patch->T("scheduledStart"), end = patch->T("scheduledEnd");
    // The start is 96 hours after the seeding, cut down to the full hour. Seeded at 10:25, it
    // falls on 10:00 four days later, 95 hours and 35 minutes ahead. The lower limit therefore
    // lies at 95 hours, less two minutes for the time that has passed since.
    EXPECT_EQ(start.sec % 3600, 0);
    EXPECT_GT(start.sec - now.sec, 95 * 3600 - 120);
    EXPECT_LE(start.sec - now.sec, 96 * 3600);
    EXPECT_EQ(end.sec - start.sec, 2 * 3600);
    const Obj* review = nullptr;
    for (const Obj* a : tx.Live("ReviewActivity")) {
      if (a->R1("parentWorkItem") == patch->ID) review = a;
    }
    ASSERT_NE(review, nullptr);
    const Json& reviewers = review->P.at("reviewers");
    ASSERT_EQ(reviewers.size(), 2u);
    // The first reviewer has not decided yet and so has no time of decision; the second decided 20
    // hours before the seeding.
    EXPECT_FALSE(reviewers[0].contains("at"));
    EXPECT_EQ(hoursBefore(parseRFC3339(reviewers[1]["at"].get<std::string>()).value(), now), 20);
    const Obj* release = byTitle(tx, "ReleaseRecord", "Rollout Kanzleisoftware 11.3");
    ASSERT_NE(release, nullptr);
    // Ten days ahead to the second, not cut to the hour.
    const int64_t ahead = release->T("scheduledStart").sec - now.sec - 240 * 3600;
    EXPECT_LE(ahead, 0);
    EXPECT_GT(ahead, -120);
    EXPECT_EQ(liveCount(tx, "ProviderContract"), 4u);
    EXPECT_EQ(liveCount(tx, "NetworkSite"), 2u);
    size_t notices = 0;  // beside the ones the Microsoft 365 pass takes from service health
    for (const Obj* a : tx.Live("Announcement")) notices += !a->P.contains("m365IssueId");
    EXPECT_EQ(notices, 1u);
    // The heartbeat check at the end of the seeding.
    const Obj* reception = tx.Get("comp.lorenz-empf");
    EXPECT_EQ(reception->S("onlineState"), "offline");
    bool beatAlert = false;
    for (const Obj* a : tx.Live("Alert")) {
      beatAlert |= a->S("key").find("comp.lorenz-empf|mon.heartbeat") != std::string::npos;
    }
    EXPECT_TRUE(beatAlert);

    // The provider's side.
    for (const char* m : {"mspDemo.base", "mspDemo.sched", "mspDemo.csat"}) {
      // The tick skips a section whose marker is set. A missing marker would make that section run
      // once more and add its data a second time.
      EXPECT_FALSE(tx.SettingStr(m, "").empty()) << m;
    }
    size_t plans = 0;
    for (const Obj* p : tx.Live("MaintenancePlan")) {
      EXPECT_EQ(p->R1("org"), "org.kanzlei");
      ++plans;
    }
    EXPECT_EQ(plans, 11u);
    EXPECT_EQ(tx.SettingStr("invoicePrefix", ""), "RE-");
    // The next number is still the first one, so the seeding has not used up an invoice number.
    EXPECT_EQ(tx.SettingInt("invoiceNextNo", 0), 1);
    EXPECT_EQ(tx.SettingInt("vatRate", 0), 19);
    for (const char* org : {"org.baeckerei", "org.kanzlei", "org.praxis"}) {
      EXPECT_NE(tx.Get(org)->S("address").find('\n'), std::string::npos) << org;
    }
    const Json& onboarding = tx.Get("org.kanzlei")->P.at("onboarding");
    for (const char* item : {"gdap", "welcome", "kickoff"}) {
      EXPECT_EQ(onboarding[item]["by"], "Alex Roth") << item;
    }
    const auto appts = tx.Live("Appointment");
    EXPECT_GE(appts.size(), 3u);
    EXPECT_LE(appts.size(), 5u);
    for (const Obj* a : appts) {
      // The expected status follows from each appointment's own start, so the check does not
      // depend on the weekday or the hour at which the test runs.
      EXPECT_EQ(a->S("status"), a->T("start") < now ? "done" : "planned") << a->S("displayName");
    }
  });
}

TEST(DemoPrinters, OneTableForTheDemoAndTheSimulator) {
  struct Case {
    std::string_view org;
    bool server;
    std::vector<std::pair<std::string_view, bool>> want;  // name, shared
  };
  // An unknown or empty organisation gives an empty list and no error. The server flag turns
  // sharing on, and for the law firm it also adds a second printer that its other computers do not
  // list.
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
  // Only the first of the law firm's two printers is the default one, so the order of the rows
  // matters here.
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
