// Workflows applying templates on creation and update.
#include <gtest/gtest.h>

#include "model/activities.h"
#include "model/create.h"
#include "model/status.h"
#include "model/update.h"
#include "wi_fixture.h"

namespace pelkar {
namespace {

// Puts Template and Workflow objects straight into the store, then sends incidents and service
// requests through createObject, setStatus and updateObject and checks what the templates left on
// them. A workflow reaches its template through the applyTemplate relation, and its runs show up
// as changed fields and as history entries signed "Workflow: " plus its name. The workflow has to
// be stored before the call that should trigger it. Each test does its triggering inside one write
// transaction, so it reads the results from the objects it holds there.
class Workflows : public wi::WorkItemTest {
 protected:
  const Obj* tpl(Tx& tx, const std::string& cls, Json values, Json acts = nullptr) {
    Props p{{"displayName", "Vorlage " + cls}, {"targetClass", cls}, {"values", std::move(values)}};
    // The key is left out altogether when no activities are given, so such a template differs from
    // one with an empty list.
    if (!acts.is_null()) p["activities"] = std::move(acts);
    return add(tx, "Template", p);
  }
  const Obj* workflow(Tx& tx, const std::string& name, const Obj* t, Props p) {
    // These defaults describe an enabled workflow on updates of the template's class. Entries of p
    // replace them by key, so a case lists only what is different about it.
    Props base{{"displayName", name},
               {"enabled", true},
               {"targetClass", t->S("targetClass")},
               {"when", "updated"}};
    for (auto& [k, v] : p) base[k] = v;
    return add(tx, "Workflow", base, {{"applyTemplate", {t->ID}}});
  }
  // Goes through the creation rules, so a workflow with "when" set to "created" has already run
  // when this returns.
  Obj* incident(Tx& tx) {
    return createObject(tx, "Incident", {{"title", "x"}, {"classification", "c"}},
                        {{"affectedUser", {user(tx, "U")->ID}}}, tech);
  }
};

TEST_F(Workflows, WhichWorkflowsApply) {
  write([&](Tx& tx) {
    const Obj* t = tpl(tx, "Incident", {{"contactMethod", "Telefon"}});
    const Obj* other = tpl(tx, "Problem", {{"workaround", "x"}});
    // onStatus and onTitle say whether contactMethod is "Telefon" after a status change and after
    // a title change. "applied at creation" expects both because the template was applied before
    // either change, and the text "true" does not count as enabled.
    struct Case {
      const char* name;
      Props wf;
      const Obj* t;
      bool onStatus, onTitle;
    } cases[] = {
        {"on status", {{"changedField", "status"}}, t, true, false},
        {"any update", {}, t, true, true},
        {"disabled", {{"enabled", false}}, t, false, false},
        {"enabled as text", {{"enabled", "true"}}, t, false, false},
        {"pseudo class", {{"targetClass", "WorkItem"}}, t, false, false},
        {"applied at creation", {{"when", "created"}}, t, true, true},
        {"criteria @me",
         {{"criteria", Json::parse(R"([{"field":"assignedTo","value":"@me"}])")}},
         t,
         true,
         true},
        {"criteria miss",
         {{"criteria", Json::parse(R"([{"field":"title","value":"y"}])")}},
         t,
         false,
         false},
        {"template of another class", {}, other, false, false},
    };
    for (const Case& c : cases) {
      const Obj* wf = workflow(tx, c.name, c.t, c.wf);
      // workflow() copies the class from the template, here "Problem". Setting it to "Incident"
      // makes the workflow fit the item, so that only the template's class can stop it.
      if (c.t == other) tx.Mut(wf)->P["targetClass"] = "Incident";
      Obj* o = incident(tx);
      setStatus(tx, *o, "InProgress", tech);
      EXPECT_EQ(o->S("contactMethod") == "Telefon", c.onStatus) << c.name;
      // A fresh incident is needed, since the status change may already have filled contactMethod
      // on the first one.
      Obj* o2 = incident(tx);
      updateObject(tx, *o2, {{"title", "neu"}}, {}, tech);
      EXPECT_EQ(o2->S("contactMethod") == "Telefon", c.onTitle) << c.name;
      // An unchanged field alone would not prove that the workflow stayed out, so its name must be
      // missing from the history too.
      if (!c.onStatus) {
        for (const Hist& h : o->History) EXPECT_NE(h.By, "Workflow: " + std::string(c.name));
      }
      // Without this the workflows of earlier cases would also act on the incidents of later ones.
      tx.Mut(wf)->Deleted = true;
    }
  });
}

TEST_F(Workflows, ApplyInOrderWithTheirOwnNames) {
  // Objects of one transaction share its time, so the order of creation needs two.
  write([&](Tx& tx) {
    workflow(tx, "Erster", tpl(tx, "Incident", {{"contactMethod", "eins"}}), {});
  });
  write([&](Tx& tx) {
    // The criterion holds only once the first workflow has written "eins". Run the other way
    // round, this one would miss and the field would end as "eins", so "zwei" proves both the
    // order and that criteria see earlier results.
    workflow(tx, "Zweiter", tpl(tx, "Incident", {{"contactMethod", "zwei"}}),
             {{"criteria", Json::parse(R"([{"field":"contactMethod","value":"eins"}])")}});
  });
  write([&](Tx& tx) {
    Obj* o = incident(tx);
    updateObject(tx, *o, {{"description", "d"}}, {}, tech);
    EXPECT_EQ(o->S("contactMethod"), "zwei");
    // The index size() - 2 below would wrap around on a shorter history.
    ASSERT_GE(o->History.size(), 2u);
    const Hist& a = o->History[o->History.size() - 2];
    const Hist& b = o->History.back();
    EXPECT_EQ(a.By + " / " + a.What, "Workflow: Erster / Vorlage angewendet: Vorlage Incident");
    EXPECT_EQ(b.By, "Workflow: Zweiter");
    ASSERT_EQ(b.Changes.size(), 1u);
    EXPECT_EQ(b.Changes[0].Old, "eins");
  });
}

// The target resolution time follows a priority that a workflow changes.
TEST_F(Workflows, PriorityAndTargetFollowTheTemplate) {
  write([&](Tx& tx) {
    workflow(tx, "Dringend", tpl(tx, "Incident", {{"impact", "1"}, {"urgency", "1"}}),
             {{"when", "created"}});
    Obj* o = incident(tx);
    // The template sets only impact and urgency, so priority 1 must be worked out again after it
    // was applied, and the 240 minutes again after that.
    EXPECT_EQ(o->I("priority"), 1);
    EXPECT_EQ(o->T("targetResolutionTime"),
              o->Created.truncateToSeconds().add(std::chrono::minutes(240)));
  });
}

TEST_F(Workflows, TemplateActivitiesOnlyForItemsWithout) {
  write([&](Tx& tx) {
    // The template has no values and its activities carry no sequence, so the 3 checked below
    // comes from their position in the list.
    const Obj* t = tpl(tx, "ServiceRequest", Json::object(),
                       Json::parse(R"([{"title":"1"},{"title":"2"},{"title":"3"}])"));
    workflow(tx, "Schritte", t, {{"changedField", "status"}});
    const Obj* u = user(tx, "U");
    Obj* bare =
        createObject(tx, "ServiceRequest", {{"title", "a"}}, {{"affectedUser", {u->ID}}}, tech);
    setStatus(tx, *bare, "OnHold", tech);
    std::vector<const Obj*> acts = activities(tx, *bare);
    ASSERT_EQ(acts.size(), 3u);
    EXPECT_EQ(acts[2]->I("sequence"), 3);
    EXPECT_EQ(acts[0]->S("status"), "Pending");  // an item on hold is not advanced
    // This status change triggers the workflow a second time. The pointers in acts are read again
    // afterwards and must show the new status.
    setStatus(tx, *bare, "InProgress", tech);
    EXPECT_EQ(activities(tx, *bare).size(), 3u);  // it has activities now: none added
    EXPECT_EQ(acts[0]->S("status"), "InProgress");
    // Activities created by a workflow run no workflows themselves.
    for (const Obj* a : acts) EXPECT_EQ(a->History.size(), a == acts[0] ? 2u : 1u);
  });
}

}  // namespace
}  // namespace pelkar
