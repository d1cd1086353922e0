// The home route: which announcements a caller sees at a fixed "now", the rule of the
// activities waiting for a caller, and a caller whose user object is gone.
#include <chrono>
#include <set>
#include <string>

#include "portal/rules.h"
#include "portal_fixture.h"

namespace pelkar::testing {
namespace {

// Sets the store's clock, adds announcements, calls the home handler as a given user and compares
// the titles that come back; the waiting rule is checked separately on objects built by hand,
// without a store. The titles are gathered into a set, so neither the order of the answer nor a
// repeated title affects the comparison. The clock is set before the calls, because what a caller
// sees depends on it.
std::set<std::string> titles(const Json& home) {
  std::set<std::string> out;
  for (const Json& a : home["announcements"]) out.insert(a["title"].get<std::string>());
  return out;
}

TEST_F(PortalTest, AnnouncementsShowUntilTheirExpirationForTheCallersCustomer) {
  // The quarter second matters: an expiration equal to now still counts as running, and dropping
  // the fraction on one side only would put it 0.25 s into the past.
  const Time now = Time::fromUnix(1'780'000'000, 250'000'000);
  store().setClock([now] { return now; });
  std::string loner;
  store().Write([&](Tx& tx) {
    const std::string other = add(tx, "Organisation", {{"displayName", "Andere"}})->ID;
    // A null expiration leaves the property out, and an empty org leaves the relation out, which
    // makes the announcement one for everyone.
    auto announce = [&](const char* title, Json expiration, std::string org = "") {
      Props p{{"displayName", title}};
      if (!expiration.is_null()) p["expiration"] = expiration;
      Rels r;
      if (!org.empty()) r["org"] = {org};
      add(tx, "Announcement", p, r);
    };
    announce("eine Sekunde vorbei", formatRFC3339Nano(now.add(std::chrono::seconds(-1))));
    announce("läuft jetzt ab", formatRFC3339Nano(now));
    announce("ohne Ablauf", nullptr);
    // An expiration that is absent or does not parse hides the announcement; neither of these two
    // is in the sets expected below.
    announce("unlesbarer Ablauf", "morgen");
    announce("für die Bäckerei", formatRFC3339Nano(now.add(std::chrono::hours(1))), bakery);
    announce("für andere", formatRFC3339Nano(now.add(std::chrono::hours(1))), other);
    loner = add(tx, "User", {{"displayName", "Ohne Kunde"}})->ID;
  });

  const Reply mine = call(hPortalHome, lena, "/api/portal/home");
  ASSERT_EQ(mine.code, 200);
  EXPECT_EQ(titles(mine.body), (std::set<std::string>{"läuft jetzt ab", "für die Bäckerei"}));
  // Without a customer only the announcements meant for everyone remain.
  EXPECT_EQ(titles(call(hPortalHome, loner, "/api/portal/home").body),
            (std::set<std::string>{"läuft jetzt ab"}));
}

TEST_F(PortalTest, ACallerWhoseUserIsGoneGetsEmptyTexts) {
  // No object has this ID. The answer is still 200, with empty strings and an empty array instead
  // of null.
  const Reply r = call(hPortalHome, "weg", "/api/portal/home");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.body["me"]["name"], "");
  EXPECT_EQ(r.body["me"]["org"], "");
  EXPECT_EQ(r.body["me"]["email"], "");
  EXPECT_TRUE(r.body["announcements"].is_array());
  EXPECT_EQ(r.body["activityCount"], 0);
}

TEST(PortalRules, AnActivityWaitsForAnUndecidedReviewerOrTheFirstAssignee) {
  // A null reviewers value means the property is not set at all, and an empty assigned list sets
  // no relation.
  struct Case {
    const char* what;
    const char* cls;
    const char* status;
    Json reviewers;
    std::vector<std::string> assigned;
    bool waits;
  };
  const Json open = {{"user", "me"}};
  // One undecided record is enough, even next to a decided one of the same user. Null and "" count
  // as undecided, while the number 1 counts as a decision.
  const Case cases[] = {
      {"decided and undecided record",
       "ReviewActivity",
       "InProgress",
       Json::array({{{"user", "me"}, {"decision", "approved"}}, open}),
       {},
       true},
      {"decided",
       "ReviewActivity",
       "InProgress",
       Json::array({{{"user", "me"}, {"decision", "rejected"}}}),
       {},
       false},
      {"null and empty decisions",
       "ReviewActivity",
       "InProgress",
       Json::array({{{"user", "me"}, {"decision", nullptr}}, {{"user", "me"}, {"decision", ""}}}),
       {},
       true},
      {"a decision of another type",
       "ReviewActivity",
       "InProgress",
       Json::array({{{"user", "me"}, {"decision", 1}}}),
       {},
       false},
      {"another reviewer",
       "ReviewActivity",
       "InProgress",
       Json::array({{{"user", "du"}}}),
       {},
       false},
      {"a record that is no object",
       "ReviewActivity",
       "InProgress",
       Json::array({"me"}),
       {},
       false},
      {"not yet started", "ReviewActivity", "Pending", Json::array({open}), {}, false},
      {"first assignee", "ManualActivity", "InProgress", nullptr, {"me", "du"}, true},
      {"second assignee", "ManualActivity", "InProgress", nullptr, {"du", "me"}, false},
      {"task on hold", "ManualActivity", "OnHold", nullptr, {"me"}, false},
  };
  for (const Case& c : cases) {
    Obj a;
    a.Class = c.cls;
    a.P["status"] = c.status;
    if (!c.reviewers.is_null()) a.P["reviewers"] = c.reviewers;
    if (!c.assigned.empty()) a.Rel["assignedTo"] = c.assigned;
    EXPECT_EQ(waitsFor(a, "me"), c.waits) << c.what;
    // The same object is asked again once deleted, so the rows that waited a moment ago must now
    // give false.
    a.Deleted = true;
    EXPECT_FALSE(waitsFor(a, "me")) << c.what << ", deleted";
  }
}

}  // namespace
}  // namespace pelkar::testing
