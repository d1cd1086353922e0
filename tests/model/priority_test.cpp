// Priority matrix and resolution targets over malformed settings.
#include <gtest/gtest.h>

#include "model/priority.h"
#include "wi_fixture.h"

namespace pelkar {
namespace {

// Feeds calcPriority and resolutionMinutes with unset, malformed and partial settings and pins the
// value each falls back to. Each test runs in one write transaction and edits the settings in
// place, so a row sees what the row before it left behind.
class Priority : public wi::WorkItemTest {};

TEST_F(Priority, MatrixCells) {
  write([&](Tx& tx) {
    struct Case {
      Json setting;  // null: unset
      Json impact, urgency;
      int64_t want;
    } cases[] = {
        {nullptr, "1", "1", 1},
        {nullptr, "3", "2", 8},
        {nullptr, nullptr, nullptr, 5},
        {nullptr, "0", "1", 4},
        {nullptr, "4", "1", 4},
        {nullptr, "hoch", "1", 4},
        {nullptr, 1, "1", 4},  // a number is no text: "Mittel"
        {nullptr, " 1", "1", 4},
        {Json::parse("[[9,9,9],[9,9,9]]"), "1", "1", 1},  // two rows: ignored
        {Json::parse(R"([[9,9,9],"x",[9,9,9]])"), "2", "3", 6},
        {Json::parse("[[2.7],[4,5,6],[7,8,9]]"), "1", "1", 2},
        {Json::parse("[[2.7],[4,5,6],[7,8,9]]"), "1", "2", 2},  // short row keeps the rest
        {Json::parse(R"([[1,"x",3],[4,5,6],[7,8,9]])"), "1", "2", 2},
    };
    for (const Case& c : cases) {
      // Erasing matters because an earlier row's matrix would otherwise still apply. Unset, the
      // cell is (impact - 1) * 3 + urgency: 3 and 2 give 8. An unusable input counts as 2, so
      // impact "hoch" with urgency 1 gives 4.
      if (c.setting.is_null())
        tx.Settings().erase("incidentPriorityMatrix");
      else
        tx.Settings()["incidentPriorityMatrix"] = c.setting;
      Obj o;
      if (!c.impact.is_null()) o.P["impact"] = c.impact;
      if (!c.urgency.is_null()) o.P["urgency"] = c.urgency;
      EXPECT_EQ(calcPriority(tx, o, kIncidentMatrix), c.want)
          << c.setting << " " << c.impact << "/" << c.urgency;
    }
    // The problem matrix is a setting of its own.
    Obj o;
    o.P = {{"impact", "1"}, {"urgency", "1"}};
    EXPECT_EQ(calcPriority(tx, o, kProblemMatrix), 1);
  });
}

TEST_F(Priority, ResolutionMinutes) {
  write([&](Tx& tx) {
    // Zero, negative and text entries fall back to the built-in minutes, but 0.5 is positive, is
    // used, and truncates to 0.
    tx.Settings()["incidentResolutionTimes"] =
        Json::parse(R"({"1":0,"2":-5,"3":"60","4":0.5,"5":90.9,"10":33})");
    struct Case {
      int64_t prio, want;
    } cases[] = {{1, 240},  {2, 480},  {3, 960}, {4, 0}, {5, 90},
                 {6, 2880}, {9, 4320}, {10, 33}, {0, 0}, {11, 0}};
    for (const Case& c : cases) EXPECT_EQ(resolutionMinutes(tx, c.prio), c.want) << c.prio;
  });
}

}  // namespace
}  // namespace pelkar
