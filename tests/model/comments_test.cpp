// Comments and time entries.
#include <gtest/gtest.h>

#include "model/comments.h"
#include "model/create.h"
#include "model/status.h"
#include "wi_fixture.h"

namespace pelkar {
namespace {

using wi::errorOf;

class Comments : public wi::WorkItemTest {};

TEST_F(Comments, EntriesTimeAndFirstResponse) {
  write([&](Tx& tx) {
    const Obj* u = user(tx, "Uwe");
    Obj* o = createObject(tx, "Incident", {{"title", "x"}, {"classification", "c"}},
                          {{"affectedUser", {u->ID}}}, tech);
    const Actor endUser{u->ID, "Uwe"};
    struct Case {
      const char* text;
      bool priv;
      int64_t minutes;
      bool endUser;
      const char* err;
      const char* entry;  // the new log text
      int64_t worked;     // "timeWorked" afterwards
      bool responded;     // "firstResponseDate" set afterwards
    } cases[] = {
        {"   ", false, 0, false, "Kommentar ist leer", nullptr, 0, false},
        {"", false, -5, false, "Arbeitszeit muss zwischen 0 und 1440 Minuten liegen", nullptr, 0,
         false},
        {"x", false, 1441, false, "Arbeitszeit muss zwischen 0 und 1440 Minuten liegen", nullptr, 0,
         false},
        {"Antwort", false, 30, true, "", "Antwort", 0, false},     // an end user books nothing
        {"intern", true, 1440, false, "", "intern", 1440, false},  // private: no first response
        {"  ", false, 30, false, "", "Arbeitszeit erfasst", 1470, true},
    };
    for (const Case& c : cases) {
      const size_t logs = o->Log.size();
      std::string err = errorOf([&] {
        addComment(tx, *o, c.endUser ? endUser : tech, c.text, c.priv, c.minutes, c.endUser);
      });
      EXPECT_EQ(err, c.err) << c.text << c.minutes;
      if (*c.err) {
        EXPECT_EQ(o->Log.size(), logs);
        continue;
      }
      const LogEntry& e = o->Log.back();
      EXPECT_EQ(e.Text, c.entry);
      EXPECT_EQ(e.Kind, c.endUser ? "enduser" : "analyst");
      EXPECT_EQ(e.Minutes, c.endUser ? 0 : c.minutes);
      EXPECT_EQ(e.Private, c.priv && !c.endUser);
      EXPECT_EQ(o->I("timeWorked"), c.worked);
      EXPECT_EQ(!o->S("firstResponseDate").empty(), c.responded) << c.text;
    }
    tx.Mut(o)->P["firstResponseDate"] = "2025-01-01T00:00:00Z";
    addComment(tx, *o, tech, "später", false, 0, false);
    EXPECT_EQ(o->S("firstResponseDate"), "2025-01-01T00:00:00Z");
  });
}

TEST_F(Comments, EndUserAnswerResumesOnlyAWaitingIncident) {
  recordHooks();
  write([&](Tx& tx) {
    const Obj* u = user(tx, "Uwe");
    const Actor endUser{u->ID, "Uwe"};
    for (const char* st : {"WaitCustomer", "Open", "WaitAppt", "Escalated"}) {
      Obj* o = createObject(tx, "Incident", {{"title", "x"}, {"classification", "c"}},
                            {{"affectedUser", {u->ID}}}, tech);
      if (std::string(st) != "Open") setStatus(tx, *o, st, tech);
      calls.clear();
      addComment(tx, *o, endUser, "Hier die Antwort", false, 0, true);
      const bool resumed = std::string(st) == "WaitCustomer";
      EXPECT_EQ(o->S("status"), resumed ? "InProgress" : st);
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back().what, "commented");
      EXPECT_EQ(calls.back().fields, std::vector<std::string>{"comment"});
      if (resumed) {
        EXPECT_EQ(wi::logTexts(*o).back(), "Status: In Bearbeitung");
      }
    }
    Obj* sr =
        createObject(tx, "ServiceRequest", {{"title", "x"}}, {{"affectedUser", {u->ID}}}, tech);
    addComment(tx, *sr, tech, "ok", false, 10, false);
    EXPECT_EQ(sr->S("status"), "New");
    EXPECT_EQ(sr->I("timeWorked"), 10);
    EXPECT_FALSE(sr->P.count("firstResponseDate"));
  });
}

}  // namespace
}  // namespace pelkar
