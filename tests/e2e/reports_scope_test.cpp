// The monitoring reports of the real server over a store prepared beforehand, since only the
// monitoring engine writes state changes and alerts: a technician of one customer sees only
// that customer's computers.
#include <gtest/gtest.h>

#include <string>

#include "auth/password.h"
#include "base/json.h"
#include "store/store.h"
#include "support/server_fixture.h"

namespace pelkar::testing {
namespace {

// Fills a data directory with two mirrored customers, A and B, and one login bound to A, then
// starts a server process on it and queries the reports over HTTP. The store must be written and
// saved before the server starts, because the two share nothing but the directory and the keys.
// The login's cookie is then sent with every report request. As both customers hold the same data,
// a row for B in an answer can only come from a missing restriction.
void prepare(const PelkarEnv& env) {
  // MasterKeys::fromEnvironment on the next line reads this process's environment, so the keys
  // have to be put there first.
  env.useKeysHere();
  auto store = OpenStore(DataDir(env.dataDir(), MasterKeys::fromEnvironment()));
  const Time now = Time::now();
  store->Write([&](Tx& tx) {
    tx.Secrets()["setup:done"] = formatRFC3339(now);
    for (const std::string s : {"A", "B"}) {
      Obj org;
      org.ID = "org" + s;
      org.Class = "Organisation";
      org.P["displayName"] = "Kunde " + s;
      tx.Add(std::move(org));
      Obj pc;
      pc.ID = "pc" + s;
      pc.Class = "WindowsComputer";
      pc.P["displayName"] = "PC " + s;
      pc.P["agentState"] = "managed";
      pc.Rel["org"] = {"org" + s};
      tx.Add(std::move(pc));
      // One outage per computer: critical 30 hours ago, healthy again 24 hours ago, so 30 - 24 = 6
      // hours down. The CSV check at the end expects exactly this figure.
      tx.States()["pc" + s] = Json::array({{{"at", formatRFC3339(now.add(-std::chrono::hours(30)))},
                                            {"monitor", "mon.heartbeat"},
                                            {"to", "critical"}},
                                           {{"at", formatRFC3339(now.add(-std::chrono::hours(24)))},
                                            {"monitor", "mon.heartbeat"},
                                            {"to", "healthy"}}});
      Obj alert;
      alert.Class = "Alert";
      alert.P["severity"] = "critical";
      alert.P["created"] = formatRFC3339(now.add(-std::chrono::hours(2)));
      alert.Rel["computer"] = {"pc" + s};
      alert.Rel["org"] = {"org" + s};
      tx.Add(std::move(alert));
    }
    Obj role;
    role.ID = "role.techA";
    role.Class = "UserRole";
    role.P["displayName"] = "Techniker A";
    role.P["profile"] = "incident";
    // The only link between tom and a customer: the role lists orgA, and tom holds no other role.
    role.Rel["orgs"] = {"orgA"};
    tx.Add(std::move(role));
    Obj tom;
    tom.ID = "tom";
    tom.Class = "User";
    tom.P["displayName"] = "Tom Technik";
    tom.P["userName"] = "tom";
    tom.P["loginEnabled"] = true;
    tom.Rel["roles"] = {"role.techA"};
    tx.Add(std::move(tom));
    tx.Secrets()["pw:tom"] = hashPassword(kTestPassword);
  });
  // Puts the transaction on disk, where the server process can find it.
  store->Save();
}

TEST(ReportScope, MonitoringReportsKeepToTheCallersCustomers) {
  PelkarEnv env;
  prepare(env);
  ServerProcess server(env);
  const std::vector<std::pair<std::string, std::string>> front{{"X-Requested-With", "Pelkar"}};
  HttpReply login =
      server.request("POST", "/api/login", front,
                     std::string("{\"user\":\"tom\",\"password\":\"") + kTestPassword + "\"}");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string cookie = login.header("Set-Cookie");
  // Keeps only the name=value part of Set-Cookie and drops attributes such as Path, which a client
  // doesn't send back. Without a semicolon, find returns npos and the whole header is kept.
  const std::string sid = cookie.substr(0, cookie.find(';'));
  const std::vector<std::pair<std::string, std::string>> session{{"Cookie", sid}};

  for (const char* id : {"availability", "alerts"}) {
    HttpReply mine = server.get(std::string("/api/reports/") + id, session);
    ASSERT_EQ(mine.status, 200) << id << mine.body;
    Json rows = parseJson(mine.body)["rows"];
    // Stops the test here on an empty answer, since the next line indexes row 0.
    ASSERT_EQ(rows.size(), 1u) << id << mine.body;
    EXPECT_EQ(rows[0]["computer"], "PC A") << id;
    // Asking for the other customer by name is answered with 200 and an empty list, not with an
    // error.
    HttpReply other = server.get(std::string("/api/reports/") + id + "?org=orgB", session);
    EXPECT_EQ(other.status, 200) << id;
    EXPECT_EQ(parseJson(other.body)["rows"], Json::array()) << id << other.body;
  }
  // Six hours down within the default month.
  HttpReply avail = server.get("/api/reports/availability?format=csv", session);
  // The percentage is left open after the comma because it depends on the length of the month: 6
  // of 720 hours leaves 99.17, 6 of 744 leaves 99.19.
  EXPECT_NE(avail.body.find("PC A;Kunde A;6,00;99,"), std::string::npos) << avail.body;
}

}  // namespace
}  // namespace pelkar::testing
