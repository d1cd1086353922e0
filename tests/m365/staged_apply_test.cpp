// The tenant apply on a copy of the customer's objects (applyTenantStaged): the same outcome as
// the run inside one write transaction, writers let in while it runs, and a change to what it
// read making it start over.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/msgraph.h"
#include "m365/client/ms.h"
#include "m365/sync/apply.h"
#include "m365/sync/fetch.h"
#include "store/obj.h"
#include "sync_fixture.h"

namespace pelkar {
namespace {

using testing::kBakeryTenant;

struct StagedUndo {};

class StagedApplyTest : public testing::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    // The bakery's non-compliant computer raises an alert, and the alert connector turns it
    // into an incident.
    app->store().Write([](Tx& tx) {
      Obj m;
      m.ID = "mon.m365.compliance";
      m.Class = "Monitor";
      m.P["displayName"] = "Intune: Gerät nicht konform";
      m.P["alertPriority"] = "medium";
      m.P["enabled"] = true;
      tx.Add(std::move(m));
      Obj con;
      con.ID = "con.om";
      con.Class = "Connector";
      con.P["type"] = "om";
      con.P["enabled"] = true;
      con.P["rules"] = Json::array({{{"severity", Json::array({"warning"})},
                                     {"template", "tpl.inc.monitoring"},
                                     {"enabled", true}}});
      tx.Add(std::move(con));
      Obj tpl;
      tpl.ID = "tpl.inc.monitoring";
      tpl.Class = "Template";
      tpl.P["targetClass"] = "Incident";
      tpl.P["values"] = {{"classification", "cls.perf"}, {"impact", "2"}, {"urgency", "2"}};
      tx.Add(std::move(tpl));
      Obj probe;
      probe.ID = "probe";
      probe.Class = "Probe";
      tx.Add(std::move(probe));
    });
    data = fetchTenant(CancelCtx(), ms(*app), kBakeryTenant);
  }

  std::set<std::string> ids() {
    return read([](const Tx& tx) {
      std::set<std::string> out;
      for (const Obj* o : tx.All()) out.insert(o->ID);
      return out;
    });
  }

  // Every object as stored, the ids of those not in `before` (and of their log entries)
  // replaced by one mark, sorted, and the number counter: what two runs leave that differ only
  // in the ids they drew.
  static std::vector<std::string> dump(const Tx& tx, const std::set<std::string>& before) {
    std::vector<std::string> fresh, out;
    for (const Obj* o : tx.All()) {
      if (!before.contains(o->ID)) fresh.push_back(o->ID);
    }
    for (const Obj* stored : tx.All()) {
      Obj o = *stored;
      if (!before.contains(o.ID)) {
        for (LogEntry& e : o.Log) e.ID = "<neu>";
      }
      std::string text;
      JsonWriter w(text);
      writeObj(w, o);
      for (const std::string& id : fresh) {
        for (size_t at = text.find(id); at != std::string::npos; at = text.find(id, at))
          text.replace(at, id.size(), "<neu>");
      }
      out.push_back(std::move(text));
    }
    std::sort(out.begin(), out.end());
    out.push_back("seq " + std::to_string(tx.D().Seq));
    return out;
  }

  // The store after the run inside one write transaction, which is then undone.
  std::vector<std::string> inOneTransaction(const std::set<std::string>& before) {
    std::vector<std::string> out;
    try {
      app->store().Write([&](Tx& tx) {
        applyTenant(*app, tx, *tx.Mut(org), data);
        out = dump(tx, before);
        throw StagedUndo{};
      });
    } catch (const StagedUndo&) {
    }
    return out;
  }

  // A write on another thread, waited for: it would wait for ever behind a held lock.
  void writeAside(const std::function<void(Tx&)>& fn) {
    std::async(std::launch::async, [&] { app->store().Write(fn); }).get();
  }

  m365Data data;
};

TEST_F(StagedApplyTest, GivesWhatOneTransactionGives) {
  // The tenant was another customer's before: its objects move along. (Runs that make the
  // objects anew would order those of one instant by the ids they drew, in either way.)
  const std::string earlier = addOrg("Früher", "");
  applyTenantStaged(*app, earlier, data, prepareApply(data));
  const std::string movedUser = by("User", "entraId", js(data.users[0], "id")).ID;
  app->store().Write([&](Tx& tx) { tx.Mut(movedUser)->P["notes"] = "beim früheren Kunden"; });
  // A second computer falls out of compliance: a new alert, and with it an incident.
  size_t windows = 0;
  std::string second;
  for (Json& dev : data.devices) {
    if (js(dev, "operatingSystem") != "Windows" || js(dev, "complianceState") != "compliant")
      continue;
    dev["complianceState"] = "noncompliant";
    second = js(dev, "id");
    ++windows;
    break;
  }
  ASSERT_EQ(windows, 1u);
  const size_t incidentsBefore = live("Incident").size();

  // The move, then a run over what it left.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    clock += 3600;
    const std::set<std::string> before = ids();
    const std::vector<std::string> want = inOneTransaction(before);
    StagedApply st;
    const std::string summary = applyTenantStaged(*app, org, data, prepareApply(data), &st);
    EXPECT_FALSE(st.inLock);
    EXPECT_EQ(st.attempts, 1);
    EXPECT_TRUE(summary.starts_with("5 Benutzer, 5 Geräte (2 nicht konform)")) << summary;
    EXPECT_EQ(read([&](const Tx& tx) { return dump(tx, before); }), want);
  }
  EXPECT_EQ(get(movedUser).R1("org"), org);
  EXPECT_EQ(get(movedUser).S("notes"), "beim früheren Kunden");
  const Obj pc = by("WindowsComputer", "intuneId", second);
  EXPECT_EQ(pc.R1("org"), org);
  const std::vector<Obj> incidents = live("Incident");
  ASSERT_EQ(incidents.size(), incidentsBefore + 1);
  EXPECT_GT(incidents.back().Num, 0);
  EXPECT_EQ(incidents.back().R1("affectedItems"), pc.ID);
}

TEST_F(StagedApplyTest, WritersGetThroughWhileItRuns) {
  StagedApply st;
  st.slice = 0;  // every write transaction as short as it gets
  int calls = 0;
  st.between = [&] {
    ++calls;
    writeAside([&](Tx& tx) { tx.Mut("probe")->P["n"] = calls; });
  };
  applyTenantStaged(*app, org, data, prepareApply(data), &st);
  EXPECT_FALSE(st.inLock);
  EXPECT_EQ(st.attempts, 1);
  EXPECT_GT(st.writes, 2);
  // After the copy, after the run on it, and between each two of its writes.
  EXPECT_EQ(calls, 2 + st.writes - 1);
  EXPECT_EQ(get("probe").I("n"), calls);
  EXPECT_EQ(live("User").size(), 5u);
  EXPECT_TRUE(get(org).S("m365Status").starts_with("OK – 5 Benutzer")) << get(org).S("m365Status");
}

TEST_F(StagedApplyTest, AChangeToWhatItReadStartsItOver) {
  sync();
  const std::string entra = js(data.users[0], "id");
  const std::string user = by("User", "entraId", entra).ID;
  data.users[0]["jobTitle"] = "Filialleitung";
  clock += 60;
  StagedApply st;
  bool changed = false;
  st.between = [&] {
    if (changed) return;
    changed = true;
    // A technician's note on a user the run writes, after the run copied it.
    writeAside([&](Tx& tx) { tx.Mut(user)->P["notes"] = "von Hand"; });
  };
  applyTenantStaged(*app, org, data, prepareApply(data), &st);
  EXPECT_EQ(st.attempts, 2);
  EXPECT_FALSE(st.inLock);
  const Obj u = get(user);
  EXPECT_EQ(u.S("notes"), "von Hand");
  EXPECT_EQ(u.S("jobTitle"), "Filialleitung");
  EXPECT_EQ(u.History.back().What, "Änderung aus Microsoft 365");
}

}  // namespace
}  // namespace pelkar
