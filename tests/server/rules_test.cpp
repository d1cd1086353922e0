// The work-item rules inside the App the server builds: they see its service levels and its
// listeners through their transaction.
#include <gtest/gtest.h>

#include "model/criteria.h"
#include "model/events.h"
#include "server_support.h"

namespace pelkar::testing {
namespace {

TEST(AppRules, SloCriteriaMatchAndListenersHearTheRules) {
  ServerTestDir dir;
  std::vector<std::string> heard;
  Module listener;
  listener.listen = [&](App&, ModelEvents& ev) {
    ev.objectChanged.add(
        [&](Tx&, const Obj& o, std::string_view event, const std::vector<Change>&) {
          heard.push_back(o.Class + " " + std::string(event));
        });
  };
  const Module* modules[] = {&modelModule(), &serverModule(), &listener};
  std::unique_ptr<App> app = dir.app(modules);
  const Time t0 = *parseRFC3339("2025-03-03T08:00:00Z");
  app->store().setClock([&] { return t0.add(std::chrono::hours(5)); });
  app->store().Write([&](Tx& tx) {
    Obj q;
    q.Class = "Queue";
    q.P = {{"displayName", "Q"}, {"targetClass", "Incident"}, {"criteria", Json::array()}};
    const std::string queue = tx.Add(std::move(q))->ID;
    Obj slo;
    slo.Class = "SLO";
    slo.P = {{"displayName", "Lösung 4h"},
             {"enabled", true},
             {"metric", "resolution"},
             {"targetMinutes", 240},
             {"warningMinutes", 60}};
    slo.Rel["queue"] = {queue};
    tx.Add(std::move(slo));
    Obj inc;
    inc.Class = "Incident";
    inc.Created = t0;
    const Obj* o = tx.Add(std::move(inc));
    EXPECT_TRUE(matchOne(*o, {"@slo", "", "breached"}, evalCtxFor(tx)));
    EXPECT_EQ(queryObjects(tx, "Incident", {{"@slo", "", "breached"}}, evalCtxFor(tx)).size(), 1u);
    announce(tx, *o, "updated", {});
  });
  EXPECT_EQ(heard, (std::vector<std::string>{"Incident updated"}));
}

}  // namespace
}  // namespace pelkar::testing
