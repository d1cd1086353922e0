// Listings beside writers: the views, queries, the search and the page of deleted objects take
// their rows in short reads while other threads move incidents between two customers, close
// and reopen them, and delete and restore them. Every answer must hold only rows that were
// true of their object when taken: readable by the caller, deleted or live as the listing
// demands, meeting its conditions; and it must miss no object that qualified throughout.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/http/http.h"
#include "base/timeutil.h"
#include "server/app.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server_support.h"
#include "store/store.h"

namespace pelkar {
namespace listing_race {

using testing::caller;
using testing::makeRequest;
using testing::record;

// Incidents the writers change, those they never touch (live, of customer A, open), and
// deleted ones they never touch either.
constexpr int kChurning = 300;
constexpr int kSteadyLive = 300;
constexpr int kSteadyDeleted = 120;
constexpr int kObjects = kChurning + kSteadyLive + kSteadyDeleted;
constexpr size_t kQueryLimit = 200;
constexpr int kRounds = 10;  // of each listing, per lister

enum class Listing { View, Query, Search, Deleted };
enum class Change { Customer, State };

const char* nameOf(Listing l) {
  switch (l) {
    case Listing::View:
      return "Ansicht";
    case Listing::Query:
      return "Abfrage";
    case Listing::Search:
      return "Suche";
    case Listing::Deleted:
      return "Gelöschte";
  }
  return "";
}

std::string idOf(int i) {
  return fmt::format("inc-{:04}", i);
}

// Order of the objects' creation differs from their ids', with ties, so that the listings'
// order (newest first, equal times by id) and the search's walk by id tell apart.
Time createdOf(int i) {
  return Time::fromUnix(1'700'000'000 + (i * 37 % kObjects) / 2);
}

std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct Key {
  Time created;
  std::string id;
};

// Whether `a` comes before `b` in a listing's order.
bool before(const Key& a, const Key& b) {
  if (a.created != b.created) return a.created > b.created;
  return a.id < b.id;
}

class ListingRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_->store().Write([&](Tx& tx) {
      for (auto [id, name] : {std::pair{"orgA", "Kunde A"}, std::pair{"orgB", "Kunde B"}}) {
        Obj o;
        o.ID = id;
        o.Class = "Organisation";
        o.P["displayName"] = name;
        tx.Add(std::move(o));
      }
      const Json open = Json::array({{{"field", "status"}, {"op", "eq"}, {"value", "Open"}}});
      Json nav = Json::array();
      nav.push_back(
          {{"id", "v.offen"}, {"kind", "view"}, {"class", "Incident"}, {"criteria", open}});
      nav.push_back({{"id", "v.geloescht"},
                     {"kind", "view"},
                     {"class", "Incident"},
                     {"page", "deleted"},
                     {"criteria", open}});
      tx.Nav() = nav;
      for (int i = 0; i < kObjects; ++i) {
        Obj o;
        o.ID = idOf(i);
        o.Class = "Incident";
        o.Num = i + 1;
        o.Created = o.Modified = createdOf(i);
        o.P["title"] = fmt::format("Drucker {}", i);
        o.P["status"] = "Open";
        o.Rel["org"] = {"orgA"};
        if (i < kChurning) {
          // Spread over every state from the start.
          if (i % 2) o.Rel["org"] = {"orgB"};
          if (i % 3 == 1) o.P["status"] = "Closed";
          if (i % 5 == 2) o.Deleted = true;
        } else if (i >= kChurning + kSteadyLive) {
          o.Deleted = true;
          o.DeletedAt = o.Created;
          o.DeletedBy = "Test";
        }
        tx.Add(std::move(o));
      }
    });
  }

  // One write: a random incident of those that change moves to the other customer, or it
  // closes or reopens, or it is deleted or restored.
  void change(std::mt19937& rng, Change kinds) {
    const int i = int(rng() % kChurning);
    const unsigned what = kinds == Change::Customer ? 0 : 1 + rng() % 2;
    app_->store().Write([&](Tx& tx) {
      Obj* o = tx.Mut(idOf(i));
      if (what == 0) {
        o->Rel["org"] = {o->R1("org") == "orgA" ? "orgB" : "orgA"};
      } else if (what == 1) {
        o->P["status"] = o->S("status") == "Open" ? "Closed" : "Open";
      } else if (o->Deleted) {
        o->Deleted = false;
        o->DeletedAt.reset();
        o->DeletedBy.clear();
      } else {
        o->Deleted = true;
        o->DeletedAt = tx.now();
        o->DeletedBy = "Schreiber";
      }
    });
  }

  Json answer(Listing l, const Perm& p) {
    Request r = [&] {
      switch (l) {
        case Listing::View:
          return makeRequest("GET", "/api/view/v.offen");
        case Listing::Deleted:
          return makeRequest("GET", "/api/view/v.geloescht");
        case Listing::Query:
          return makeRequest(
              "GET",
              fmt::format("/api/query?class=Incident&limit={}&criteria={}", kQueryLimit,
                          percentEncode(R"([{"field":"status","op":"eq","value":"Open"}])")));
        case Listing::Search:
          return makeRequest("GET", "/api/search?q=Drucker");
      }
      return makeRequest("GET", "/");
    }();
    if (l == Listing::View) r.setPathValue("id", "v.offen");
    if (l == Listing::Deleted) r.setPathValue("id", "v.geloescht");
    const auto handler = l == Listing::Query ? hQuery : l == Listing::Search ? hSearch : hView;
    const testing::Answer a = record([&](ResponseWriter& w) { handler(*app_, w, r, p); });
    if (a.code != 200) throw Error(fmt::format("Status {}: {}", a.code, a.body));
    Json body = Json::parse(a.body);
    return l == Listing::View || l == Listing::Deleted ? body["rows"] : body;
  }

  // What is wrong with one answer, empty when nothing.
  std::vector<std::string> faults(Listing l, const Perm& p, const Json& rows) {
    std::vector<std::string> out;
    const auto fault = [&](std::string what) {
      out.push_back(fmt::format("{} für {}: {}", nameOf(l), p.UserID, what));
    };
    const bool deletedPage = l == Listing::Deleted;
    const size_t limit = l == Listing::Query    ? kQueryLimit
                         : l == Listing::Search ? kMaxSearchRows + 1
                                                : kMaxViewRows;
    if (rows.size() > limit) fault(fmt::format("{} Zeilen", rows.size()));
    std::set<std::string> seen;
    std::vector<Key> keys;
    for (const Json& row : rows) {
      const std::string id = row.value("id", "");
      Key key{parseRFC3339(row.value("created", "")).value_or(Time()), id};
      if (!seen.insert(id).second) fault(id + " doppelt");
      if (l != Listing::Search && !keys.empty() && !before(keys.back(), key)) {
        fault(id + " außer der Reihe");
      }
      keys.push_back(key);
      if (row.value("deleted", false) != deletedPage) {
        fault(id + (deletedPage ? " nicht gelöscht" : " gelöscht"));
      }
      const Json& p1 = row["p"];
      if (l != Listing::Search && p1.value("status", "") != "Open") {
        fault(id + " mit Status " + p1.value("status", ""));
      }
      if (p1.value("title", "").find("Drucker") == std::string::npos) fault(id + " ohne Treffer");
      const Json& org = row["r"]["org"];
      if (!org.is_array() || org.size() != 1) {
        fault(id + " ohne Kunden");
        continue;
      }
      const std::string orgID = org[0].value("id", "");
      const std::string orgName = org[0].value("name", "");
      if (!p.AllOrgs && orgID != "orgA") fault(id + " von " + orgID);
      if (orgName != (orgID == "orgA" ? "Kunde A" : "Kunde B")) {
        fault(id + " mit Kundenname \"" + orgName + "\"");
      }
    }
    // The steady objects qualify throughout: each is in the answer unless the answer is full
    // with rows that all come before it (for the search, in its walk by id).
    const int from = deletedPage ? kChurning + kSteadyLive : kChurning;
    const int to = deletedPage ? kObjects : kChurning + kSteadyLive;
    for (int i = from; i < to; ++i) {
      const std::string id = idOf(i);
      if (seen.count(id)) continue;
      const bool full = rows.size() == limit;
      const bool cutBefore = l == Listing::Search
                                 ? full && std::all_of(keys.begin(), keys.end(),
                                                       [&](const Key& k) { return k.id < id; })
                                 : full && before(keys.back(), Key{createdOf(i), id});
      if (!cutBefore) fault(id + " fehlt");
    }
    return out;
  }

  testing::ServerTestDir dir_;
  std::unique_ptr<App> app_ = dir_.app();
  Perm reader_ = caller("leser", {"readonly"}, false, {"orgA"});
  Perm admin_ = caller("adm", {"admin"}, true);
};

TEST_F(ListingRaceTest, EveryRowIsTrueOfItsObjectBesideWriters) {
  std::atomic<bool> done{false};
  std::atomic<int> writes{0};
  // One moves incidents between the customers, the other closes and reopens, deletes and
  // restores them. They take turns: the store's lock prefers writers, and two of them always
  // queued would keep the listers out.
  std::mutex turn;
  std::vector<std::thread> writers;
  for (const Change kinds : {Change::Customer, Change::State}) {
    writers.emplace_back([&, kinds] {
      std::mt19937 rng(unsigned(kinds) + 1);
      while (!done.load()) {
        {
          const std::lock_guard<std::mutex> lock(turn);
          change(rng, kinds);
        }
        ++writes;
        std::this_thread::yield();
      }
    });
  }
  // The listers start once the writers are under way.
  while (writes.load() == 0) std::this_thread::yield();

  struct Result {
    std::vector<std::string> faults;
    int answers = 0;
  };
  std::vector<Result> results(2);
  std::vector<std::thread> listers;
  const Perm* callers[] = {&reader_, &admin_};
  for (size_t c = 0; c < 2; ++c) {
    listers.emplace_back([&, c] {
      Result& res = results[c];
      const Perm& p = *callers[c];
      for (int round = 0; round < kRounds; ++round) {
        for (Listing l : {Listing::View, Listing::Query, Listing::Search, Listing::Deleted}) {
          try {
            for (std::string& f : faults(l, p, answer(l, p))) res.faults.push_back(std::move(f));
          } catch (const std::exception& e) {
            res.faults.push_back(fmt::format("{} für {}: {}", nameOf(l), p.UserID, e.what()));
          }
          ++res.answers;
        }
      }
    });
  }
  for (std::thread& t : listers) t.join();
  done = true;
  for (std::thread& t : writers) t.join();

  EXPECT_GT(writes.load(), 1);
  for (const Result& res : results) {
    EXPECT_EQ(res.answers, kRounds * 4);
    size_t shown = 0;
    for (const std::string& f : res.faults) {
      if (++shown > 20) break;
      ADD_FAILURE() << f;
    }
    EXPECT_TRUE(res.faults.empty()) << res.faults.size() << " Fehler";
  }
}

}  // namespace listing_race
}  // namespace pelkar
