// The status flow: validation, dates, reopening, cascades and hooks.
#include <gtest/gtest.h>

#include "model/create.h"
#include "model/history.h"
#include "model/status.h"
#include "wi_fixture.h"

namespace pelkar {
namespace {

using wi::errorOf;

// Objects under test come from createObject, not from the fixture's plain add, so they start with
// the defaults and the first log entry that creation gives them. Several expectations below rest
// on that.
class Status : public wi::WorkItemTest {
 protected:
  // emplace leaves a key that is already there alone, so a test overrides any default by passing
  // its own value. The argument is evaluated first, however: each incident or service request adds
  // a new user "U", even when the caller has named an affected user.
  Obj* make(Tx& tx, const std::string& cls, Props p = {}, Rels r = {}) {
    p.emplace("title", "T");
    if (cls == "Incident" || cls == "Problem") {
      p.emplace("classification", "c");
      p.emplace("impact", "2");
      p.emplace("urgency", "2");
    }
    if (cls == "Incident" || cls == "ServiceRequest") {
      r.emplace("affectedUser", std::vector<std::string>{user(tx, "U")->ID});
    }
    return createObject(tx, cls, p, r, tech);
  }
};

// An empty err means the change must be accepted. The knowledge article takes the free text
// "irgendwas", while a user has no changeable status at all and gets a different message from an
// unknown id.
TEST_F(Status, ValidIdsPerClass) {
  write([&](Tx& tx) {
    struct Case {
      const char* cls;
      const char* status;
      const char* err;
    } cases[] = {
        {"Incident", "Resolved", "ungültiger Status"},
        {"Incident", "Active", "ungültiger Status"},
        {"Incident", "Pending", "ungültiger Status"},
        {"Incident", "WaitThird", ""},
        {"Problem", "Completed", "ungültiger Status"},
        {"ServiceRequest", "Open", "ungültiger Status"},
        {"ServiceRequest", "OnHold", ""},
        {"ManualActivity", "Skipped", ""},
        {"ManualActivity", "Closed", "ungültiger Status"},
        {"KnowledgeArticle", "irgendwas", ""},
        {"User", "Open", "Status nicht änderbar"},
    };
    for (const Case& c : cases) {
      const Obj* o = c.cls == std::string("User") ? user(tx, "X") : make(tx, c.cls);
      // Copied by value, because setStatus changes the object that o points to.
      const std::string before = o->S("status");
      EXPECT_EQ(errorOf([&] { setStatus(tx, *o, c.status, tech); }), c.err) << c.cls << c.status;
      // *c.err is the first character of the message, zero for an empty one. A refused change must
      // leave the status as it was: an incident sent "Active" keeps the status it was created
      // with.
      EXPECT_EQ(o->S("status"), *c.err ? before : c.status);
    }
  });
}

TEST_F(Status, CloseReopenAndCloseAgain) {
  recordHooks();
  write([&](Tx& tx) {
    Obj* o = make(tx, "Incident");
    // Drops whatever creation recorded, so that the sequence at the end holds status changes only.
    calls.clear();
    // The extra fields are cleaned on the way in: " res.fixed " is stored trimmed, and the number
    // 7 is not stored because it is not a string.
    setStatus(tx, *o, "Closed", tech,
              {{"resolutionCategory", " res.fixed "}, {"resolutionDescription", 7}});
    EXPECT_EQ(o->S("resolutionCategory"), "res.fixed");
    EXPECT_FALSE(o->P.count("resolutionDescription"));
    EXPECT_FALSE(o->S("resolvedDate").empty());
    EXPECT_EQ(o->R1("resolvedBy"), tech.ID);
    EXPECT_FALSE(o->S("closedDate").empty());
    const size_t hist = o->History.size();
    // Setting the current status again adds no history entry and calls no hook, which is why the
    // sequence below shows three changes for four calls.
    setStatus(tx, *o, "Closed", tech);  // no-op
    EXPECT_EQ(o->History.size(), hist);

    // Reopening leaves the two date keys in place with a null value but erases the relation. P.at
    // would throw if the keys were gone.
    setStatus(tx, *o, "InProgress", tech);
    EXPECT_TRUE(o->P.at("closedDate").is_null());
    EXPECT_TRUE(o->P.at("resolvedDate").is_null());
    EXPECT_FALSE(o->Rel.count("resolvedBy"));
    setStatus(tx, *o, "Closed", systemActor);
    EXPECT_FALSE(o->S("resolvedDate").empty());
    EXPECT_FALSE(o->Rel.count("resolvedBy"));  // the automatic actor has no id
    EXPECT_EQ(wi::logTexts(*o),
              (std::vector<std::string>{"Datensatz erstellt", "Geschlossen",
                                        "Erneut geöffnet: In Bearbeitung", "Geschlossen"}));
    EXPECT_EQ(o->History.back().What, "Status geändert");
    EXPECT_EQ(o->History.back().Changes[0].Old, "InProgress");
  });
  // Each accepted change: the resolved hook on closing, then survey, then notifier.
  std::vector<std::string> seq;
  // The incidentClosed recorder has no detail to store, so its entries end at the colon.
  for (const auto& c : calls) seq.push_back(c.hook + ":" + c.what);
  EXPECT_EQ(seq, (std::vector<std::string>{"resolved:", "csat:Closed", "queue:updated",
                                           "csat:InProgress", "queue:updated",
                                           "resolved:", "csat:Closed", "queue:updated"}));
}

// A resolved date that is already set means closing stamps neither the date nor resolvedBy, even
// though tech has an id. A description of blanks counts as not given and does not overwrite "alt".
TEST_F(Status, ClosingKeepsAnEarlierResolvedDate) {
  write([&](Tx& tx) {
    Obj* o = make(tx, "Problem",
                  {{"resolvedDate", "2025-01-01T00:00:00Z"}, {"resolutionDescription", "alt"}});
    setStatus(tx, *o, "Closed", tech, {{"resolutionDescription", "  "}});
    EXPECT_EQ(o->S("resolvedDate"), "2025-01-01T00:00:00Z");
    EXPECT_FALSE(o->Rel.count("resolvedBy"));
    EXPECT_EQ(o->S("resolutionDescription"), "alt");
  });
}

TEST_F(Status, ProblemClosesItsOpenIncidents) {
  for (bool autoResolve : {true, false}) {
    write([&](Tx& tx) {
      Obj* pr = make(tx, "Problem", {{"autoResolveIncidents", autoResolve}});
      Obj* open = make(tx, "Incident", {}, {{"problem", {pr->ID}}});
      // setStatus refuses "Resolved" for an incident, but creation accepts it, so this state has
      // to be given here. It counts as finished and the cascade must pass over it.
      Obj* done = make(tx, "Incident", {{"status", "Resolved"}}, {{"problem", {pr->ID}}});
      setStatus(tx, *pr, "Closed", tech, {{"resolutionDescription", "Treiber"}});
      EXPECT_EQ(done->S("status"), "Resolved");
      if (!autoResolve) {
        EXPECT_EQ(open->S("status"), "Open");
        // Leaves only the lambda; the loop around it goes on.
        return;
      }
      EXPECT_EQ(open->S("status"), "Closed");
      EXPECT_EQ(open->S("resolutionCategory"), "res.problem");
      // The text joins the problem's display id and the description passed when closing it, so the
      // incident shows where its solution came from.
      EXPECT_EQ(open->S("resolutionDescription"),
                "Geschlossen über Problem " + displayID(*pr) + ": Treiber");
    });
  }
}

TEST_F(Status, ParentIncidentClosesItsChildren) {
  recordHooks();
  write([&](Tx& tx) {
    Obj* parent = make(tx, "Incident", {{"isParent", true}});
    // Set after creation because the id does not exist before.
    tx.Mut(parent)->Rel["parent"] = {parent->ID};  // its own parent: must not loop
    Obj* child = make(tx, "Incident", {}, {{"parent", {parent->ID}}});
    calls.clear();
    setStatus(tx, *parent, "Closed", tech, {{"resolutionCategory", "res.fixed"}});
    EXPECT_EQ(child->S("status"), "Closed");
    EXPECT_EQ(child->S("resolutionCategory"), "res.fixed");
    // The parent was closed without a description, so the text stops after the display id, with no
    // colon as in the problem cascade.
    EXPECT_EQ(child->S("resolutionDescription"),
              "Geschlossen über übergeordneten Vorfall " + displayID(*parent));
  });
  int resolved = 0;
  // The comparison adds 0 or 1. Two means one call for the parent and one for the child; closing
  // the parent again through its own relation would raise the count.
  for (const auto& c : calls) resolved += c.hook == "resolved";
  EXPECT_EQ(resolved, 2);
}

TEST_F(Status, RequestsAreFinalOnceClosedAndCancelTakesActivities) {
  write([&](Tx& tx) {
    Obj* sr = make(tx, "ServiceRequest");
    setStatus(tx, *sr, "Closed", tech);
    EXPECT_FALSE(sr->S("closedDate").empty());
    EXPECT_EQ(errorOf([&] { setStatus(tx, *sr, "InProgress", tech); }),
              "Geschlossene Arbeitsaufgaben können nicht geändert werden");
    // The same status is still accepted on a closed request; only a real change is refused.
    EXPECT_EQ(errorOf([&] { setStatus(tx, *sr, "Closed", tech); }), "");

    Obj* other = make(tx, "ServiceRequest", {{"status", "OnHold"}});
    std::vector<const Obj*> acts;
    for (const char* st : {"Completed", "Skipped", "Pending", "InProgress", "OnHold"}) {
      acts.push_back(createObject(tx, "ManualActivity", {{"title", st}, {"status", st}},
                                  {{"parentWorkItem", {other->ID}}}, tech));
      // The link is written from both ends: parentWorkItem on the activity, activities on the
      // request.
      tx.Mut(other)->Rel["activities"].push_back(acts.back()->ID);
    }
    setStatus(tx, *other, "Cancelled", tech);
    std::vector<std::string> got;
    // The pointers were taken before the cancellation and are read after it, so they show what the
    // cascade wrote.
    for (const Obj* a : acts) got.push_back(a->S("status"));
    // Finished activities keep their status; the three unfinished ones are cancelled.
    EXPECT_EQ(got, (std::vector<std::string>{"Completed", "Skipped", "Cancelled", "Cancelled",
                                             "Cancelled"}));
    // Index 2 is the activity created as "Pending". Being cancelled through its request gives it
    // no end date.
    EXPECT_FALSE(acts[2]->P.count("actualEnd"));
    EXPECT_EQ(acts[2]->History.back().What, "Abgebrochen (übergeordnete Arbeitsaufgabe)");
    EXPECT_EQ(wi::logTexts(*other).back(), "Status: Abgebrochen");
  });
}

TEST_F(Status, ActivityAndChangeDates) {
  write([&](Tx& tx) {
    Obj* parent = make(tx, "ChangeRequest");
    Obj* a = createObject(tx, "ManualActivity", {{"title", "A"}, {"notes", "erste"}},
                          {{"parentWorkItem", {parent->ID}}}, tech);
    tx.Remove(parent->ID);  // the parent is gone: status changes still work
    setStatus(tx, *a, "InProgress", tech);
    const std::string started = a->S("actualStart");
    EXPECT_FALSE(started.empty());
    // The comment is trimmed and added to the notes on a new line, not put in their place.
    setStatus(tx, *a, "Completed", tech, {{"comment", " fertig "}});
    EXPECT_FALSE(a->S("actualEnd").empty());
    EXPECT_EQ(a->S("notes"), "erste\nfertig");
    // Unlike a reopened incident, an activity that goes back keeps its end date.
    setStatus(tx, *a, "Pending", tech);
    EXPECT_FALSE(a->S("actualEnd").empty());
    EXPECT_TRUE(a->Log.empty());

    Obj* cr = make(tx, "ChangeRequest");
    setStatus(tx, *cr, "InProgress", tech);
    // A fixed past value, so that a newly written start could not be mistaken for the old one.
    // Returning to "InProgress" must keep the first start.
    tx.Mut(cr)->P["actualStart"] = "2025-01-01T00:00:00Z";
    setStatus(tx, *cr, "WaitThird", tech);
    setStatus(tx, *cr, "InProgress", tech);
    EXPECT_EQ(cr->S("actualStart"), "2025-01-01T00:00:00Z");
  });
}

}  // namespace
}  // namespace pelkar
