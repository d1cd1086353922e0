// Enrolment: the answer and the computer it files, the refusals, which computer is found
// again, and the states a re-enrolment leaves.
#include <re2/re2.h>

#include <chrono>

#include "agent_fixture.h"
#include "base/text.h"
#include "server/access.h"
#include "store/ids.h"

namespace pelkar::testing {
namespace {

using Enroll = AgentTest;

// Reads the events back from the log's files on disk and decodes them line by line, so a test sees
// what was actually written and not a state in memory.
std::vector<SecEvent> secEvents(App& app) {
  SecLog& log = accessGuards(app).log;
  std::vector<SecEvent> out;
  for (const std::string& f : log.files()) {
    for (const std::string& line : readLines(log.dir() + "/" + f).lines) {
      out.push_back(log.decode(line));
    }
  }
  return out;
}

// Counts over the whole log, so a caller that wants the events of one step has to take the
// difference of two readings.
int reenrollEvents(App& app) {
  int n = 0;
  for (const SecEvent& e : secEvents(app)) n += e.Event == "agent.reenroll";
  return n;
}

// Host name and machine ID are sent with blanks around them and must be stored without, since both
// serve to find the computer again.
TEST_F(Enroll, NewComputerIsFiledAndGetsAToken) {
  const std::string o = org("schluessel-a");
  const Answer a = enroll({{"key", "schluessel-a"},
                           {"hostname", "  PC-01 "},
                           {"os", "Windows 11 Pro (10.0.22631)"},
                           {"machine_id", " 4c4c-11 "},
                           {"version", "2.3.0"}});
  ASSERT_EQ(a.code, 200) << a.body;
  // Open, yet behind the security headers; no console header is asked for.
  EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
  const Json d = parseJson(a.body);
  EXPECT_TRUE(RE2::FullMatch(d["device_id"].get<std::string>(), "[0-9a-f]{20}"));
  // 43 characters of the URL-safe Base64 alphabet are what 32 bytes give without padding.
  EXPECT_TRUE(RE2::FullMatch(d["token"].get<std::string>(), "[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(d["state"], "pending");

  const Obj pc = stored(d["device_id"]);
  EXPECT_EQ(pc.Class, "WindowsComputer");
  EXPECT_EQ(pc.Num, 0);
  // The whole property map is compared, so an additional property fails the test just as a missing
  // one does.
  const Props want{{"agentState", "pending"},
                   {"agentVersion", "2.3.0"},
                   {"assetStatus", "as.deployed"},
                   {"displayName", "PC-01"},
                   {"health", "unknown"},
                   {"machineId", "4c4c-11"},
                   {"os", "Windows 11 Pro (10.0.22631)"}};
  EXPECT_EQ(pc.P, want);
  EXPECT_EQ(pc.R1("org"), o);
  ASSERT_EQ(pc.History.size(), 1u);
  EXPECT_EQ(pc.History[0].What, "Durch Agent ermittelt");
  EXPECT_EQ(pc.History[0].By, "Agent-Connector");
  const std::string secret =
      app->store().Read([&](const Tx& tx) { return tx.D().Secrets.at("dev:" + pc.ID); });
  // The store holds only the token's hash, under "dev:" plus the computer's ID. The plain token
  // appears in the answer alone.
  EXPECT_EQ(secret, sha(d["token"].get<std::string>()));
}

// The rows lie on both sides of the limits: 255 characters pass for host name and machine ID and
// 256 do not, and for the OS 400 pass and 401 do not. A missing or malformed value gives 400,
// whereas a well-formed but unknown key gives 403.
TEST_F(Enroll, Refusals) {
  org("gueltig");
  const std::string h255(255, 'h'), h256(256, 'h');
  std::string os400, os401(401, 'o');
  // A limit counted in bytes would refuse this value, so the accepted last row proves that
  // characters are counted.
  for (int i = 0; i < 400; ++i) os400 += "ü";  // 800 bytes, 400 characters
  struct Case {
    std::string body;
    int code;
    std::string error;
  } cases[] = {
      {R"({"key":"falsch","hostname":"PC"})", 403, "Schlüssel ungültig"},
      {R"({"key":"gueltig","hostname":" \t"})", 400, "ungültige Anfrage"},
      {R"({"key":"","hostname":"PC"})", 400, "ungültige Anfrage"},
      {R"({"key":"gueltig","hostname":")" + h256 + R"("})", 400, "ungültige Anfrage"},
      {R"({"key":"gueltig","hostname":"PC","machine_id":")" + h256 + R"("})", 400,
       "ungültige Anfrage"},
      {R"({"key":"gueltig","hostname":"PC","version":2})", 400, "ungültige Anfrage"},
      {R"({"key":"gueltig",)", 400, "ungültige Anfrage"},
      {R"({"key":"gueltig","hostname":"PC","os":")" + std::string(kMaxJsonBody, 'x') + R"("})", 400,
       "ungültige Anfrage"},
      {R"({"key":"gueltig","hostname":"PC","os":")" + os401 + R"("})", 400, "ungültige Anfrage"},
      {R"({"key":"gueltig","hostname":"PC","version":")" + os401 + R"("})", 400,
       "ungültige Anfrage"},
      {R"({"key":"gueltig","hostname":")" + h255 + R"(","machine_id":")" + h255 + R"(","os":")" +
           os400 + R"("})",
       200, ""},
  };
  for (const Case& c : cases) {
    Answer a = post("/agent/enroll", c.body);
    // Only the first 80 bytes are shown, as some bodies are very long.
    EXPECT_EQ(a.code, c.code) << c.body.substr(0, 80);
    // An empty error marks the accepted row, whose answer holds a token and cannot be compared
    // with a fixed text.
    if (!c.error.empty()) {
      EXPECT_EQ(parseJson(a.body), Json({{"error", c.error}}));
    }
  }
  // Set only after the table, because it would also refuse the row that expects 200. The key is
  // valid here, so the setting alone causes the refusal.
  setting("agentApproval", "reject");
  Answer a = post("/agent/enroll", R"({"key":"gueltig","hostname":"PC"})");
  EXPECT_EQ(a.code, 403);
  EXPECT_EQ(parseJson(a.body)["error"],
            "Neue Agents werden derzeit abgelehnt (Einstellung in der Verwaltung)");
  // The network guard stands in front of the agent's routes too.
  Answer outside = enroll({{"key", "gueltig"}, {"hostname", "PC"}}, "203.0.113.5:4000");
  EXPECT_EQ(outside.code, 403);
  // The rejecting setting is still active and would answer 403 as well. The plain text instead of
  // a JSON error shows that the network guard answered first.
  EXPECT_EQ(outside.body, "Zugriff aus diesem Netz nicht erlaubt\n");
  // Nothing of the refused requests was filed.
  const size_t pcs =
      app->store().Read([](const Tx& tx) { return tx.Live("WindowsComputer").size(); });
  // The one computer is that of the table's accepted row.
  EXPECT_EQ(pcs, 1u);
}

// The clock stands still, so all attempts fall into the same moment. Successful enrolments count
// towards the limit too.
TEST_F(Enroll, FortyFirstAttemptFromOneAddressIsRefused) {
  org("k");
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(enroll({{"key", "k"}, {"hostname", "PC"}}, "10.1.1.1:4000").code, 200) << i;
  }
  // Another port on the same address does not help, as the limit goes by address. The next address
  // still gets through.
  Answer refused = enroll({{"key", "k"}, {"hostname", "PC"}}, "10.1.1.1:4001");
  EXPECT_EQ(refused.code, 429);
  EXPECT_EQ(refused.body, "{\"error\":\"zu viele Versuche\"}\n");
  EXPECT_EQ(enroll({{"key", "k"}, {"hostname", "PC"}}, "10.1.1.2:4000").code, 200);
}

// A machine ID decides if the agent sends one and the customer has it stored, even under another
// name. The name, compared without regard to case and outer blanks, serves only when neither side
// has a machine ID. A computer of another customer is not taken over even if both values agree.
TEST_F(Enroll, WhichComputerIsFoundAgain) {
  // One customer per case, so that the cases do not see each other's computers.
  struct Case {
    const char* name;
    const char* storedName;
    const char* storedMachine;  // null: no property
    bool storedElsewhere;       // the stored computer belongs to another customer
    const char* host;
    const char* machine;
    bool reused;
  } cases[] = {
      {"Name ohne Maschinen-ID", " pc-01", nullptr, false, "PC-01 ", "", true},
      {"Name mit leerer Maschinen-ID", "PC-02", "", false, "pc-02", "", true},
      {"gleiche Maschinen-ID, anderer Name", "Alt", "M-3", false, "Neu", " M-3 ", true},
      {"geänderte Maschinen-ID", "PC-04", "M-4", false, "PC-04", "M-4b", false},
      {"Name, aber gespeicherte Maschinen-ID", "PC-05", "M-5", false, "PC-05", "", false},
      {"Maschinen-ID beim anderen Kunden", "PC-06", "M-6", true, "PC-06", "M-6", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "key-" + std::to_string(++n);
    const std::string mine = org(key), other = org("anders-" + key);
    // Written directly to the store and without a token, so that the table tests the search alone
    // and not the handling of a computer whose agent is still signed in.
    const std::string old = app->store().Write([&](Tx& tx) {
      Obj pc;
      pc.Class = "WindowsComputer";
      pc.P["displayName"] = c.storedName;
      // A null pointer leaves the property out, while "" stores it empty. Both must count as
      // having no machine ID.
      if (c.storedMachine) pc.P["machineId"] = c.storedMachine;
      pc.Rel["org"] = {c.storedElsewhere ? other : mine};
      return tx.Add(std::move(pc))->ID;
    });
    const Json d = enrolled(key, c.host, c.machine);
    // A reused computer answers with its old ID, and any other ID means that a new one was filed.
    EXPECT_EQ(d["device_id"] == old, c.reused) << c.name;
    const Obj pc = stored(d["device_id"]);
    EXPECT_EQ(pc.R1("org"), mine) << c.name;
    EXPECT_EQ(pc.S("machineId"), std::string(trimSpace(c.machine))) << c.name;
    if (c.reused) {
      // The agent's name does not overwrite the stored one: " pc-01" keeps its blank and its lower
      // case although "PC-01 " was sent.
      EXPECT_EQ(pc.S("displayName"), c.storedName) << c.name;
    }
  }

  // Two customers with one key: the one created last gets the computer.
  const std::string first = org("geteilt");
  // Gives the two customers different creation times, without which "last" could not be told by
  // the clock.
  now = now.add(std::chrono::seconds(1));
  const std::string last = org("geteilt");
  EXPECT_EQ(stored(enrolled("geteilt", "X")["device_id"]).R1("org"), last);
  EXPECT_NE(first, last);
}

// Without a live token an approved computer stays "managed", and for any other the mode decides:
// "auto" approves, while "review" and an unknown mode leave it pending. With a live token the
// result is "pending" whatever the mode, so an approval has to be given again.
TEST_F(Enroll, StatesAfterEnrolment) {
  // The customer-wide key must not take over a computer whose agent still holds a token.
  struct Case {
    const char* name;
    const char* mode;
    const char* before;  // null: a new computer
    bool liveToken;
    const char* after;
    bool toPending;  // history entry and security event of a taken-back approval
  } cases[] = {
      {"neu, auto", "auto", nullptr, false, "managed", false},
      {"neu, Prüfung", "review", nullptr, false, "pending", false},
      {"neu, unbekannter Modus", "sofort", nullptr, false, "pending", false},
      {"abgelehnt, auto", "auto", "rejected", false, "managed", false},
      {"abgelehnt, Prüfung", "review", "rejected", false, "pending", false},
      {"leer, auto", "auto", "", false, "managed", false},
      {"verwaltet ohne Token, Prüfung", "review", "managed", false, "managed", false},
      {"verwaltet mit Token, auto", "auto", "managed", true, "pending", true},
      {"verwaltet mit Token, Prüfung", "review", "managed", true, "pending", true},
      {"ausstehend mit Token, auto", "auto", "pending", true, "pending", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "k" + std::to_string(++n);
    const std::string o = org(key);
    const std::string host = std::string("PC-") + std::to_string(n);
    std::string id;
    if (c.before) {
      id = app->store().Write([&](Tx& tx) {
        Obj pc;
        pc.Class = "WindowsComputer";
        pc.P["displayName"] = host;
        pc.P["agentState"] = c.before;
        pc.Rel["org"] = {o};
        Obj* made = tx.Add(std::move(pc));
        // The presence of this secret is what makes the token live. Its plain value is not sent by
        // any request here.
        if (c.liveToken) tx.Secrets()["dev:" + made->ID] = sha("alt");
        return made->ID;
      });
    }
    setting("agentApproval", c.mode);
    // The log grows from case to case, so only the difference belongs to this one.
    const int eventsBefore = reenrollEvents(*app);
    const Json d = enrolled(key, host);
    if (c.before) {
      EXPECT_EQ(d["device_id"], id) << c.name;
    }
    // The state is checked in the answer and again in the store, because the agent and the console
    // must not see different ones.
    EXPECT_EQ(d["state"], c.after) << c.name;
    const Obj pc = stored(d["device_id"]);
    EXPECT_EQ(pc.S("agentState"), c.after) << c.name;
    // The history entry is expected only where "managed" turns into "pending". The last row is
    // pending before and after, so nothing changed that could be entered.
    const bool entry = !pc.History.empty() && pc.History.back().What == "Agent-Status geändert";
    EXPECT_EQ(entry, c.toPending) << c.name;
    if (entry) {
      EXPECT_EQ(pc.History.back().By, "Agent-Connector");
      ASSERT_EQ(pc.History.back().Changes.size(), 1u);
      EXPECT_EQ(pc.History.back().Changes[0].Field, "agentState");
      EXPECT_EQ(pc.History.back().Changes[0].Old, "managed");
      EXPECT_EQ(pc.History.back().Changes[0].New, "pending");
    }
    // The event depends on the token and not on a change of state, so the last row expects one
    // although it has no history entry.
    EXPECT_EQ(reenrollEvents(*app) - eventsBefore, c.liveToken ? 1 : 0) << c.name;
  }
  const std::vector<SecEvent> events = secEvents(*app);
  // The first seven rows have no live token, so the first event found belongs to the eighth, whose
  // host is "PC-8".
  auto e = std::find_if(events.begin(), events.end(),
                        [](const SecEvent& s) { return s.Event == "agent.reenroll"; });
  // Fatal, because the lines below dereference the iterator.
  ASSERT_NE(e, events.end());
  EXPECT_EQ(e->IP, "10.0.0.7");
  EXPECT_FALSE(e->OK);
  EXPECT_NE(e->Detail.find("PC-8 ("), std::string::npos) << e->Detail;
  EXPECT_EQ(secEventLabel("agent.reenroll"), "Agent erneut angemeldet – Freigabe erforderlich");
}

}  // namespace
}  // namespace pelkar::testing
