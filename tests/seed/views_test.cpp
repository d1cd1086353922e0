// Every view of the default tree answers exactly what a plain walk of the whole document
// answers: the same rows in the same order, for callers of every customer scope, however the
// view finds its candidates.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/classes.h"
#include "model/criteria.h"
#include "model/nav.h"
#include "seed/seed.h"
#include "server/app.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server/server_support.h"
#include "store/store.h"

namespace pelkar::testing {
namespace {

constexpr size_t kMaxRows = 2000;  // the rows a view answers at most

// The view's rows as the walk of every object in id order, stably sorted newest first, gives
// them: the reference the view's own path must match.
std::vector<std::string> walkedRows(const Tx& tx, const NavNode& node, const Perm& p,
                                    const std::string& org) {
  std::vector<Criterion> crit = node.Criteria;
  std::string cls = node.Class;
  if (const Obj* queue = node.Queue.empty() ? nullptr : tx.Get(node.Queue)) {
    if (auto qc = queue->P.find("criteria"); qc != queue->P.end()) {
      for (Criterion& c : criteriaFromAny(qc->second)) crit.push_back(std::move(c));
    }
    if (cls.empty()) cls = queue->S("targetClass");
  }
  const bool wantDeleted = node.Page == "deleted";
  const evalCtx ctx = evalCtxFor(tx, p.UserID);
  std::vector<const Obj*> kept;
  for (const auto& [id, o] : tx.D().Objects) {
    if (o.Deleted != wantDeleted || !classMatches(o.Class, cls) || !p.CanRead(o)) continue;
    const std::string owner = o.Class == "Organisation" ? o.ID : o.R1("org");
    if (!org.empty() && owner != org) continue;
    if (matchAll(o, crit, ctx)) kept.push_back(&o);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Obj* a, const Obj* b) { return a->Created > b->Created; });
  if (kept.size() > kMaxRows) kept.resize(kMaxRows);
  std::vector<std::string> ids;
  for (const Obj* o : kept) ids.push_back(o->ID);
  return ids;
}

TEST(SeededViews, AnswerWhatAWalkOfEveryObjectAnswers) {
  ServerTestDir dir;
  std::unique_ptr<App> app = dir.app();
  seedDefaults(*app);
  // Work items of every class in many states, for two customers and none, many of them
  // made at the same instant (ties are ordered by id), some deleted, more than a view
  // answers in one class; the seeded objects come along.
  app->store().Write([&](Tx& tx) {
    const char* statuses[] = {"New",       "Active",    "Pending",    "Resolved", "Closed",
                              "Cancelled", "Completed", "InProgress", "Failed",   ""};
    const char* classes[] = {"Incident",       "ServiceRequest", "ChangeRequest",  "Problem",
                             "ManualActivity", "ReviewActivity", "WindowsComputer"};
    const char* orgs[] = {"orgA", "orgB", ""};
    for (const char* org : {"orgA", "orgB"}) {
      Obj o;
      o.ID = org;
      o.Class = "Organisation";
      o.P["displayName"] = org;
      tx.Add(std::move(o));
    }
    const Time base = tx.now();
    for (int i = 0; i < 6000; ++i) {
      Obj o;
      o.Class = classes[i % 7];
      o.P["title"] = "Fall " + std::to_string(i);
      o.P["status"] = statuses[i % 10];
      o.P["priority"] = i % 9 + 1;
      if (i % 5 == 0) o.Rel["assignedTo"] = {"u.tech"};
      if (i % 11 == 0) o.Rel["affectedUser"] = {"u.tech"};
      if (*orgs[i % 3]) o.Rel["org"] = {orgs[i % 3]};
      o.Created = base.add(-std::chrono::minutes(i % 50));
      o.Deleted = i % 13 == 0;
      if (i % 2 == 0) o.Class = "Incident";
      tx.Add(std::move(o));
    }
  });
  const Perm everyone = caller("u.tech", {"admin"}, true);
  const Perm orgA = caller("u.tech", {"analyst"}, false, {"orgA"});

  std::vector<NavNode> views;
  app->store().Read([&](const Tx& tx) {
    for (const Json& rec : tx.D().Nav) {
      try {
        NavNode n = NavNode::fromJson(rec);
        if (n.Kind == "view") views.push_back(std::move(n));
      } catch (const Error&) {
      }
    }
  });
  ASSERT_GT(views.size(), 30u);
  const auto agree = [&](App& a, const std::string& when) {
    size_t withRows = 0, longest = 0;
    for (const NavNode& node : views) {
      for (const Perm* p : {&everyone, &orgA}) {
        for (const std::string org : {"", "orgB"}) {
          Request r =
              makeRequest("GET", "/api/view/" + node.ID + (org.empty() ? "" : "?org=" + org));
          r.setPathValue("id", node.ID);
          const Answer ans = record([&](ResponseWriter& w) { hView(a, w, r, *p); });
          ASSERT_EQ(ans.code, 200) << node.ID << ": " << ans.body;
          std::vector<std::string> got;
          const Json answer = parseJson(ans.body);
          for (const Json& row : answer["rows"]) got.push_back(row.value("id", ""));
          const std::vector<std::string> want =
              a.store().Read([&](const Tx& tx) { return walkedRows(tx, node, *p, org); });
          EXPECT_EQ(got, want) << when << ": " << node.ID << " (" << node.Name << ") as "
                               << *p->Profiles.begin() << ", customer " << org;
          if (!want.empty()) ++withRows;
          longest = std::max(longest, want.size());
        }
      }
    }
    EXPECT_GT(withRows, 40u) << when << ": the work-item views show rows";
    EXPECT_EQ(longest, kMaxRows) << when << ": a view over all incidents is cut";
  };
  agree(*app, "seeded");

  // Changes of what the views filter by: states, assignments, creation times, removals; one
  // write undone, and a savepoint undone inside a write that stays.
  const auto change = [](Tx& tx, int step) {
    int i = 0;
    for (const Obj* o : tx.Live("Incident")) {
      ++i;
      if ((i + step) % 7 == 0) tx.Mut(o)->P["status"] = i % 2 ? "Closed" : "InProgress";
      if ((i + step) % 9 == 0) tx.Mut(o)->Rel["assignedTo"] = {i % 3 ? "u.other" : "u.tech"};
      if ((i + step) % 23 == 0) tx.Mut(o)->Created = tx.now().add(std::chrono::minutes(i % 40));
      if ((i + step) % 11 == 0) tx.Mut(o)->P["priority"] = (i + step) % 9 + 1;
      if ((i + step) % 13 == 0) tx.Mut(o)->Rel["org"] = {i % 2 ? "orgA" : "orgB"};
      if ((i + step) % 17 == 0) tx.Mut(o)->Rel["affectedUser"] = {};
      if ((i + step) % 31 == 0) tx.Remove(o->ID);
    }
  };
  app->store().Write([&](Tx& tx) {
    change(tx, 0);
    EXPECT_THROW(tx.Savepoint([&] {
      change(tx, 3);
      throw Error("zurück");
    }),
                 Error);
  });
  EXPECT_THROW(app->store().Write([&](Tx& tx) {
    change(tx, 5);
    throw Error("zurück");
  }),
               Error);
  agree(*app, "changed");
  app->store().Save();
  app.reset();
  app = dir.app();
  agree(*app, "reopened");
}

}  // namespace
}  // namespace pelkar::testing
