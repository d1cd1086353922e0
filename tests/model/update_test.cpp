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
  // Urgency and impact are left to the defaults, which give priority 5; the next test relies on
  // that.
  Obj* incident(Tx& tx) {
    return createObject(tx, "Incident", {{"title", "Drucker"}, {"classification", "cls.print"}},
                        {{"affectedUser", {user(tx, "Uwe")->ID}}}, tech);
  }
  // Keeps the order of the changes, so comparisons with it check the order as well as the names.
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
    // One field is sent and two changes come back: the derived priority goes from 5 to 4 and is
    // listed after the field that caused it.
    std::vector<Change> cs = updateObject(tx, *o, {{"urgency", "1"}}, {}, tech);
    EXPECT_EQ(fields(cs), (std::vector<std::string>{"urgency", "priority"}));
    EXPECT_EQ(cs[1].Old, 5);
    EXPECT_EQ(cs[1].New, 4);
    // The target counts from the creation time cut to whole seconds, not from the time of the
    // update: 480 minutes is eight hours after creation.
    EXPECT_EQ(o->T("targetResolutionTime"),
              o->Created.truncateToSeconds().add(std::chrono::minutes(480)));
    EXPECT_EQ(fields(o->History.back().Changes), fields(cs));
    EXPECT_EQ(o->History.back().What, "Geändert");
    // Both changes arrive in a single hook call, with the same field list as the return value and
    // the history entry.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "updated");
    EXPECT_EQ(calls[0].fields, fields(cs));
  });
}

// Priority is worked out again on an update that touches neither urgency nor impact. The incident
// was created under the earlier matrix, so sending only a description also brings in the new
// priority and its target of 4320 minutes, three days after creation.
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
    // Stored as a number on purpose: the update below sends the text "3", which must count as
    // equal.
    tx.Mut(o)->P["timeWorked"] = 3;
    // Read after the direct write above, so that only updateObject could make a difference.
    const Time modified = o->Modified;
    const size_t hist = o->History.size();
    calls.clear();
    // Four ways of changing nothing: equal after conversion, empty for a field that was not set,
    // the same text, and an empty list for a relation that was not set.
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
    // The refused title must not have reached the object.
    EXPECT_EQ(o->S("title"), "Drucker");
    EXPECT_EQ(errorOf([&] {
                updateObject(tx, *o, {}, {{"assignedTo", {"nope"}}}, tech);
              }),
              "Zugewiesen an: Objekt nicht gefunden");
    setStatus(tx, *o, "Closed", tech);
    // The second title equals the stored one. It is refused too, so a closed incident turns away
    // even an edit that would change nothing.
    for (const Props& p : {Props{{"title", "Neu"}}, Props{{"title", "Drucker"}}}) {
      EXPECT_EQ(errorOf([&] { updateObject(tx, *o, p, {}, tech); }),
                "Geschlossene Arbeitsaufgaben können nicht mehr bearbeitet werden");
    }
    // The refusal does not extend to a completed activity, which still takes notes.
    Obj* act =
        createObject(tx, "ManualActivity", {{"title", "A"}, {"status", "Completed"}}, {}, tech);
    EXPECT_EQ(fields(updateObject(tx, *act, {{"notes", "noch"}}, {}, tech)),
              std::vector<std::string>{"notes"});
  });
}

// A working day that ends before it begins is refused on every path that writes one, naming
// both fields; what the change does not touch, and an all-day calendar, is left alone.
TEST_F(Update, ACalendarDayMustEndAfterItBegins) {
  write([&](Tx& tx) {
    Obj* cal = createObject(
        tx, "Calendar", {{"displayName", "Büro"}, {"start", "08:00"}, {"end", "17:00"}}, {}, tech);
    // Equal times are refused as well, since 08:00 is not after 08:00. Clearing the start falls
    // back to the default 08:00, and the message then says "(Vorgabe)". An end of 24:00 is
    // allowed, and with allDay an end of 05:00 passes although the start is 08:00.
    struct Case {
      Props change;
      const char* error;  // empty: saved
    } cases[] = {
        {{{"end", "07:00"}},
         "Arbeitsende (HH:MM) „07:00“ liegt nicht nach Arbeitsbeginn (HH:MM) „08:00“: ein "
         "Arbeitstag muss nach seinem Beginn enden"},
        {{{"end", "08:00"}},
         "Arbeitsende (HH:MM) „08:00“ liegt nicht nach Arbeitsbeginn (HH:MM) „08:00“: ein "
         "Arbeitstag muss nach seinem Beginn enden"},
        {{{"start", "18:00"}},
         "Arbeitsende (HH:MM) „17:00“ liegt nicht nach Arbeitsbeginn (HH:MM) „18:00“: ein "
         "Arbeitstag muss nach seinem Beginn enden"},
        {{{"start", ""}, {"end", "06:00"}},
         "Arbeitsende (HH:MM) „06:00“ liegt nicht nach Arbeitsbeginn (HH:MM) „08:00“ (Vorgabe): "
         "ein Arbeitstag muss nach seinem Beginn enden"},
        {{{"start", "07:00"}, {"end", "16:00"}}, ""},
        {{{"end", "24:00"}}, ""},
        {{{"allDay", true}, {"end", "05:00"}}, ""},
    };
    for (const Case& c : cases) {
      // Puts the hours back before each case, because accepted cases change the calendar and the
      // messages quote the stored value of the field that was not sent.
      tx.Mut(cal)->P = Props{{"displayName", "Büro"}, {"start", "08:00"}, {"end", "17:00"}};
      EXPECT_EQ(errorOf([&] { updateObject(tx, *cal, c.change, {}, tech); }), c.error)
          << Json(c.change).dump();
      if (*c.error) {
        // End first, then start: "17:00" followed by "08:00" shows that neither was written.
        EXPECT_EQ(cal->S("end") + cal->S("start"), "17:0008:00");
      }
    }
    // Creation runs the same check; with no start given, 06:00 is measured against the default
    // 08:00.
    EXPECT_EQ(errorOf([&] {
                createObject(tx, "Calendar", {{"displayName", "Neu"}, {"end", "06:00"}}, {}, tech);
              }),
              "Arbeitsende (HH:MM) „06:00“ liegt nicht nach Arbeitsbeginn (HH:MM) „08:00“ "
              "(Vorgabe): ein Arbeitstag muss nach seinem Beginn enden");
    // A calendar stored so before keeps taking changes that leave its hours alone.
    tx.Mut(cal)->P["end"] = "07:00";
    EXPECT_EQ(errorOf([&] {
                updateObject(tx, *cal, {{"displayName", "Büro alt"}}, {}, tech);
              }),
              "");
  });
}

TEST_F(Update, AssignmentLineAndCustomer) {
  write([&](Tx& tx) {
    Obj* o = incident(tx);
    const Obj* anna = user(tx, "Anna Berg");
    const std::string orgB = org(tx, "B")->ID;
    const Obj* other = user(tx, "Otto", orgB);
    updateObject(tx, *o, {}, {{"assignedTo", {anna->ID}}}, tech);
    // An update without assignedTo must add no assignment line, so the log below has two such
    // lines for three updates.
    updateObject(tx, *o, {{"description", "x"}}, {}, tech);
    // An empty list removes the assignment, logged with a dash in place of a name.
    updateObject(tx, *o, {}, {{"assignedTo", {}}}, tech);
    EXPECT_EQ(wi::logTexts(*o),
              (std::vector<std::string>{"Datensatz erstellt", "Zugewiesen an: Anna Berg",
                                        "Zugewiesen an: –"}));
    EXPECT_EQ(o->Log.back().Kind, "assign");
    // The incident's organisation follows its new affected user, but the returned changes name
    // only affectedUser.
    std::vector<Change> cs = updateObject(tx, *o, {}, {{"affectedUser", {other->ID}}}, tech);
    EXPECT_EQ(fields(cs), std::vector<std::string>{"affectedUser"});
    EXPECT_EQ(o->R1("org"), orgB);
  });
}

}  // namespace
}  // namespace pelkar
