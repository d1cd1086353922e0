// Updates: changes, priority and target, customer, assignment line, refusals.
#include <gtest/gtest.h>

#include "model/create.h"
#include "model/status.h"
#include "model/update.h"
#include "wi_fixture.h"

namespace pelkar {
namespace {

using wi::errorOf;

class Update : public wi::WorkItemTest {
 protected:
  Obj* incident(Tx& tx) {
    return createObject(tx, "Incident", {{"title", "Drucker"}, {"classification", "cls.print"}},
                        {{"affectedUser", {user(tx, "Uwe")->ID}}}, tech);
  }
  static std::vector<std::string> fields(const std::vector<Change>& cs) {
    std::vector<std::string> out;
    for (const Change& c : cs) out.push_back(c.Field);
    return out;
  }
};

TEST_F(Update, UrgencyMovesPriorityAndTarget) {
  recordHooks();
  write([&](Tx& tx) {
    Obj* o = incident(tx);
    calls.clear();
    std::vector<Change> cs = updateObject(tx, *o, {{"urgency", "1"}}, {}, tech);
    EXPECT_EQ(fields(cs), (std::vector<std::string>{"urgency", "priority"}));
    EXPECT_EQ(cs[1].Old, 5);
    EXPECT_EQ(cs[1].New, 4);
    EXPECT_EQ(o->T("targetResolutionTime"),
              o->Created.truncateToSeconds().add(std::chrono::minutes(480)));
    EXPECT_EQ(fields(o->History.back().Changes), fields(cs));
    EXPECT_EQ(o->History.back().What, "Geändert");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "updated");
    EXPECT_EQ(calls[0].fields, fields(cs));
  });
}

TEST_F(Update, PriorityFollowsAChangedMatrix) {
  write([&](Tx& tx) {
    Obj* o = incident(tx);
    tx.Settings()["incidentPriorityMatrix"] = Json::parse("[[1,2,3],[4,9,6],[7,8,9]]");
    std::vector<Change> cs = updateObject(tx, *o, {{"description", "mehr"}}, {}, tech);
    EXPECT_EQ(fields(cs), (std::vector<std::string>{"description", "priority"}));
    EXPECT_EQ(o->T("targetResolutionTime"),
              o->Created.truncateToSeconds().add(std::chrono::minutes(4320)));
  });
}

TEST_F(Update, NothingToChangeWritesNothing) {
  recordHooks();
  write([&](Tx& tx) {
    Obj* o = incident(tx);
    tx.Mut(o)->P["timeWorked"] = 3;
    const Time modified = o->Modified;
    const size_t hist = o->History.size();
    calls.clear();
    EXPECT_TRUE(updateObject(tx, *o,
                             {{"timeWorked", "3"}, {"contactMethod", ""}, {"title", "Drucker"}},
                             {{"relatedItems", {}}}, tech)
                    .empty());
    EXPECT_EQ(o->Modified, modified);
    EXPECT_EQ(o->History.size(), hist);
    EXPECT_TRUE(calls.empty());
  });
}

TEST_F(Update, Refusals) {
  write([&](Tx& tx) {
    Obj* o = incident(tx);
    EXPECT_EQ(errorOf([&] {
                updateObject(tx, *o, {{"title", ""}}, {}, tech);
              }),
              "Pflichtfeld fehlt: Titel");
    EXPECT_EQ(o->S("title"), "Drucker");
    EXPECT_EQ(errorOf([&] {
                updateObject(tx, *o, {}, {{"assignedTo", {"nope"}}}, tech);
              }),
              "Zugewiesen an: Objekt nicht gefunden");
    setStatus(tx, *o, "Closed", tech);
    for (const Props& p : {Props{{"title", "Neu"}}, Props{{"title", "Drucker"}}}) {
      EXPECT_EQ(errorOf([&] { updateObject(tx, *o, p, {}, tech); }),
                "Geschlossene Arbeitsaufgaben können nicht mehr bearbeitet werden");
    }
    Obj* act =
        createObject(tx, "ManualActivity", {{"title", "A"}, {"status", "Completed"}}, {}, tech);
    EXPECT_EQ(fields(updateObject(tx, *act, {{"notes", "noch"}}, {}, tech)),
              std::vector<std::string>{"notes"});
  });
}

TEST_F(Update, AssignmentLineAndCustomer) {
  write([&](Tx& tx) {
    Obj* o = incident(tx);
    const Obj* anna = user(tx, "Anna Berg");
    const std::string orgB = org(tx, "B")->ID;
    const Obj* other = user(tx, "Otto", orgB);
    updateObject(tx, *o, {}, {{"assignedTo", {anna->ID}}}, tech);
    updateObject(tx, *o, {{"description", "x"}}, {}, tech);
    updateObject(tx, *o, {}, {{"assignedTo", {}}}, tech);
    EXPECT_EQ(wi::logTexts(*o),
              (std::vector<std::string>{"Datensatz erstellt", "Zugewiesen an: Anna Berg",
                                        "Zugewiesen an: –"}));
    EXPECT_EQ(o->Log.back().Kind, "assign");
    std::vector<Change> cs = updateObject(tx, *o, {}, {{"affectedUser", {other->ID}}}, tech);
    EXPECT_EQ(fields(cs), std::vector<std::string>{"affectedUser"});
    EXPECT_EQ(o->R1("org"), orgB);
  });
}

}  // namespace
}  // namespace pelkar
