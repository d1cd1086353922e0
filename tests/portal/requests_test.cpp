// Own requests in process: the links that make a request the caller's, and marking a task
// done by its status.
#include <algorithm>
#include <string>
#include <vector>

#include "portal_fixture.h"

namespace pelkar::testing {
namespace {

// Five items cover the cases: Lena as first affected user, Lena as creator while Kai is affected,
// Lena in second place only, a deleted item, and a change request that has both links to her. The
// list is expected to hold just the first two.
TEST_F(PortalTest, OnlyTheFirstAffectedUserOrTheCreatorSeesARequest) {
  std::string mine, made, second, gone, change;
  store().Write([&](Tx& tx) {
    const std::string kai = add(tx, "User", {{"displayName", "Kai"}})->ID;
    // Runs inside the open write, so the creator can be set through the pointer that add returns.
    // An empty creator is kept for items that should be found through the affected user alone.
    auto ticket = [&](const char* cls, std::vector<std::string> affected, std::string by = "") {
      Obj* o = add(tx, cls, {{"title", cls}, {"status", "Open"}}, {{"affectedUser", affected}});
      o->CreatedBy = std::move(by);
      return o->ID;
    };
    mine = ticket("Incident", {lena});
    made = ticket("ServiceRequest", {kai}, lena);
    second = ticket("Incident", {kai, lena});
    gone = ticket("Incident", {lena});
    tx.Mut(gone)->Deleted = true;
    change = ticket("ChangeRequest", {lena}, lena);
  });

  // Calls the handler afresh each time, so every comparison sees the store as the last write left
  // it. Ids are sorted because the test makes no claim about row order.
  const auto listed = [&] {
    std::vector<std::string> ids;
    for (const Json& row : call(hPortalRequests, lena, "/api/portal/requests").body) {
      ids.push_back(row["id"]);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(listed(), sorted({mine, made}));
  // The list follows later changes of the links that make a request the caller's.
  store().Write([&](Tx& tx) {
    // All four links turn over at once: mine loses Lena, second gets her in first place, made
    // loses her as creator while Kai stays affected, and gone is restored.
    tx.Mut(mine)->Rel["affectedUser"] = {"someone"};
    tx.Mut(second)->Rel["affectedUser"] = {lena};
    tx.Mut(made)->CreatedBy = "someone";
    tx.Mut(gone)->Deleted = false;
  });
  EXPECT_EQ(listed(), sorted({second, gone}));
  store().Write([&](Tx& tx) {
    tx.Mut(mine)->Rel["affectedUser"] = {lena};
    // Lena is named again but behind someone else, which must take the request off her list.
    tx.Mut(second)->Rel["affectedUser"] = {"someone", lena};
    tx.Mut(made)->CreatedBy = lena;
    tx.Mut(gone)->Deleted = true;
  });
  EXPECT_EQ(listed(), sorted({mine, made}));

  // A direct call by id must refuse what the list hides. The id travels as the path value, so the
  // "x" in the target plays no part.
  for (const std::string& id : {second, gone, change}) {
    EXPECT_EQ(call(hPortalRequest, lena, "/api/portal/requests/x", nullptr, id).code, 404) << id;
    EXPECT_EQ(call(hPortalComment, lena, "/api/portal/requests/x/comment", {{"text", "Hallo"}}, id)
                  .error(),
              "Objekt nicht gefunden")
        << id;
  }
  EXPECT_EQ(call(hPortalRequest, lena, "/api/portal/requests/x", nullptr, mine).body["log"],
            nullptr);
}

TEST_F(PortalTest, OnlyATaskStillOpenOrAlreadyCompletedCanBeMarkedDone) {
  struct Case {
    const char* status;
    int code;
    const char* after;
  };
  const Case cases[] = {
      {"Pending", 200, "Completed"},   {"InProgress", 200, "Completed"},
      {"OnHold", 200, "Completed"},    {"Completed", 200, "Completed"},
      {"Cancelled", 400, "Cancelled"}, {"Skipped", 400, "Skipped"},
      {"Failed", 400, "Failed"},       {"Rejected", 400, "Rejected"},
  };
  for (const Case& c : cases) {
    // The task is created in its own write, so the history count taken next already includes
    // whatever creation recorded.
    const std::string id = store().Write([&](Tx& tx) {
      return add(tx, "ManualActivity", {{"title", "Aufgabe"}, {"status", c.status}},
                 {{"assignedTo", {lena}}})
          ->ID;
    });
    const size_t history = store().Read([&](const Tx& tx) { return tx.Get(id)->History.size(); });
    const Reply r = call(hPortalActivityAction, lena, "/api/portal/activities/x",
                         {{"action", "complete"}, {"comment", "erledigt"}}, id);
    EXPECT_EQ(r.code, c.code) << c.status << " " << r.body;
    if (c.code == 400) {
      EXPECT_EQ(r.error(), "Die Aktivität ist bereits abgeschlossen");
    }
    store().Read([&](const Tx& tx) {
      const Obj& a = *tx.Get(id);
      EXPECT_EQ(a.S("status"), c.after) << c.status;
      // Only a task that was still open gains a history entry.
      const bool changed = c.code == 200 && std::string(c.status) != "Completed";
      // Pending ends one entry longer. Completed answers 200 yet stays at the same length, and so
      // does the refused Cancelled.
      EXPECT_EQ(a.History.size(), history + (changed ? 1 : 0)) << c.status;
    });
  }
}

}  // namespace
}  // namespace pelkar::testing
