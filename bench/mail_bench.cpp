// queue of the notifier for one incident update, with the 4 default and 20 more subscriptions
// of three criteria each, beside updateObject of the same change without the notifier, in
// the same run: the notifier's share of an update's write.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/tables.h"
#include "bench_support.h"
#include "mail/notifier.h"
#include "model/actors.h"
#include "model/create.h"
#include "model/module.h"
#include "model/update.h"
#include "server/app.h"
#include "server/module.h"
#include "store/store.h"

using namespace pelkar;

namespace {

void addSub(Tx& tx, const std::string& id, const char* when, const char* field,
            const char* critField, const char* critValue) {
  Obj s;
  s.ID = id;
  s.Class = "Subscription";
  s.P["displayName"] = id;
  s.P["targetClass"] = "Incident";
  s.P["when"] = when;
  if (field) s.P["changedField"] = field;
  s.P["criteria"] = Json::array({{{"field", critField}, {"op", "eq"}, {"value", critValue}},
                                 {{"field", "title"}, {"op", "contains"}, {"value", "Drucker"}},
                                 {{"field", "priority"}, {"op", "notempty"}, {"value", ""}}});
  s.P["toAssigned"] = true;
  s.P["enabled"] = true;
  s.Rel["emailTemplate"] = {"mail.assigned"};
  tx.Add(std::move(s));
}

}  // namespace

int main() {
  static const Module* const kModules[] = {&modelModule(), &serverModule()};
  initTables(kModules);
  const std::string root = "/tmp/pelkar-mail-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(root);
  setenv("PELKAR_MACHINE_KEY_FILE", (root + "/mk").c_str(), 1);
  setenv("PELKAR_USER_KEY_FILE", (root + "/uk").c_str(), 1);
  App app(OpenStore(DataDir(root + "/daten", MasterKeys{root + "/mk", root + "/uk"})), kModules);
  Notifier n(app, Notifier::Options{});
  std::string incID, userA, userB;
  app.store().Write([&](Tx& tx) {
    Obj tpl;
    tpl.ID = "mail.assigned";
    tpl.Class = "EmailTemplate";
    tpl.P["subject"] = "[$ID$] Ihnen zugewiesen: $Title$";
    tpl.P["body"] =
        "Hallo $AssignedTo$,\n\nder Vorfall $ID$ wurde Ihnen zugewiesen.\n\n$Description$";
    tx.Add(std::move(tpl));
    addSub(tx, "sub.assigned", "updated", "assignedTo", "status", "Active");
    addSub(tx, "sub.resolved", "updated", "status", "status", "Resolved");
    addSub(tx, "sub.review", "updated", "status", "status", "InProgress");
    addSub(tx, "sub.alert", "created", nullptr, "severity", "critical");
    for (int i = 0; i < 20; ++i)
      addSub(tx, "sub.extra" + std::to_string(i), "updated", i % 2 ? "assignedTo" : "status",
             "urgency", "2");
    for (std::string* u : {&userA, &userB}) {
      Obj o;
      o.Class = "User";
      o.P["email"] = "ana@example.test";
      *u = tx.Add(std::move(o))->ID;
    }
    incID =
        createObject(tx, "Incident", {{"classification", "ic.other"}, {"title", "Drucker im Büro"}},
                     {{"affectedUser", {userA}}}, systemActor)
            ->ID;
  });
  constexpr int kRounds = 200;
  int flip = 0;
  // Each event is timed on its own and each side gives its median: on a busy machine a run of
  // many events is cut by the scheduler, more often the longer it is, and the side with the
  // notifier runs ten times as long; a single event mostly is not.
  using Clock = std::chrono::steady_clock;
  std::vector<double> plainTimes, bothTimes;
  auto update = [&](bool withQueue) {
    std::vector<double>& times = withQueue ? bothTimes : plainTimes;
    app.store().Write([&](Tx& tx) {
      for (int i = 0; i < kRounds; ++i) {
        const std::string& u = (flip++ % 2) ? userA : userB;
        const auto t0 = Clock::now();
        auto changes = updateObject(tx, *tx.Get(incID), {}, {{"assignedTo", {u}}}, systemActor);
        if (withQueue) n.queue(tx, *tx.Get(incID), "updated", changes);
        // The worker empties the outbox between events; here nothing sends, so each event
        // starts from an empty one (on both sides, so the figures stay comparable).
        tx.Outbox() = Json::array();
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      }
      // Each round starts from the same object and outbox, so that the history and the
      // outbox do not grow from run to run and the two sides measure the same work.
      tx.Outbox() = Json::array();
      tx.Mut(incID)->History.clear();
    });
  };
  // Alternated, so that a busy spell of the machine falls on both sides alike.
  for (int run = 0; run < 10; ++run) {
    update(false);
    update(true);
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double plain = median(plainTimes);
  const double both = median(bothTimes);
  std::printf(
      "updateObject alone: %.1f µs; with queue (24 subscriptions): %.1f µs; notifier's "
      "share of the write: %.0f %%; the notifier / updateObject: %.2f (target <= 5), update "
      "with queue / alone: %.2f (medians of %zu events each)\n",
      plain * 1e6, both * 1e6, 100.0 * (both - plain) / both, (both - plain) / plain, both / plain,
      plainTimes.size());
  std::filesystem::remove_all(root);
  return 0;
}
