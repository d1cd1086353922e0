// Activity sequencing, review votes and their outcomes.
#include <gtest/gtest.h>

#include "model/activities.h"
#include "model/create.h"
#include "model/history.h"
#include "model/status.h"
#include "wi_fixture.h"

namespace pelkar {
namespace {

using wi::errorOf;

// Tests how a work item and its activities drive each other. withActivities builds a work item
// from a template; after that a status change or a vote on one activity starts the next, and the
// end of the sequence or a failure sets the status of the work item itself. All of this happens
// inside the setStatus or vote call, so the tests read the results from the same objects within
// the same write.
class Activities : public wi::WorkItemTest {
 protected:
  // A work item of `cls` created from a template with these activity entries.
  Obj* withActivities(Tx& tx, const std::string& cls, Json entries, Rels rels = {}) {
    const Obj* tpl =
        add(tx, "Template",
            {{"displayName", "T"}, {"targetClass", cls}, {"activities", std::move(entries)}});
    // A service request gets an affected user here unless the test brings its own, as the manager
    // lookup does.
    if (cls == "ServiceRequest" && !rels.count("affectedUser")) {
      rels["affectedUser"] = {user(tx, "U")->ID};
    }
    // The activities come from the template named in the options, not from the properties passed
    // here.
    return createObject(tx, cls, {{"title", "Arbeit"}}, rels, tech, CreateOpts{tpl->ID});
  }
  static std::vector<std::string> statuses(const Tx& tx, const Obj& wi) {
    std::vector<std::string> out;
    for (const Obj* a : activities(tx, wi)) out.push_back(a->S("status"));
    return out;
  }
  // Entries without a class become plain activities that cannot be voted on.
  const Json three = Json::parse(R"([{"title":"A"},{"title":"B"},{"title":"C"}])");
};

TEST_F(Activities, SequenceStartsAdvancesAndCompletes) {
  write([&](Tx& tx) {
    Obj* sr = withActivities(tx, "ServiceRequest", three);
    using V = std::vector<std::string>;
    // Creating the request already starts the first activity; the others wait their turn.
    EXPECT_EQ(statuses(tx, *sr), (V{"InProgress", "Pending", "Pending"}));
    EXPECT_EQ(sr->S("status"), "InProgress");
    std::vector<const Obj*> acts = activities(tx, *sr);
    EXPECT_EQ(acts[0]->History.back().What, "Gestartet");
    setStatus(tx, *acts[0], "Completed", tech);
    EXPECT_EQ(statuses(tx, *sr), (V{"Completed", "InProgress", "Pending"}));
    // "Skipped" and "Cancelled" move the sequence on just as "Completed" does: B skipped starts C,
    // and C cancelled completes the request.
    setStatus(tx, *acts[1], "Skipped", tech);
    setStatus(tx, *acts[2], "Cancelled", tech);
    EXPECT_EQ(sr->S("status"), "Completed");
    EXPECT_FALSE(sr->S("completedDate").empty());
    EXPECT_EQ(wi::logTexts(*sr).back(), "Alle Aktivitäten abgeschlossen");
    // The closing line is logged under the system's name, although tech made the last change.
    EXPECT_EQ(sr->Log.back().By, "Pelkar");
  });
}

TEST_F(Activities, OrderBySequenceThenAdditionSkippingDeleted) {
  write([&](Tx& tx) {
    Obj* sr = withActivities(tx, "ServiceRequest", Json::array());
    std::vector<std::string> ids;
    // The titles and ids follow the order of addition, the sequence numbers do not. By sequence,
    // ids[3] (0) comes first, then ids[1] (1), then ids[0] (2); ids[2] drops out as deleted.
    for (int64_t seq : {2, 1, 1, 0}) {
      ids.push_back(addActivity(tx, *sr, {{"title", std::to_string(ids.size())}}, seq, tech)->ID);
    }
    tx.Mut(ids[2])->Deleted = true;
    std::vector<std::string> got;
    for (const Obj* a : activities(tx, *sr)) got.push_back(a->ID);
    EXPECT_EQ(got, (std::vector<std::string>{ids[3], ids[1], ids[0]}));
  });
}

TEST_F(Activities, FailureAndRejectionFailTheWorkItem) {
  write([&](Tx& tx) {
    Obj* sr = withActivities(tx, "ServiceRequest", three);
    const Obj* first = activities(tx, *sr)[0];
    // The first failure ends the request at once, though B and C have not run.
    setStatus(tx, *first, "Failed", tech);
    EXPECT_EQ(sr->S("status"), "Failed");
    EXPECT_EQ(wi::logTexts(*sr).back(),
              "Aktivität " + displayID(*first) + " fehlgeschlagen – Arbeitsaufgabe fehlgeschlagen");
  });
}

// A change request has no "Completed" or "Failed": its sequence closes it either way, but
// only a completed one counts as resolved.
TEST_F(Activities, ChangeRequestSequenceEndsClosed) {
  write([&](Tx& tx) {
    struct Case {
      const char* last;  // the status given to the second activity
      bool resolved;
      const char* log;  // the last log line, after the activity's display id on a failure
    } cases[] = {
        {"Completed", true, "Alle Aktivitäten abgeschlossen"},
        {"Rejected", false, " abgelehnt – Arbeitsaufgabe fehlgeschlagen"},
        {"Failed", false, " fehlgeschlagen – Arbeitsaufgabe fehlgeschlagen"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.last);
      Obj* cr = withActivities(tx, "ChangeRequest",
                               Json::parse(R"([{"title":"Plan"},{"class":"ReviewActivity"}])"));
      // Unlike the service request above, the change request is put in progress by hand before its
      // first activity is seen running.
      setStatus(tx, *cr, "InProgress", tech);
      std::vector<const Obj*> acts = activities(tx, *cr);
      EXPECT_EQ(acts[0]->S("status"), "InProgress");
      setStatus(tx, *acts[0], "Completed", tech);
      // The review's outcome is set directly, without votes; what counts here is how the change
      // request answers to it.
      setStatus(tx, *acts[1], c.last, tech);
      EXPECT_EQ(cr->S("status"), "Closed");
      EXPECT_FALSE(cr->S("closedDate").empty());
      // closedDate is set in all three cases, resolvedDate only when the sequence was completed.
      EXPECT_EQ(!cr->S("resolvedDate").empty(), c.resolved);
      EXPECT_EQ(wi::logTexts(*cr).back(),
                c.resolved ? std::string(c.log) : "Aktivität " + displayID(*acts[1]) + c.log);
      // Closed the ordinary way, it can be reopened.
      setStatus(tx, *cr, "Open", tech);
      // Reopening leaves the key in place with a null value; at() would throw if it were gone.
      EXPECT_TRUE(cr->P.at("closedDate").is_null());
    }
  });
}

TEST_F(Activities, ReviewersAreResolvedAndUnknownOnesDropped) {
  write([&](Tx& tx) {
    const Obj* boss = user(tx, "Chefin");
    const Obj* withBoss = add(tx, "User", {{"displayName", "U"}}, {{"manager", {boss->ID}}});
    const Obj* plain = user(tx, "Ohne Chef");
    const Obj* printer = add(tx, "Printer", {{"displayName", "P"}});
    // "@manager" stands for the manager of the affected user. "nope" is no known user, "x" is not
    // an object and the printer added below is not a user, so one of the four entries is left.
    Json entry = Json::parse(R"([{"class":"ReviewActivity","title":"Freigabe","reviewers":[
        {"user":"@manager","mustVote":true,"veto":"true"}, {"user":"nope"}, "x"]}])");
    entry[0]["reviewers"].push_back(Json::object({{"user", printer->ID}}));
    Obj* sr = withActivities(tx, "ServiceRequest", entry, {{"affectedUser", {withBoss->ID}}});
    const Json& rv = activities(tx, *sr)[0]->P.at("reviewers");
    // The veto given as the text "true" ends up false, while the real boolean in mustVote is kept.
    // Each stored reviewer also starts with an empty decision and comment and no time.
    EXPECT_EQ(rv, Json::parse(
                      R"([{"user":")" + boss->ID +
                      R"(","mustVote":true,"veto":false,"decision":"","comment":"","at":null}])"));
    Obj* none = withActivities(tx, "ServiceRequest", entry, {{"affectedUser", {plain->ID}}});
    const Obj* review = activities(tx, *none)[0];
    // Without a manager nobody remains. The review still exists with an empty list, and a vote is
    // refused.
    EXPECT_TRUE(review->P.at("reviewers").empty());
    EXPECT_EQ(errorOf([&] { vote(tx, *review, plain->ID, "approved", "", tech); }),
              "Sie sind kein Prüfer dieser Aktivität");
  });
}

TEST_F(Activities, VoteOutcomes) {
  struct Vote {
    int reviewer;
    const char* decision;
    const char* after;  // the review's status after this vote
  };
  // "any" completes on the first approval once every mandatory reviewer has voted, and rejects
  // when all have rejected. "all" ends on the first rejection. "percent" completes when the
  // approvals reach the share and rejects as soon as the open votes can no longer reach it.
  struct Case {
    const char* name;
    const char* condition;
    // With 50 and four reviewers, two approvals complete. Two rejections leave 50 percent
    // possible; the third leaves 25 and rejects. Values above 100 count as 100, so with 150 and
    // two reviewers both must approve and one rejection ends it.
    int percent;
    // A mandatory reviewer must vote, not approve. In the last two cases one approval of two
    // reaches 50 percent, but the review waits for the second reviewer. That rejection then
    // rejects the review if it carries a veto, and otherwise leaves the 50 percent standing and
    // completes it.
    std::vector<std::pair<bool, bool>> reviewers;  // mustVote, veto
    std::vector<Vote> votes;
  } cases[] = {
      {"any: first approval",
       "any",
       0,
       {{false, false}, {false, false}, {false, false}},
       {{0, "approved", "Completed"}}},
      {"any: mandatory missing",
       "any",
       0,
       {{false, false}, {true, false}, {false, false}},
       {{0, "approved", "InProgress"}, {1, "approved", "Completed"}}},
      {"any: all reject",
       "any",
       0,
       {{false, false}, {false, false}, {false, false}},
       {{0, "rejected", "InProgress"}, {1, "rejected", "InProgress"}, {2, "rejected", "Rejected"}}},
      {"percent 50: two of four",
       "percent",
       50,
       {{}, {}, {}, {}},
       {{0, "approved", "InProgress"}, {1, "approved", "Completed"}}},
      {"percent 50: three rejections",
       "percent",
       50,
       {{}, {}, {}, {}},
       {{0, "rejected", "InProgress"}, {1, "rejected", "InProgress"}, {2, "rejected", "Rejected"}}},
      {"percent 50: split",
       "percent",
       50,
       {{}, {}, {}, {}},
       {{0, "approved", "InProgress"}, {1, "rejected", "InProgress"}}},
      {"percent unset is 50", "percent", 0, {{}, {}}, {{0, "approved", "Completed"}}},
      {"percent 150 holds at 100",
       "percent",
       150,
       {{}, {}},
       {{0, "approved", "InProgress"}, {1, "approved", "Completed"}}},
      {"percent 150: one rejection", "percent", 150, {{}, {}}, {{0, "rejected", "Rejected"}}},
      {"all: one rejection", "all", 0, {{}, {}, {}}, {{0, "rejected", "Rejected"}}},
      {"all: last approval",
       "all",
       0,
       {{}, {}},
       {{0, "approved", "InProgress"}, {1, "approved", "Completed"}}},
      {"veto",
       "percent",
       50,
       {{false, false}, {true, true}},
       {{0, "approved", "InProgress"}, {1, "rejected", "Rejected"}}},
      {"no veto",
       "percent",
       50,
       {{false, false}, {true, false}},
       {{0, "approved", "InProgress"}, {1, "rejected", "Completed"}}},
  };
  for (const Case& c : cases) {
    write([&](Tx& tx) {
      Json reviewers = Json::array();
      std::vector<std::string> users;
      for (auto [must, veto] : c.reviewers) {
        users.push_back(user(tx, "R" + std::to_string(users.size()))->ID);
        reviewers.push_back(
            Json::object({{"user", users.back()}, {"mustVote", must}, {"veto", veto}}));
      }
      Json entry = {{"class", "ReviewActivity"},
                    {"approvalCondition", c.condition},
                    {"reviewers", reviewers}};
      // Zero means the field is left out, so the case without a percentage tests the default of
      // 50.
      if (c.percent) entry["approvalPercentage"] = c.percent;
      Obj* sr = withActivities(tx, "ServiceRequest", Json::array({entry}));
      const Obj* review = activities(tx, *sr)[0];
      for (const Vote& v : c.votes) {
        vote(tx, *review, users[size_t(v.reviewer)], v.decision, "", tech);
        EXPECT_EQ(review->S("status"), v.after) << c.name << " vote " << v.reviewer;
      }
      const std::string end = review->S("status");
      // The review is the only activity, so its end is also the end of the request; while it is
      // open, the request stays in progress.
      EXPECT_EQ(sr->S("status"), end == "Rejected"    ? "Failed"
                                 : end == "Completed" ? "Completed"
                                                      : "InProgress")
          << c.name;
      if (end == "Rejected") {
        EXPECT_EQ(wi::logTexts(*sr).back(),
                  "Aktivität " + displayID(*review) + " abgelehnt – Arbeitsaufgabe fehlgeschlagen");
      }
    });
  }
}

TEST_F(Activities, VoteChecksAndTrails) {
  write([&](Tx& tx) {
    const Obj* r = user(tx, "Rita");
    // Rita stands in the list twice, so one vote of hers has to fill both records.
    Json entry = {{"class", "ReviewActivity"},
                  {"reviewers", Json::array({Json::object({{"user", r->ID}}),
                                             Json::object({{"user", r->ID}})})}};
    Obj* sr = withActivities(tx, "ServiceRequest", Json::array({Json{{"title", "erst"}}, entry}));
    std::vector<const Obj*> acts = activities(tx, *sr);
    const Obj* review = acts[1];
    EXPECT_EQ(errorOf([&] { vote(tx, *acts[0], r->ID, "approved", "", tech); }),
              "keine Prüfaktivität");
    // The review is second in the sequence and has not started, so even a listed reviewer cannot
    // vote yet.
    EXPECT_EQ(errorOf([&] { vote(tx, *review, r->ID, "approved", "", tech); }),
              "Die Prüfaktivität ist nicht in Bearbeitung");
    // Completing the first activity starts the review; the two refusals that follow are about the
    // vote itself.
    setStatus(tx, *acts[0], "Completed", tech);
    EXPECT_EQ(errorOf([&] { vote(tx, *review, r->ID, "ok", "", tech); }), "ungültige Entscheidung");
    // The ID names the voter, while the last argument is the user who acts. Tech may enter a vote
    // for Rita but is not a reviewer.
    EXPECT_EQ(errorOf([&] { vote(tx, *review, tech.ID, "approved", "", tech); }),
              "Sie sind kein Prüfer dieser Aktivität");
    vote(tx, *review, r->ID, "approved", "passt", tech);
    for (const Json& rec : review->P.at("reviewers")) {
      EXPECT_EQ(rec.at("decision"), "approved");  // both records of the voter
      EXPECT_EQ(rec.at("comment"), "passt");
      EXPECT_TRUE(rec.at("at").is_string());
    }
    const std::vector<std::string> whats = wi::histWhats(*review);
    EXPECT_NE(std::find(whats.begin(), whats.end(), "Prüfer hat genehmigt: passt"), whats.end());
    // Searched and not read from the end, because completing the sequence adds its own line after
    // the vote. The line names tech, who entered the vote, and not Rita.
    const std::vector<std::string> log = wi::logTexts(*sr);
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "Anna Technik hat " + displayID(*review) + " genehmigt: passt"),
              log.end());
    EXPECT_EQ(review->S("status"), "Completed");
    EXPECT_EQ(sr->S("status"), "Completed");
  });
}

}  // namespace
}  // namespace pelkar
