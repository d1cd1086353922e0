// The global search answers from the store's index of the searched texts exactly what a walk of
// every object with the plain rule answers: the same rows in the same order, for texts of every
// kind the rule meets, through writes, removals, restores, undone writes and a reopening.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "model/history.h"
#include "model/search.h"
#include "server/app.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server/row_slices.h"
#include "server_support.h"
#include "store/store.h"

namespace pelkar {
namespace {

using testing::caller;

// The ids of the rows a walk of every object in key order answers with the plain rule: the
// first kMaxSearchRows + 1 hits, newest first and equal times in walk order.
std::vector<std::string> walked(const Store& store, const Perm& p, std::string_view q) {
  return store.Read([&](const Tx& tx) {
    std::vector<const Obj*> hits;
    tx.EachAfter("", [&](const Obj& o) {
      if (!o.Deleted && searchableClass(o.Class) && p.CanRead(o) &&
          (caseFoldEqual(displayID(o), q) || searchTextHit(tx, o, q)))
        hits.push_back(&o);
      return hits.size() <= kMaxSearchRows;
    });
    std::stable_sort(hits.begin(), hits.end(),
                     [](const Obj* a, const Obj* b) { return a->Created > b->Created; });
    std::vector<std::string> ids;
    for (const Obj* o : hits) ids.push_back(o->ID);
    return ids;
  });
}

std::vector<std::string> answered(const Store& store, const Perm& p, std::string_view q) {
  std::vector<std::string> ids;
  for (const ListRow& r : searchRows(store, p, q)) ids.push_back(Json::parse(r.text)["id"]);
  return ids;
}

Obj made(const char* id, const char* cls, Props p, Rels r = {}, int64_t minutes = 0) {
  Obj o;
  o.ID = id;
  o.Class = cls;
  o.P = std::move(p);
  o.Rel = std::move(r);
  o.Created = Time::fromUnix(1'700'000'000 + minutes * 60);
  return o;
}

// Texts that the index answers (three bytes or more, no comma) and texts it leaves to the walk;
// each names the case it covers.
const char* const kTexts[] = {
    "drucker",         // a word in many titles
    "seit heute",      // in more objects than a search answers
    "ucker dr",        // across two words of one text
    "drucker druckt",  // several words
    "ärger",           // an umlaut, lower-cased from Ä
    "straße",          // ß, which has no upper-case form of its own
    "müller",          // a related user's name
    "kunde orga",      // a related customer's name
    "pc-07",           // a related computer's name, also a computer's own
    "ir7",             // a display id, and its prefix in longer ones
    "ir77",            // a display id exactly
    "σοφία",           // Greek, lower-cased
    "tk-ς",            // a ticket number with final sigma, equal ignoring case to "TK-Σ"
    "tk-σ",            //   and the other way round
    "192.168.",        // an address
    "keinwort",        // nothing
    "alarm",           // an alert's title: never found
    "anwender",        // only a user's own name: users are not searched
    "gelöscht",        // deleted objects only
    "nummer",          // a number property is not a text
    "dr",              // short: the walk
    "müller, anna",    // across the names of two related users: the walk
};

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_->store().Write([&](Tx& tx) {
      tx.Add(made("orgA", "Organisation", {{"displayName", "Kunde orgA"}}));
      tx.Add(made("orgB", "Organisation", {{"displayName", "Kunde orgB"}}));
      tx.Add(made("u.hans", "User", {{"displayName", "Hans MÜLLER"}}, {{"org", {"orgA"}}}));
      tx.Add(made("u.anna", "User", {{"displayName", "Anna Anwender"}}, {{"org", {"orgB"}}}));
      tx.Add(made("pc7", "WindowsComputer",
                  {{"displayName", "PC-07"}, {"ipAddress", "192.168.4.7"}, {"serialNumber", 7}},
                  {{"org", {"orgA"}}}));
      const char* titles[] = {"Drucker druckt nicht", "ÄRGER mit Straße", "Σοφία ruft an",
                              "VPN bricht ab"};
      for (int i = 0; i < 420; ++i) {
        Obj o =
            made("", "Incident", {{"title", fmt::format("{} {}", titles[i % 4], i)}}, {}, i % 9);
        o.ID = fmt::format("inc{:04}", i);
        o.Num = i + 70;
        if (i % 5 == 0) o.Rel["affectedUser"] = {"u.hans"};
        if (i % 7 == 0) o.Rel["assignedTo"] = {"u.hans", "u.anna"};
        if (i % 3 == 0) o.Rel["org"] = {i % 2 ? "orgA" : "orgB"};
        if (i % 11 == 0) o.Rel["computer"] = {"pc7"};
        o.P["description"] = i % 13 ? "Seit heute Morgen" : "Seit heute: Gelöscht";
        if (i % 13 == 0) o.Deleted = true;
        if (i % 17 == 0) o.P["keywords"] = Json::array({"nummer"});
        tx.Add(std::move(o));
      }
      tx.Add(made("tk1", "ServiceRequest", {{"ticketNo", "TK-Σ"}, {"title", "Zugang"}}));
      tx.Add(made("tk2", "ServiceRequest", {{"ticketNo", "tk-ς"}, {"title", "Zugang"}}));
      tx.Add(made("al1", "Alert", {{"title", "Alarm Drucker"}}));
      tx.Add(made("ka1", "KnowledgeArticle",
                  {{"title", "Drucker einrichten"}, {"keywords", "PC-07"}}));
    });
  }

  // Every text for both callers: the answer and the walk's agree, and the index answers the
  // texts meant for it.
  void agree(const std::string& when) {
    for (const char* q : kTexts) {
      const std::string text = toLower(trimSpace(q));
      for (const Perm* p : {&admin_, &scoped_}) {
        EXPECT_EQ(answered(app_->store(), *p, text), walked(app_->store(), *p, text))
            << when << ": \"" << q << "\" as " << p->UserID;
      }
      const bool indexed = app_->store().Read(
          [&](const Tx& tx) { return searchCandidates(tx, text, 5000).has_value(); });
      EXPECT_EQ(indexed, text.size() >= 3 && text.find(',') == std::string::npos)
          << when << ": \"" << q << "\"";
    }
  }

  testing::ServerTestDir dir_;
  std::unique_ptr<App> app_ = dir_.app();
  Perm admin_ = caller("adm", {"admin"}, true);
  Perm scoped_ = caller("tom", {"incident"}, false, {"orgA"});
};

TEST_F(SearchTest, IndexAnswersAsAWalkOfEveryObject) {
  agree("made");
  EXPECT_EQ(answered(app_->store(), admin_, "seit heute").size(), kMaxSearchRows + 1);
  EXPECT_EQ(answered(app_->store(), admin_, "tk-σ"), (std::vector<std::string>{"tk1", "tk2"}));

  // Writes of what the search reads: titles, a related user's and a customer's name, the
  // relations themselves, deletions and restores, removals and new objects; one write undone and
  // a savepoint undone inside a write that stays.
  const auto change = [](Tx& tx, int step) {
    int i = 0;
    for (const Obj* o : tx.Live("Incident")) {
      ++i;
      if ((i + step) % 6 == 0) tx.Mut(o)->P["title"] = fmt::format("Straßendrucker {}", i);
      if ((i + step) % 8 == 0) tx.Mut(o)->Rel["affectedUser"] = {"u.anna"};
      if ((i + step) % 10 == 0) tx.Mut(o)->Deleted = true;
      if ((i + step) % 19 == 0) tx.Remove(o->ID);
    }
    for (const Obj* o : tx.All())
      if (o->Deleted && (o->Num + step) % 2 == 0) tx.Mut(o)->Deleted = false;
    tx.Mut("u.hans")->P["displayName"] = fmt::format("Hans Müller-Σοφία {}", step);
    tx.Mut("orgA")->P["displayName"] = "Kunde orgA Drucker";
    tx.Add(made("", "Problem", {{"title", fmt::format("Drucker Problem {}", step)}}));
  };
  app_->store().Write([&](Tx& tx) {
    change(tx, 0);
    EXPECT_THROW(tx.Savepoint([&] {
      change(tx, 3);
      tx.Mut("pc7")->P["displayName"] = "PC-99";
      throw Error("zurück");
    }),
                 Error);
  });
  EXPECT_THROW(app_->store().Write([&](Tx& tx) {
    change(tx, 5);
    tx.Remove("u.hans");
    throw Error("zurück");
  }),
               Error);
  agree("changed");
  EXPECT_FALSE(answered(app_->store(), admin_, "kunde orga drucker").empty());
  EXPECT_TRUE(answered(app_->store(), admin_, "pc-99").empty());

  app_->store().Save();
  app_.reset();
  app_ = dir_.app();
  agree("reopened");
}

// Inside a write, the index follows what the write has changed so far, also inside a savepoint
// and after its undo.
TEST_F(SearchTest, IndexFollowsTheWriteThatChangesIt) {
  const auto found = [](const Tx& tx, std::string_view q) {
    std::vector<std::string> ids;
    const std::optional<std::vector<const Obj*>> found = searchCandidates(tx, q, 5000);
    for (const Obj* o : found.value())
      if (searchableClass(o->Class) && !o->Deleted && searchTextHit(tx, *o, q))
        ids.push_back(o->ID);
    return ids;
  };
  app_->store().Write([&](Tx& tx) {
    tx.Mut("inc0001")->P["title"] = "Zebrastreifen";
    EXPECT_EQ(found(tx, "zebra"), std::vector<std::string>{"inc0001"});
    EXPECT_THROW(tx.Savepoint([&] {
      tx.Mut("inc0002")->P["description"] = "zebra";
      tx.Add(made("inc9999", "Incident", {{"title", "ZEBRA"}}));
      EXPECT_EQ(found(tx, "zebra"), (std::vector<std::string>{"inc0001", "inc0002", "inc9999"}));
      tx.Remove("inc0001");
      EXPECT_EQ(found(tx, "zebra"), (std::vector<std::string>{"inc0002", "inc9999"}));
      throw Error("zurück");
    }),
                 Error);
    EXPECT_EQ(found(tx, "zebra"), std::vector<std::string>{"inc0001"});
  });
  app_->store().Read(
      [&](const Tx& tx) { EXPECT_EQ(found(tx, "zebra"), std::vector<std::string>{"inc0001"}); });
}

}  // namespace
}  // namespace pelkar
