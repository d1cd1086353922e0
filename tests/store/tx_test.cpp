// Transactions, the class index and the object accessors.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "store/document.h"
#include "store/ids.h"
#include "store/read_slices.h"
#include "store/store.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using storetest::encoded;

// A store opened from a plain document; the plain file is what an earlier version wrote.
struct Fixture {
  // The file has to be in place before OpenStore runs, which takes over a data.json found in the
  // directory. Storing the document as text lets a test set states that the write methods would
  // not produce, such as a key that differs from its id.
  explicit Fixture(const std::string& json) {
    writeFileAtomic(tmp.file("data.json"), json);
    store = OpenStore(storetest::dataDir(tmp.path()));
  }
  // Declared before `store`, so it is destroyed after it: the folder must exist as long as the
  // store that works in it.
  testing::TempDir tmp;
  std::unique_ptr<Store> store;
};

// Keeps the order of the objects, so comparing two results also compares how they are sorted.
std::vector<std::string> ids(const std::vector<const Obj*>& objs) {
  std::vector<std::string> out;
  for (const Obj* o : objs) out.push_back(o->ID);
  return out;
}

// Derives from nothing, so EXPECT_THROW with this type cannot be satisfied by an Error that the
// store throws itself.
struct TxBoom {};

// One write of a table of changes to an index: `agrees(tx, when)` checks the index against a
// walk inside each write and after it; a step that fails is undone by an exception.
struct Step {
  const char* what;
  std::function<void(Tx&)> change;
  // Such a step throws once its change has been checked, and the document must then be as the step
  // before left it.
  bool fails = false;
};

// Runs the steps in order on one store, so each starts from the state the last one left. N is
// taken from the array, and the index is checked twice for each step: within the write and in a
// read of its own.
template <size_t N, typename Agrees>
void runSteps(Store& store, const Step (&steps)[N], const Agrees& agrees) {
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto run = [&](Tx& tx) {
      step.change(tx);
      agrees(tx, "in the write");
      // Thrown only after `agrees` has looked at the index, so the index has already taken in the
      // change and has to give it up again.
      if (step.fails) throw TxBoom{};
    };
    if (step.fails)
      EXPECT_THROW(store.Write(run), TxBoom);
    else
      store.Write(run);
    store.Read([&](const Tx& tx) { agrees(tx, "after the write"); });
  }
}

// A document without `seq`, or with one below the start, begins at 2: `{}` gives 2, 3, 4 and -5
// gives 2. From 41 the count simply goes on with 42.
TEST(Tx, NextNumStartsAtTwoAndNeverGoesBelow) {
  struct Case {
    const char* doc;
    std::vector<int64_t> want;
  } cases[] = {
      {"{}", {2, 3, 4}},
      {R"({"seq":41})", {42, 43}},
      {R"({"seq":-5})", {2}},
  };
  for (const Case& c : cases) {
    Fixture f(c.doc);
    std::vector<int64_t> got;
    f.store->Write([&](Tx& tx) {
      for (size_t i = 0; i < c.want.size(); ++i) got.push_back(tx.NextNum());
    });
    EXPECT_EQ(got, c.want) << c.doc;
  }
}

TEST(Tx, NextNumRefusesToWrapAtTheLargestNumber) {
  // One below the largest int64_t: a single number is left to hand out.
  Fixture f(R"({"seq":9223372036854775806})");
  constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(f.store->Write([](Tx& tx) { return tx.NextNum(); }), kLast);
  EXPECT_THROW(f.store->Write([](Tx& tx) { tx.NextNum(); }), Error);
  // The refused call must leave the counter at its last value, neither wrapped nor reset.
  f.store->Read([&](const Tx& tx) { EXPECT_EQ(tx.D().Seq, kLast); });
}

TEST(Tx, LiveOrdersByCreationThenIdAndSkipsDeleted) {
  // `b` at 01:00 with an offset of +01:00 is the same instant as `a` at 00:00Z, so the id decides
  // between them. `d` is the oldest of its class but deleted, and `u` belongs to another class.
  Fixture f(R"({"objects":{
    "c":{"id":"c","class":"Incident","created":"2024-01-02T00:00:00Z"},
    "b":{"id":"b","class":"Incident","created":"2024-01-01T01:00:00+01:00"},
    "a":{"id":"a","class":"Incident","created":"2024-01-01T00:00:00Z"},
    "d":{"id":"d","class":"Incident","created":"2023-01-01T00:00:00Z","deleted":true},
    "u":{"id":"u","class":"User","created":"2020-01-01T00:00:00Z"}}})");
  f.store->Read([](const Tx& tx) {
    EXPECT_EQ(ids(tx.Live("Incident")), (std::vector<std::string>{"a", "b", "c"}))
        << "a and b are the same instant";
    EXPECT_TRUE(tx.Live("Nothing").empty());
    ASSERT_NE(tx.Get("d"), nullptr) << "Get sees deleted objects";
    EXPECT_EQ(tx.Get(""), nullptr);
    // All() counts the deleted object too: four incidents and one user.
    EXPECT_EQ(tx.All().size(), 5u);
  });
}

TEST(Tx, FindAndReferrers) {
  Fixture f(R"({"objects":{
    "u1":{"id":"u1","class":"User","p":{"upn":"  Jörg@Example.de "},"rel":{"org":["o1"]}},
    "u2":{"id":"u2","class":"User","p":{"upn":"gone@example.de"},"deleted":true,"rel":{"org":["o1"]}},
    "u3":{"id":"u3","class":"User","p":{"upn":7},"rel":{"org":["O1","o1"]}},
    "o1":{"id":"o1","class":"Organisation"}}})");
  f.store->Read([](const Tx& tx) {
    // The stored value has blanks around it and a different case. Both sides must be trimmed and
    // folded for this to match, including the `Ö`, which folding of ASCII letters alone would
    // miss.
    const Obj* o = tx.Find("User", "upn", "JÖRG@example.DE");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->ID, "u1");
    EXPECT_EQ(tx.Find("User", "upn", "gone@example.de"), nullptr) << "deleted";
    const Obj* empty = tx.Find("User", "upn", " ");
    ASSERT_NE(empty, nullptr) << "a number is no text, so it matches the empty value";
    EXPECT_EQ(empty->ID, "u3");
    // `u3` names `o1` as its second id and still counts, since Referrers looks at the whole
    // relation; its `O1` is a different id because ids are compared exactly. `u2` is deleted and
    // left out.
    EXPECT_EQ(ids(tx.Referrers("User", "org", "o1")), (std::vector<std::string>{"u1", "u3"}));
    EXPECT_TRUE(tx.Referrers("User", "org", "O").empty());
  });
}

// The index behind Referrers, AllReferrers and OfCustomer must answer what a walk of every object
// answers after each step, inside the transaction that made it and after it ended, however
// the relations changed; one step builds on the next.
TEST(Tx, ReferrersAgreeWithAWalkThroughEveryKindOfChange) {
  // `i2` and `i3` have the same time, `i2` names `i1` twice in one relation, `i3` has `o1` only in
  // second place, `i4` is deleted and `p1` has no time at all. Each of these can make an index
  // answer differently from a walk.
  Fixture f(R"({"objects":{
    "i1":{"id":"i1","class":"Incident","created":"2024-01-03T00:00:00Z","rel":{"org":["o1"]}},
    "i2":{"id":"i2","class":"Incident","created":"2024-01-01T00:00:00Z",
          "rel":{"org":["o1"],"parent":["i1"],"relatedItems":["i1","i1"]}},
    "i3":{"id":"i3","class":"Incident","created":"2024-01-01T00:00:00Z",
          "rel":{"org":["o2","o1"],"relatedItems":["i2"]}},
    "i4":{"id":"i4","class":"Incident","created":"2024-01-02T00:00:00Z","deleted":true,
          "rel":{"org":["o1"]}},
    "p1":{"id":"p1","class":"Problem","rel":{"org":["o1"],"relatedItems":["i1"]}},
    "o1":{"id":"o1","class":"Organisation"},"o2":{"id":"o2","class":"Organisation"}}})");
  const char* rels[] = {"org", "parent", "relatedItems"};
  // Includes an id that only a later step adds, `i5`, and the empty text, so lookups that find
  // nothing are compared as well.
  const char* targets[] = {"o1", "o2", "i1", "i2", "i3", "i4", "i5", "p1", ""};
  // A newest-first index of the same relations ("rel:id"), kept through the same changes.
  const auto indexRels = [&](Store& store) {
    // The index is set up for each class separately and on each store: the reopened one at the end
    // needs it again, since the functions that derive the keys are not part of the document. An id
    // named twice yields the same key twice.
    for (const char* cls : {"Incident", "Problem"}) {
      store.indexNewest(cls, "rels", [](const Obj& o, std::vector<std::string>& keys) {
        for (const auto& [rel, ids] : o.Rel)
          for (const std::string& id : ids) keys.push_back(std::string(rel.view()) + ":" + id);
      });
    }
  };
  indexRels(*f.store);
  // Collects a whole EachNewest walk over both classes for the given keys. With `after` the walk
  // is taken up behind that object's time and id, otherwise it starts at the newest.
  const auto newest = [](const Tx& tx, const std::vector<std::string>& keys,
                         const Obj* after = nullptr) {
    std::vector<Tx::NewestKey> at;
    for (const char* cls : {"Incident", "Problem"})
      for (const std::string& k : keys) at.push_back({cls, k});
    std::vector<const Obj*> out;
    const Tx::NewestPlace place{after ? after->Created : Time(),
                                after ? std::string_view(after->ID) : std::string_view()};
    tx.EachNewest(
        "rels", at,
        [&](const Obj& o) {
          out.push_back(&o);
          // Going on until the end is the point here; a false would stop the walk.
          return true;
        },
        after ? &place : nullptr);
    return out;
  };
  const auto agrees = [&](const Tx& tx, const std::string& when) {
    // Any two keys at once: each object once, newest first, equal times by id.
    for (const char* rel : rels) {
      for (const char* id : targets) {
        // For `org` and `o1` both keys are the same, so the index must also cope with a key asked
        // for twice.
        const std::vector<std::string> keys = {std::string(rel) + ":" + id, "org:o1"};
        std::vector<const Obj*> want;
        for (const Obj* o : tx.All()) {
          if (o->Deleted || (o->Class != "Incident" && o->Class != "Problem")) continue;
          for (const auto& [r, ids] : o->Rel) {
            for (const std::string& i : ids) {
              const std::string key = std::string(r.view()) + ":" + i;
              // All matches of one object follow each other in these loops, so comparing with the
              // last entry is enough to list it once.
              if (std::find(keys.begin(), keys.end(), key) != keys.end() &&
                  (want.empty() || want.back() != o))
                want.push_back(o);
            }
          }
        }
        // Newest first, but equal times by ascending id: `i2` comes before `i3`.
        std::sort(want.begin(), want.end(), [](const Obj* a, const Obj* b) {
          return a->Created != b->Created ? a->Created > b->Created : a->ID < b->ID;
        });
        EXPECT_EQ(ids(newest(tx, keys)), ids(want)) << when << ": newest " << rel << " " << id;
        // Taken up behind any object's place, listed or not (deleted, of another key or
        // class): the rest of the same walk.
        for (const Obj* place : tx.All()) {
          std::vector<const Obj*> rest;
          for (const Obj* o : want) {
            // Strictly behind the place: older, or equally old with a greater id. The object at
            // the place itself is not repeated.
            if (o->Created < place->Created || (o->Created == place->Created && o->ID > place->ID))
              rest.push_back(o);
          }
          EXPECT_EQ(ids(newest(tx, keys, place)), ids(rest))
              << when << ": newest " << rel << " " << id << " after " << place->ID;
        }
        size_t counted = 0;
        for (const char* cls : {"Incident", "Problem"}) {
          // The counts come class by class and are added up, as the walk below counts both classes
          // together.
          tx.KeysOfNewest(cls, "rels", [&](std::string_view k, size_t n) {
            if (k == keys[0]) counted += n;
          });
        }
        // Unlike the walk above, the count includes deleted objects. In the opened document
        // `org:o1` has five holders, i1 to i4 and p1, while the walk shows four of them, without
        // `i4`.
        size_t holders = 0;
        for (const Obj* o : tx.All()) {
          if (o->Class != "Incident" && o->Class != "Problem") continue;
          auto r = o->Rel.find(rel);
          if (r != o->Rel.end() &&
              std::find(r->second.begin(), r->second.end(), id) != r->second.end())
            ++holders;
        }
        EXPECT_EQ(counted, holders) << when << ": counted " << rel << " " << id;
      }
    }
    for (const char* rel : rels) {
      for (const char* id : targets) {
        // True when the relation names the id in any place. The walks for AllReferrers and
        // Referrers both use it, so these differ only in class, deletion and order.
        const auto holds = [&](const Obj& o) {
          auto r = o.Rel.find(rel);
          return r != o.Rel.end() &&
                 std::find(r->second.begin(), r->second.end(), id) != r->second.end();
        };
        std::vector<const Obj*> all;
        // No test for deletion or class: AllReferrers has to give every object that names the id.
        for (const Obj* o : tx.All())
          if (holds(*o)) all.push_back(o);
        std::sort(all.begin(), all.end(), [](const Obj* a, const Obj* b) { return a->ID < b->ID; });
        EXPECT_EQ(ids(tx.AllReferrers(rel, id)), ids(all)) << when << ": " << rel << " " << id;
        for (const char* cls : {"Incident", "Problem"}) {
          EXPECT_EQ(ids(tx.Referrers(cls, rel, id)), ids(tx.LiveWhere(cls, holds)))
              << when << ": " << cls << " " << rel << " " << id;
          // A customer is only ever looked up through `org`, and objects without a customer are
          // not to be compared under the empty id.
          if (std::string_view(rel) != "org" || !*id) continue;
          // R1 takes the first id alone, so `i3` with `o2` and `o1` belongs to customer `o2`.
          const auto ofCustomer = [&](const Obj& o) { return o.R1("org") == id; };
          EXPECT_EQ(ids(tx.OfCustomer(cls, id)), ids(tx.LiveWhere(cls, ofCustomer)))
              << when << ": customer " << cls << " " << id;
          std::vector<std::string> each, listed = ids(tx.OfCustomer(cls, id));
          tx.EachOfCustomer(cls, id, [&](const Obj& o) { each.push_back(o.ID); });
          // Both lists are sorted because EachOfCustomer is only held to the same set of objects,
          // not to an order.
          std::sort(each.begin(), each.end());
          std::sort(listed.begin(), listed.end());
          EXPECT_EQ(each, listed) << when << ": each of customer " << cls << " " << id;
        }
      }
    }
  };
  f.store->Read([&](const Tx& tx) {
    agrees(tx, "opened");
    EXPECT_EQ(ids(tx.Referrers("Incident", "org", "o1")),
              (std::vector<std::string>{"i2", "i3", "i1"}))
        << "in Live order, deleted ones left out";
    EXPECT_EQ(ids(tx.AllReferrers("relatedItems", "i1")), (std::vector<std::string>{"i2", "p1"}))
        << "once each, by id";
    EXPECT_EQ(ids(tx.OfCustomer("Incident", "o1")), (std::vector<std::string>{"i2", "i1"}))
        << "the customer is the first id only";
    EXPECT_TRUE(tx.OfCustomer("Organisation", "o1").empty());
    EXPECT_TRUE(tx.OfCustomer("Incident", "").empty());
  });

  // The same pointer is used on both sides of a lookup. An index brought up to date by the lookup
  // must not take the object as settled, since it may still change until the write ends.
  Obj* kept = nullptr;
  const Step steps[] = {
      {"added with relations",
       [](Tx& tx) {
         Obj o;
         o.ID = "i5";
         o.Class = "Incident";
         o.Rel["org"] = {"o2"};
         o.Rel["relatedItems"] = {"i3", "i3", "i1"};
         // Set through the pointer Add returned, so an index that reads the object's relations
         // only at the moment of Add would miss this one.
         tx.Add(std::move(o))->Rel["parent"] = {"i2"};
       }},
      {"changed through Mut",
       [](Tx& tx) {
         tx.Mut("i1")->Rel["org"] = {"o2"};
         // Removing a whole relation, moving an id and adding one are separate ways for an index
         // entry to become stale or to be missing.
         tx.Mut("i2")->Rel.erase("parent");
         tx.Mut("i3")->Rel["relatedItems"].push_back("i1");
         // Only its time: from the oldest to the time of i4, its relations as they were.
         tx.Mut("p1")->Created = Time::fromUnix(1704153600);
       }},
      {"changed late through a pointer kept past a lookup",
       [&](Tx& tx) {
         kept = tx.Mut("i2");
         // This lookup makes the index take in the state before the last assignment, which it then
         // has to correct.
         agrees(tx, "before the late change");
         kept->Rel["parent"] = {"i5"};
       }},
      {"replaced by Add, removed, deleted",
       [](Tx& tx) {
         // The same id returns with another class, so its entries must leave the index of Incident
         // and appear in that of Problem.
         Obj again;
         again.ID = "i3";
         again.Class = "Problem";
         again.Rel["org"] = {"o1"};
         tx.Add(std::move(again));
         tx.Remove("p1");
         tx.Mut("i1")->Deleted = true;
       }},
      {"a write undone",
       [](Tx& tx) {
         tx.Mut("i5")->Rel["org"] = {"o1"};
         Obj o;
         o.ID = "i6";
         o.Class = "Incident";
         o.Rel["parent"] = {"i5"};
         tx.Add(std::move(o));
         // Changed first and removed next, so undoing has to bring back the object with the
         // relations it had before the write, not those from the moment of its removal.
         tx.Mut("i2")->Rel["parent"] = {"i1"};
         tx.Remove("i2");
         tx.Remove("i3");
       },
       true},
      {"a savepoint undone, then changes after it",
       [&](Tx& tx) {
         // Made before the savepoint and thus not part of it: it has to survive the undo that
         // follows.
         tx.Mut("i5")->Rel["org"] = {"o1"};
         EXPECT_THROW(tx.Savepoint([&] {
           tx.Mut("i2")->Rel["org"] = {"o2"};
           // `i5` is removed and a new object without relations takes its id. The undo must bring
           // back the earlier one, including the change made to it just above the savepoint.
           tx.Remove("i5");
           Obj o;
           o.ID = "i5";
           o.Class = "Incident";
           tx.Add(std::move(o));
           agrees(tx, "inside the savepoint");
           throw TxBoom{};
         }),
                      TxBoom);
         agrees(tx, "savepoint undone");
         // The object came back from the savepoint's undo; a pointer to it changes it still.
         tx.Mut("i5")->Rel["parent"] = {"i3"};
       }},
  };
  runSteps(*f.store, steps, agrees);
  // `i5` got its parent after the undone savepoint, `i2` got its own in the late change. That `i2`
  // still has it shows that neither undo reached further back than it should.
  f.store->Read([&](const Tx& tx) {
    EXPECT_EQ(ids(tx.Referrers("Incident", "parent", "i3")), std::vector<std::string>{"i5"});
    EXPECT_EQ(ids(tx.AllReferrers("parent", "i5")), std::vector<std::string>{"i2"});
  });
  f.store->Save();
  auto reopened = OpenStore(storetest::dataDir(f.tmp.path()));
  // The reopened store builds the index from the file's objects, not from a history of changes,
  // and must arrive at the same answers.
  indexRels(*reopened);
  reopened->Read([&](const Tx& tx) { agrees(tx, "reopened"); });
  EXPECT_THROW(reopened->Read([&](const Tx& tx) {
    tx.EachNewest("none", {{"Incident", "x"}}, {});
  }),
               Error);
}

// The set of deleted objects must give what a walk of every object gives, by id, from any
// point and for any choice of classes, inside the write that changed it and after it, however
// an object came to be deleted or not; one step builds on the next. "k9" is a record whose
// map key differs from its id.
TEST(Tx, DeletedObjectsAgreeWithAWalkThroughEveryKindOfChange) {
  Fixture f(R"({"objects":{
    "i1":{"id":"i1","class":"Incident"},
    "i2":{"id":"i2","class":"Incident","deleted":true,"deleted_at":"2024-01-01T00:00:00Z"},
    "i3":{"id":"i3","class":"Incident"},
    "k9":{"id":"x9","class":"Problem","deleted":true},
    "p1":{"id":"p1","class":"Problem","deleted":true},
    "u1":{"id":"u1","class":"User"}}})");
  // The empty function stands for no restriction at all, in contrast to the last one, which admits
  // no class and must give an empty walk.
  const std::function<bool(std::string_view)> choices[] = {
      {},
      [](std::string_view c) { return c == "Incident"; },
      [](std::string_view c) { return c != "Incident"; },
      [](std::string_view) { return false; },
  };
  const auto agrees = [&](const Tx& tx, const std::string& when) {
    // `i25` is not a key but falls between `i2` and `i3`, so a walk may begin at a place that does
    // not exist; `zz` lies behind every key.
    for (const char* after : {"", "i2", "i25", "k9", "p1", "zz"}) {
      for (size_t c = 0; c < std::size(choices); ++c) {
        const auto& ofClass = choices[c];
        std::vector<std::string> walked, got;
        tx.EachAfter(after, [&](const Obj& o) {
          // The walk records the id, although both walks go in the order of the document's keys;
          // that is how the record under `k9` shows up as `x9`.
          if (o.Deleted && (!ofClass || ofClass(o.Class))) walked.push_back(o.ID);
          return true;
        });
        tx.EachDeletedAfter(
            after,
            [&](const Obj& o) {
              got.push_back(o.ID);
              return true;
            },
            ofClass);
        EXPECT_EQ(got, walked) << when << ": after \"" << after << "\", classes " << c;
      }
    }
    std::vector<std::string> first;
    tx.EachDeletedAfter("", [&](const Obj& o) {
      first.push_back(o.ID);
      return false;
    });
    // One or none: a filterless walk still has nothing to show when no object is deleted.
    EXPECT_LE(first.size(), 1u) << when << ": the walk ends when asked to";
  };
  f.store->Read([&](const Tx& tx) { agrees(tx, "opened"); });

  const auto add = [](Tx& tx, const char* id, const char* cls, bool deleted) {
    Obj o;
    o.ID = id;
    o.Class = cls;
    o.Deleted = deleted;
    return tx.Add(std::move(o));
  };
  const Step steps[] = {
      {"deleted and restored",
       [](Tx& tx) {
         tx.Mut("i1")->Deleted = true;
         tx.Mut("i2")->Deleted = false;
       }},
      {"added deleted, then replaced by a live one and a live one by a deleted one",
       [&](Tx& tx) {
         add(tx, "i4", "Incident", true);
         // Replacing turns the deleted `p1` into a live object and the live `i3` into a deleted
         // one of another class. The set has to follow the new object and not what was recorded
         // for the id.
         add(tx, "p1", "Problem", false);
         add(tx, "i3", "Problem", true);
         // Added live and marked through the returned pointer, so looking at the flag at the time
         // of Add is not enough.
         add(tx, "i5", "Incident", false)->Deleted = true;
       }},
      {"changed late through a pointer kept past a look",
       [&](Tx& tx) {
         Obj* kept = tx.Mut("u1");
         kept->Deleted = true;
         agrees(tx, "before the late change");
         // The flag goes back and forth with a look after each change but the last, so the final
         // state is first seen by the check at the end of the step.
         kept->Deleted = false;
         agrees(tx, "late change back");
         kept->Deleted = true;
       }},
      {"removed for good, as the purge removes",
       [](Tx& tx) {
         // Both are deleted at this point, `i1` by the first step and `i4` since it was added, and
         // now they must leave the set altogether.
         tx.Remove("i1");
         tx.Remove("i4");
       }},
      {"the record under another key restored and deleted again",
       [&](Tx& tx) {
         // The object is fetched by its key and passed on as a pointer, because its id `x9` is not
         // the key it is stored under.
         Obj* o = tx.Mut(tx.Get("k9"));
         o->Deleted = false;
         agrees(tx, "restored");
         o->Deleted = true;
       }},
      {"a write undone",
       [&](Tx& tx) {
         tx.Mut("i3")->Deleted = false;
         tx.Mut("i2")->Deleted = true;
         add(tx, "i6", "Incident", true);
         add(tx, "u1", "User", false);
         // The undo must find this record by its key as well; going by the id would leave it
         // restored.
         tx.Mut(tx.Get("k9"))->Deleted = false;
         tx.Remove("i5");
       },
       true},
      {"a savepoint undone, then changes after it",
       [&](Tx& tx) {
         tx.Mut("i2")->Deleted = true;
         EXPECT_THROW(tx.Savepoint([&] {
           tx.Mut("i2")->Deleted = false;
           tx.Mut("p1")->Deleted = true;
           // Removing deleted objects and adding a live one under a taken id changes the set in
           // both directions within the savepoint.
           tx.Remove("i3");
           tx.Remove("i5");
           add(tx, "i5", "Incident", false);
           add(tx, "i7", "Incident", true);
           agrees(tx, "inside the savepoint");
           throw TxBoom{};
         }),
                      TxBoom);
         agrees(tx, "savepoint undone");
         tx.Mut("i5")->Deleted = false;
       }},
  };
  runSteps(*f.store, steps, agrees);
  const auto deleted = [](Store& s) {
    return s.Read([](const Tx& tx) {
      std::vector<std::string> out;
      tx.EachDeletedAfter("", [&](const Obj& o) {
        out.push_back(o.ID);
        return true;
      });
      return out;
    });
  };
  // `i2` was deleted before the savepoint and stays so, `p1` was replaced by a live object, `i5`
  // was restored last, `i1` and `i4` are gone. `x9` stands before `u1` because its key `k9` does.
  EXPECT_EQ(deleted(*f.store), (std::vector<std::string>{"i2", "i3", "x9", "u1"}));
  f.store->Save();
  auto reopened = OpenStore(storetest::dataDir(f.tmp.path()));
  reopened->Read([&](const Tx& tx) { agrees(tx, "reopened"); });
  EXPECT_EQ(deleted(*reopened), deleted(*f.store));
}

// Read in slices of one object each, every walk must meet what one read meets, in the same
// order: each read resumes after the document key of the object met last. "k9" holds "x9", so
// resuming after the id would pass over "m1".
TEST(SlicedReads, EachReadResumesAfterTheKeyOfTheObjectMetLast) {
  Fixture f(R"({"objects":{
    "a1":{"id":"a1","class":"Incident"},
    "k9":{"id":"x9","class":"Incident","deleted":true},
    "m1":{"id":"m1","class":"Incident","deleted":true},
    "p1":{"id":"p1","class":"Problem","deleted":true},
    "z1":{"id":"z1","class":"Incident"}}})");
  // Counts how often a walk lets go of the store between objects; shared by all walks and reset
  // for each.
  int reads = 0;
  // A slice of zero length is used up after one object, so every object forces a new read and with
  // it a new search for the place to go on.
  const SliceSeams seams{std::chrono::nanoseconds(0), [&] { ++reads; }};
  const SlicedReads sliced(*f.store, &seams);
  std::vector<std::string> met;
  const auto meet = [&](const Tx&, const Obj& o) { met.push_back(o.ID); };
  const struct {
    const char* walk;
    std::function<void()> run;
    std::vector<std::string> want;
  } walks[] = {
      {"all", [&] { sliced.all(meet); }, {"a1", "x9", "m1", "p1", "z1"}},
      {"of a class", [&] { sliced.ofClass("Incident", meet); }, {"a1", "x9", "m1", "z1"}},
      {"deleted", [&] { sliced.deleted(meet); }, {"x9", "m1", "p1"}},
  };
  for (const auto& w : walks) {
    // `met` is filled by the one callback all walks share, so it must be emptied before each.
    met.clear();
    reads = 0;
    w.run();
    EXPECT_EQ(met, w.want) << w.walk;
    // One less than the number of objects is the smallest count of interruptions that still means
    // one object for each read: at least 4 for the five of the first walk.
    EXPECT_GE(reads, static_cast<int>(w.want.size()) - 1) << w.walk << ": one object a read";
  }
}

TEST(Tx, Settings) {
  // Fractions are cut towards zero, so 2.9 gives 2 and -2.9 gives -2. A stored 0 counts as set and
  // does not fall back, whereas a text or a missing key gives the default 9. 1e300 lies outside
  // the range and comes out as INT64_MIN.
  Fixture f(R"({"settings":{"frac":2.9,"neg":-2.9,"zero":0,"text":"7","empty":"","big":1e300}})");
  f.store->Read([](const Tx& tx) {
    struct Case {
      const char* key;
      int64_t want;
    } ints[] = {{"frac", 2}, {"neg", -2},    {"zero", 0},
                {"text", 9}, {"missing", 9}, {"big", INT64_MIN}};
    for (const Case& c : ints) EXPECT_EQ(tx.SettingInt(c.key, 9), c.want) << c.key;
    EXPECT_EQ(tx.SettingStr("text", "d"), "7");
    // An empty text is treated like a missing one and gives the default, as does a number asked
    // for as text.
    EXPECT_EQ(tx.SettingStr("empty", "d"), "d");
    EXPECT_EQ(tx.SettingStr("frac", "d"), "d");
  });

  // The copy read without the lock: as opened, then as each committed write leaves it.
  const auto published = [&](std::string_view key) {
    return settingStr(*f.store->settings(), key, "(fehlt)");
  };
  EXPECT_EQ(published("text"), "7");
  // Holding on to this copy over the next write shows that a write publishes a new one and does
  // not change the one readers may still be using.
  const auto before = f.store->settings();
  f.store->Write([](Tx& tx) { tx.Settings()["text"] = "8"; });
  EXPECT_EQ(published("text"), "8");
  EXPECT_EQ(settingStr(*before, "text", ""), "7") << "a copy once taken stays as it was";
  // A write that fails must publish nothing: the `9` must not be visible at the end.
  EXPECT_THROW(f.store->Write([](Tx& tx) {
    tx.Settings()["text"] = "9";
    throw TxBoom{};
  }),
               TxBoom);
  // The first savepoint goes through and the second is undone, so what the commit publishes is the
  // state after the first: the key is gone.
  f.store->Write([](Tx& tx) {
    tx.Savepoint([&] { tx.Settings().erase("text"); });
    EXPECT_THROW(tx.Savepoint([&] {
      tx.Settings()["text"] = "undone";
      throw TxBoom{};
    }),
                 TxBoom);
  });
  EXPECT_EQ(published("text"), "(fehlt)");
}

TEST(Obj, Accessors) {
  Obj o;
  // Holds one property for each kind, and some that only look like another: the text `true` and a
  // time without `T` and zone.
  o.P = Json::parse(R"({"s":"text","n":2.9,"m":-2.9,"i":3,"b":true,"bs":"true",
                        "t":"2024-03-01T12:00:00.25+02:00","tz":"2024-03-01T10:00:00Z",
                        "bad":"2024-03-01 10:00","nul":null})")
            .get<Props>();
  o.Rel["org"] = {"o1", "o2"};
  o.Rel["none"] = {};
  EXPECT_EQ(o.S("s"), "text");
  // A value of another kind reads as empty text and is not converted: the number 2.9 does not
  // become its digits.
  for (const char* k : {"n", "b", "nul", "missing"}) EXPECT_EQ(o.S(k), "") << k;
  EXPECT_TRUE(o.B("b"));
  EXPECT_FALSE(o.B("bs"));
  EXPECT_EQ(o.I("n"), 2);
  EXPECT_EQ(o.I("m"), -2);
  EXPECT_EQ(o.I("i"), 3);
  EXPECT_EQ(o.I("s"), 0);
  // 12:00:00.25 at +02:00 is 10:00:00.25 in UTC; the comparison goes by the instant and not by the
  // offset written.
  EXPECT_EQ(o.T("t"), *parseRFC3339("2024-03-01T10:00:00.25Z")) << "the instant counts";
  EXPECT_TRUE(o.T("bad").isZero());
  EXPECT_TRUE(o.T("n").isZero());
  EXPECT_EQ(o.R1("org"), "o1");
  EXPECT_EQ(o.R1("none"), "");
  EXPECT_EQ(o.R1("missing"), "");

  // 12:00 at +02:00 is 10:00 in UTC, and .999 is dropped rather than rounded up to the next
  // second.
  o.SetT("when", *parseRFC3339("2024-03-01T12:00:00.999+02:00"));
  EXPECT_EQ(o.P["when"], "2024-03-01T10:00:00Z") << "UTC, fraction cut off";
  o.SetT("when", Time{});
  // The zero time is stored as null and the key stays; erasing it would give the same T() but a
  // different document.
  ASSERT_TRUE(o.P.count("when"));
  EXPECT_TRUE(o.P["when"].is_null());
  EXPECT_TRUE(o.T("when").isZero());
  EXPECT_EQ(o.S("when"), "");
}

TEST(Tx, AddFillsIdTimesAndIndex) {
  Fixture f("{}");
  // Taken before the write, as a lower bound for the time that Add fills in.
  Time before = Time::now();
  f.store->Write([&](Tx& tx) {
    Obj o;
    o.Class = "Incident";
    Obj* a = tx.Add(std::move(o));
    EXPECT_EQ(a->ID.size(), 20u);
    EXPECT_GE(a->Created, before);
    // A new object has not been changed since its creation, so both times come from the same
    // reading of the clock.
    EXPECT_EQ(a->Created, a->Modified);
    Obj keep;
    keep.ID = "fixed";
    keep.Class = "Incident";
    keep.Created = *parseRFC3339("2020-01-01T00:00:00Z");
    // Only an unset time is filled in; one given by the caller has to be kept, or imported objects
    // would lose their age.
    EXPECT_EQ(tx.Add(std::move(keep))->Created, *parseRFC3339("2020-01-01T00:00:00Z"));
    // Replacing under a taken id with another class moves it in the index, too.
    Obj other;
    other.ID = "fixed";
    other.Class = "Problem";
    tx.Add(std::move(other));
    // Removing an id that does not exist is allowed and changes nothing.
    tx.Remove("nothing");
  });
  f.store->Read([](const Tx& tx) {
    // Only the object with the generated id is left here; `fixed` has moved to the other class.
    EXPECT_EQ(tx.Live("Incident").size(), 1u);
    EXPECT_EQ(ids(tx.Live("Problem")), std::vector<std::string>{"fixed"});
  });
}

TEST(Ids, Shapes) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = newID();
    EXPECT_EQ(id.size(), 20u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  std::string tok = randToken(32);
  // 32 bytes are 256 bits, which at 6 bits a character need 43 characters without padding. With
  // the three characters excluded below, the token can stand in a URL or a cookie as it is.
  EXPECT_EQ(tok.size(), 43u);
  EXPECT_EQ(tok.find_first_of("=+/"), std::string::npos) << tok;
  // The published SHA-256 test value for `abc`, in lower case hex.
  EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- the undo journal ----

constexpr const char* kJournalDoc = R"({"seq":5,"objects":{
  "a":{"id":"a","class":"Incident","p":{"title":"A","n":1},"rel":{"org":["o"]},
       "history":[{"at":"2024-01-01T00:00:00Z","by":"X"}]},
  "b":{"id":"b","class":"User","p":{"upn":"b@x"}}},
  "secrets":{"pw:b":"hash"},"sessions":{"s1":{"user_id":"b"}},
  "perf":{"c1":[{"t":"2024-01-01T00:00:00Z"}],"c2":[]},"states":{"c1":[]},
  "settings":{"x":1},"lists":[{"id":"L"}],"outbox":[
  {"at":"2024-01-01T00:00:00Z","body":"B","id":"m1","rule":"r","status":"wartet","subject":"S",
   "to":["a@x"]},
  {"id":"m2","status":"gesendet","tries":2},
  {"at":"2024-01-02T00:00:00Z","body":"B","id":"m3","rule":"r","status":"gesendet","subject":"S",
   "to":[]}]})";

// Used by two tests: one lets the whole write fail, the other a savepoint within it. The second
// applies a change several times in one write, so each must also work on a document it has already
// altered.
struct JournalCase {
  const char* what;
  std::function<void(Tx&)> change;
};

// Every kind of change, each touching what it touches more than once.
const JournalCase kJournalCases[] = {
    {"Mut, twice",
     [](Tx& tx) {
       // Fetched by pointer here and by id further down. The second Mut must not record the object
       // again, since by then it holds the changed title and the undo would bring that back.
       Obj* a = tx.Mut(tx.Get("a"));
       a->P["title"] = "changed";
       a->Rel["org"].push_back("p");
       a->History.clear();
       tx.Mut("a")->Deleted = true;
     }},
    {"Add new",
     [](Tx& tx) {
       Obj o;
       o.Class = "Incident";
       tx.Add(std::move(o))->P["x"] = 1;
     }},
    {"Add over an existing id",
     [](Tx& tx) {
       Obj o;
       o.ID = "a";
       o.Class = "Problem";
       tx.Add(std::move(o));
     }},
    {"Remove, then Add again",
     [](Tx& tx) {
       // The change before the removal must not get into what the undo restores: `upn` has to come
       // back as `b@x`, not as the text set here.
       tx.Mut("b")->P["upn"] = "changed first";
       tx.Remove("b");
       Obj o;
       o.ID = "b";
       o.Class = "User";
       tx.Add(std::move(o));
       tx.Remove("a");
     }},
    {"NextNum and RaiseSeq",
     [](Tx& tx) {
       tx.NextNum();
       tx.RaiseSeq(100);
       tx.NextNum();
     }},
    {"settings",
     [](Tx& tx) {
       tx.Settings()["x"] = "y";
       tx.Settings()["new"] = 5;
       tx.Settings().erase("x");
     }},
    {"secrets",
     [](Tx& tx) {
       // A key removed and a key added: undoing has to put one back and take the other away.
       tx.Secrets().erase("pw:b");
       tx.Secrets()["pw:c"] = "neu";
     }},
    {"sessions",
     [](Tx& tx) {
       (*tx.Sessions().find("s1"))["user_id"] = "other";
       tx.Sessions()["s2"] = Json::object();
     }},
    {"perf and states",
     [](Tx& tx) {
       tx.Perf()["c1"].append(PerfSample::fromJson(Json::object()));
       // `c3` does not exist before; the access creates it, so an undo has to remove the whole
       // entry and not merely empty it.
       tx.Perf()["c3"].append(PerfSample::fromJson(1));
       tx.Perf().erase("c2");
       tx.States()["c1"].push_back("x");
     }},
    {"lists, nav, outbox",
     [](Tx& tx) {
       tx.Lists().push_back(Json::object());
       tx.Nav() = Json::array({1});
       tx.Outbox().records().push_back(OutboxRecord::fromJson("mail"));
     }},
    {"outbox steps, and the whole outbox after them",
     [](Tx& tx) {
       // Single steps come first, then a change through the whole outbox, then single steps again.
       // Both ways of recording meet in one write, and the undo must run through them in reverse.
       const OutboxRecord::Text s = OutboxRecord::text("S");
       tx.OutboxAppend(OutboxRecord(s, {"b@x"}, s, s, "wartet", "r", "m4"));
       tx.OutboxAppend(OutboxRecord(s, {}, s, s, "wartet", "r", "m5"));
       tx.OutboxMut(0).setStatus("gesendet");
       tx.OutboxMut(1).setStatus("Fehler");
       // The first and the third that are not waiting: a record in the middle and the last.
       size_t seen = 0;
       // On the plain document `m1`, `m2` and `m3` are not waiting by now. `seen` counts just
       // those, so the second of them, `m2`, is spared, and `m2`, `m4` and `m5` are left.
       tx.OutboxDrop(2,
                     [&](const OutboxRecord& r) { return r.status() != "wartet" && seen++ != 1; });
       tx.Outbox().records().push_back(OutboxRecord::fromJson(Json::array({1})));
       tx.OutboxAppend(OutboxRecord());
       tx.OutboxDrop(1, [](const OutboxRecord&) { return true; });
       tx.OutboxAppend(OutboxRecord::fromJson("last"));
     }},
};

TEST(Journal, AFailedWriteLeavesTheDocumentAsItWasForEveryKindOfChange) {
  for (const JournalCase& c : kJournalCases) {
    SCOPED_TRACE(c.what);
    Fixture f(kJournalDoc);
    f.store->Save();  // from here on, a flush that writes changes data.enc
    // Compared byte for byte further down, to tell whether a flush has written the file.
    std::string saved = readFile(f.tmp.file("data.enc"));
    std::string before = encoded(*f.store);
    // Only the address is taken out of the read. The undo must put the old content back into the
    // same object, so pointers to it held elsewhere stay usable.
    const Obj* a = f.store->Read([](const Tx& tx) { return tx.Get("a"); });

    EXPECT_THROW(f.store->Write([&](Tx& tx) {
      c.change(tx);
      throw TxBoom{};
    }),
                 TxBoom);

    EXPECT_EQ(encoded(*f.store), before);
    f.store->Read([&](const Tx& tx) {
      EXPECT_EQ(tx.Get("a"), a) << "a restored object keeps its address";
      // The class index is checked as well as the text, because the encoded document does not show
      // a stale index entry.
      EXPECT_EQ(ids(tx.Live("Incident")), std::vector<std::string>{"a"});
      EXPECT_EQ(ids(tx.Live("User")), std::vector<std::string>{"b"});
      EXPECT_TRUE(tx.Live("Problem").empty());
    });
    // A write that was taken back leaves nothing to save, so this must not touch the file.
    f.store->FlushIfDirty();
    EXPECT_EQ(readFile(f.tmp.file("data.enc")), saved) << "not dirty";

    // The same change without the throw goes through and marks the store dirty.
    f.store->Write([&](Tx& tx) { c.change(tx); });
    // Shows that the change really alters the document; otherwise the comparison after the failed
    // write would prove nothing.
    EXPECT_NE(encoded(*f.store), before);
    f.store->FlushIfDirty();
    EXPECT_NE(readFile(f.tmp.file("data.enc")), saved);
  }
}

// Encodes the document as the open transaction sees it, with changes not yet committed, so states
// can be compared in the middle of a write.
std::string encodedNow(const Tx& tx) {
  std::string out;
  encodeData(tx.D(), out);
  return out;
}

// Touches every part of the journal document that the cases touch, so that a savepoint
// must record again what the enclosing transaction has recorded already.
void changeEverything(Tx& tx) {
  tx.Mut("a")->P["title"] = "outer";
  // The values set here differ from the document's own. A savepoint that is undone must return to
  // `outer` and not to the value from before the transaction.
  tx.Mut("b")->P["upn"] = "outer";
  tx.NextNum();
  tx.Settings()["x"] = "outer";
  tx.Secrets()["pw:b"] = "outer";
  (*tx.Sessions().find("s1"))["outer"] = true;
  tx.Perf()["c1"].append(PerfSample::fromJson("outer"));
  tx.States()["c1"].push_back("outer");
  tx.Lists().push_back("outer");
  tx.Nav() = "outer";
  tx.Outbox().records().push_back(OutboxRecord::fromJson("outer"));
  tx.OutboxMut(0).setStatus("outer");
  tx.OutboxAppend(OutboxRecord::fromJson("outer"));  // last: a run of appends must end here
}

TEST(Savepoint, UndoesExactlyItsOwnChangesAndTheTransactionGoesOn) {
  for (const JournalCase& c : kJournalCases) {
    SCOPED_TRACE(c.what);
    Fixture f(kJournalDoc);
    const std::string before = encoded(*f.store);
    EXPECT_THROW(f.store->Write([&](Tx& tx) {
      changeEverything(tx);
      // The state the savepoint has to return to: after the outer changes, before its own.
      const std::string atMark = encodedNow(tx);
      EXPECT_THROW(tx.Savepoint([&] {
        c.change(tx);
        throw TxBoom{};
      }),
                   TxBoom);
      EXPECT_EQ(encodedNow(tx), atMark);

      // The same change once more, now for good: it must still be recorded, so that the
      // failing Write below takes it back as well.
      c.change(tx);
      // Applied again inside a savepoint that goes through; its records must then belong to the
      // transaction, or the throw below would not take this part back.
      tx.Savepoint([&] { c.change(tx); });
      EXPECT_NE(encodedNow(tx), atMark);
      throw TxBoom{};
    }),
                 TxBoom);
    // Everything is gone: the outer changes, those made after the undone savepoint and those of
    // the one that went through.
    EXPECT_EQ(encoded(*f.store), before);
    f.store->Read([&](const Tx& tx) {
      EXPECT_EQ(ids(tx.Live("Incident")), std::vector<std::string>{"a"});
      EXPECT_EQ(ids(tx.Live("User")), std::vector<std::string>{"b"});
      EXPECT_TRUE(tx.Live("Problem").empty());
    });
  }
}

// The mark a cache of one class relies on: it moves for every change of the class's objects,
// also one undone, and for nothing else; while a pointer for changing is out, there is none.
TEST(Journal, ClassMarkMovesWithEveryChangeOfTheClassAlone) {
  struct Case {
    const char* what;
    std::function<void(Tx&)> change;
    bool held;    // the transaction holds an Incident for changing afterwards
    bool throws;  // the Write is undone
    // Whether the mark must differ after the write. It must do so even when the write was undone
    // or Mut changed nothing, since a pointer for changing had been given out.
    bool moves;
  } cases[] = {
      {"Mut", [](Tx& tx) { tx.Mut("a")->P["n"] = 2; }, true, false, true},
      {"Mut, undone", [](Tx& tx) { tx.Mut("a")->P["n"] = 3; }, true, true, true},
      {"Mut with no change", [](Tx& tx) { tx.Mut("a"); }, true, false, true},
      {"Add",
       [](Tx& tx) {
         Obj o;
         o.Class = "Incident";
         tx.Add(std::move(o));
       },
       true, false, true},
      {"Remove, undone", [](Tx& tx) { tx.Remove("a"); }, false, true, true},
      {"Remove in a savepoint that fails",
       [](Tx& tx) {
         EXPECT_THROW(tx.Savepoint([&] {
           tx.Remove("a");
           throw TxBoom{};
         }),
                      TxBoom);
       },
       false, false, true},
      {"another class, the outbox, the settings",
       [](Tx& tx) {
         tx.Mut("b")->P["upn"] = "x";
         tx.OutboxAppend(OutboxRecord());
         tx.Settings()["x"] = 2;
       },
       false, false, false},
  };
  // One store for all cases, as the marks of different writes have to be compared with each other.
  Fixture f(kJournalDoc);
  // Read between writes, when no pointer for changing is out; that is why the result can be taken
  // as present.
  auto mark = [&] { return f.store->Read([](const Tx& tx) { return tx.ClassMark("Incident"); }); };
  // All marks seen so far, starting with that of the opened store.
  std::vector<uint64_t> seen{*mark()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = *mark();
    auto write = [&](Tx& tx) {
      c.change(tx);
      // Without a value, a reader in this write cannot keep a result that the holder of the
      // pointer might still make stale.
      const std::optional<uint64_t> inside = tx.ClassMark("Incident");
      EXPECT_EQ(!inside, c.held);
      if (inside && c.moves) {
        // A cache asked within the same write must already see that its result is out of date.
        EXPECT_NE(*inside, before) << "moves at once";
      }
      if (c.throws) throw TxBoom{};
    };
    if (c.throws) {
      EXPECT_THROW(f.store->Write(write), TxBoom);
    } else {
      f.store->Write(write);
    }
    const uint64_t after = *mark();
    if (!c.moves) {
      EXPECT_EQ(after, before);
      continue;
    }
    // Not merely different from the last one: a mark that returned after an undo would make a
    // cache accept what it built from the state that was taken back.
    EXPECT_EQ(std::find(seen.begin(), seen.end(), after), seen.end()) << "a mark never comes back";
    seen.push_back(after);
  }
}

TEST(Savepoint, Nests) {
  Fixture f(kJournalDoc);
  f.store->Write([&](Tx& tx) {
    tx.Savepoint([&] {
      tx.Mut("a")->P["title"] = "kept";
      // The inner savepoint changes what the outer one has changed already. It must go back to
      // `kept`, the value at its own start, and not to the document's `A`.
      EXPECT_THROW(tx.Savepoint([&] {
        tx.Mut("a")->P["title"] = "inner";
        tx.NextNum();
        throw TxBoom{};
      }),
                   TxBoom);
      EXPECT_EQ(tx.Get("a")->S("title"), "kept");
      tx.Savepoint([&] { tx.Mut("a")->P["n"] = 2; });
    });
    // A savepoint that went through is undone with the one around it.
    EXPECT_THROW(tx.Savepoint([&] {
      // This one ends normally and sets `n` to 3, but the one around it fails, so `n` has to be 2
      // again, as the savepoint above left it.
      tx.Savepoint([&] { tx.Mut("a")->P["n"] = 3; });
      throw TxBoom{};
    }),
                 TxBoom);
  });
  f.store->Read([](const Tx& tx) {
    EXPECT_EQ(tx.Get("a")->S("title"), "kept");
    EXPECT_EQ(tx.Get("a")->I("n"), 2);
    // The number taken in the failed inner savepoint has been given back, so the counter is still
    // at the document's 5.
    EXPECT_EQ(tx.D().Seq, 5);
  });
}

TEST(Tx, NowIsTheStoreClockReadOncePerTransaction) {
  Fixture f("{}");
  // Given with an offset and a fraction, so the checks below can tell whether now() turns it into
  // UTC and keeps the instant.
  const Time start = *parseRFC3339("2024-05-06T07:08:09.5+02:00");
  int reads = 0;
  // Each reading is one second later than the last, so a second reading within one transaction
  // would show as a different time.
  f.store->setClock([&] { return start.add(std::chrono::seconds(++reads)); });
  f.store->Write([&](Tx& tx) {
    EXPECT_EQ(reads, 0) << "read on first use only";
    const Time now = tx.now();
    EXPECT_EQ(now, start.add(std::chrono::seconds(1)));
    EXPECT_EQ(now.offset, 0) << "UTC";
    Obj o;
    o.Class = "Incident";
    Obj* added = tx.Add(std::move(o));
    EXPECT_EQ(added->Created, now);
    EXPECT_EQ(added->Created.offset, 0);
    EXPECT_EQ(added->Modified, now);
    Obj old;
    old.Class = "Incident";
    old.Created = start;
    // A given creation time is kept, but the time of change is that of this transaction.
    EXPECT_EQ(tx.Add(std::move(old))->Modified, now);
    EXPECT_EQ(tx.now(), now);
  });
  EXPECT_EQ(reads, 1);
  // A new transaction reads the clock again and gets the second reading, two seconds after the
  // start.
  f.store->Read([&](const Tx& tx) { EXPECT_EQ(tx.now(), start.add(std::chrono::seconds(2))); });
}

TEST(Tx, SeesWhatIsAttachedToTheStore) {
  Fixture f("{}");
  // What is attached is stored and found by its type, so the lookup below names the same type and
  // needs no key.
  f.store->context().emplace<std::string>("Hörer");
  f.store->Read([](const Tx& tx) {
    ASSERT_NE(tx.context().find<std::string>(), nullptr);
    EXPECT_EQ(*tx.context().find<std::string>(), "Hörer");
  });
}

// The indexes behind WithText and WithKey must answer exactly what a walk of the class
// answers, whatever way an object changed: through Mut or the pointer Add gave, late through
// a pointer kept past a lookup, by replacement, removal, deletion, and when a savepoint or
// the whole write is undone. The key index derives several texts from a list ("tags").
TEST(Tx, WithTextAgreesWithAWalkOfTheClassThroughEveryKindOfChange) {
  // `a3` carries the tag `k2` twice, `a4` has a number as key and a text where the others have a
  // list, `a2` is deleted, and `u1` has matching values in a class without an index.
  Fixture f(R"({"objects":{
    "a1":{"id":"a1","class":"Alert","created":"2024-01-03T00:00:00Z","p":{"key":"k1","tags":["k1","k2"]}},
    "a2":{"id":"a2","class":"Alert","created":"2024-01-02T00:00:00Z","p":{"key":"k1","tags":["k1"]},"deleted":true},
    "a3":{"id":"a3","class":"Alert","created":"2024-01-01T00:00:00Z","p":{"key":"k2","tags":["k2","k2"]}},
    "a4":{"id":"a4","class":"Alert","created":"2024-01-01T00:00:00Z","p":{"key":7,"tags":"k1"}},
    "u1":{"id":"u1","class":"User","p":{"key":"k1","tags":["k1"]}}}})");
  f.store->indexText("Alert", "key");
  // Asking for the same index again must have no effect; a second set of entries could list an
  // object twice.
  f.store->indexText("Alert", "key");
  // Gives no key for an object whose `tags` is missing or no list, and gives repeated texts
  // repeatedly; leaving out the repetition is up to the index.
  const auto tagsOf = [](const Obj& o, std::vector<std::string>& keys) {
    auto it = o.P.find("tags");
    if (it == o.P.end() || !it->second.is_array()) return;
    for (const Json& t : it->second)
      if (t.is_string()) keys.push_back(t.get<std::string>());
  };
  f.store->indexKeys("Alert", "tags", tagsOf);
  // The same keys again, now with an order. KeysDescending needs that and refuses the index above,
  // which is set up without it.
  f.store->indexKeys("Alert", "tagsInOrder", tagsOf, true);
  // Holds values that only later steps bring in, so each check also makes sure that they are not
  // found too early or after an undo.
  const char* values[] = {"k1", "k2", "k3", "k4", "k9", "x", "late", ""};
  const auto agrees = [&](const Tx& tx, const std::string& when) {
    std::set<std::string> each;
    // The insertion fails for an id met before, so this also checks that EachLive visits every
    // object once. Its order is not compared, only the set.
    tx.EachLive("Alert", [&](const Obj& o) { EXPECT_TRUE(each.insert(o.ID).second) << o.ID; });
    const auto live = ids(tx.Live("Alert"));
    EXPECT_EQ(each, std::set<std::string>(live.begin(), live.end())) << when;
    // The ordered index: per prefix the distinct tags of live alerts, greatest first.
    for (const char* prefix : {"", "k", "k1", "l", "y", "\xff"}) {
      // The empty prefix covers all keys and `y` none. `\xff` is the largest byte, so there is no
      // next prefix that could serve as an upper end for the search.
      std::set<std::string, std::greater<>> walked;
      for (const Obj* o : tx.Live("Alert")) {
        std::vector<std::string> keys;
        tagsOf(*o, keys);
        for (std::string& k : keys)
          if (k.starts_with(prefix)) walked.insert(std::move(k));
      }
      // The set above is sorted from greatest to least and holds each tag once, so order and
      // repetition are checked in one comparison.
      std::vector<std::string> visited;
      tx.KeysDescending("Alert", "tagsInOrder", prefix, [&](std::string_view k) {
        visited.emplace_back(k);
        return true;
      });
      EXPECT_EQ(visited, std::vector<std::string>(walked.begin(), walked.end()))
          << when << ": prefix " << prefix;
    }
    for (const char* v : values) {
      // A key that is missing or no text counts as the empty text, which is why `a4` with its 7 is
      // found under the empty value.
      const auto walked = tx.LiveWhere("Alert", [&](const Obj& o) {
        auto it = o.P.find("key");
        return (it != o.P.end() && it->second.is_string() ? it->second.get<std::string>()
                                                          : std::string()) == v;
      });
      EXPECT_EQ(ids(tx.WithText("Alert", "key", v)), ids(walked)) << when << ": " << v;
      const auto tagged = tx.LiveWhere("Alert", [&](const Obj& o) {
        std::vector<std::string> keys;
        tagsOf(o, keys);
        return std::find(keys.begin(), keys.end(), v) != keys.end();
      });
      EXPECT_EQ(ids(tx.WithKey("Alert", "tags", v)), ids(tagged)) << when << ": tag " << v;
    }
  };
  f.store->Read([&](const Tx& tx) {
    agrees(tx, "opened");
    EXPECT_EQ(ids(tx.WithText("Alert", "key", "k1")), std::vector<std::string>{"a1"});
    EXPECT_EQ(ids(tx.WithText("Alert", "key", "")), std::vector<std::string>{"a4"});
    EXPECT_EQ(ids(tx.WithText("User", "key", "k1")), std::vector<std::string>{"u1"})
        << "a class without index is walked";
    // `a3` is older than `a1` and comes first, and it appears once although it has the tag twice.
    EXPECT_EQ(ids(tx.WithKey("Alert", "tags", "k2")), (std::vector<std::string>{"a3", "a1"}));
    // Unlike WithText, which falls back to a walk, WithKey has no property to compare without its
    // index, so it must report an error rather than find nothing.
    EXPECT_THROW(tx.WithKey("User", "tags", "k1"), Error);
    EXPECT_THROW(tx.WithKey("Alert", "key", "k1"), Error) << "a text index is no key index";
    EXPECT_THROW(tx.KeysDescending("Alert", "tags", "", [](std::string_view) { return true; }),
                 Error)
        << "an index without order";
    std::vector<std::string> first;
    tx.KeysDescending("Alert", "tagsInOrder", "k", [&](std::string_view k) {
      first.emplace_back(k);
      return false;
    });
    // Only the greatest key with the prefix is seen, since the first false ends the walk.
    EXPECT_EQ(first, std::vector<std::string>{"k2"}) << "the walk ends when asked to";
  });

  f.store->Write([&](Tx& tx) {
    Obj* a3 = tx.Mut("a3");
    a3->P["key"] = "k1";
    a3->P["tags"] = Json::array({"k1", "x", "k1"});
    agrees(tx, "own change");
    // Both have `k1` now, and the order is that of creation: `a3` before `a1`.
    EXPECT_EQ(ids(tx.WithText("Alert", "key", "k1")), (std::vector<std::string>{"a3", "a1"}));
    Obj a5;
    a5.ID = "a5";
    a5.Class = "Alert";
    a5.P["key"] = "k2";
    a5.P["tags"] = Json::array({"k2"});
    Obj* added = tx.Add(std::move(a5));
    // Changed after Add had returned; `k2` must no longer find the object by its key, while its
    // tags now give both `k2` and `k3`.
    added->P["key"] = "k3";
    added->P["tags"].push_back("k3");
    agrees(tx, "added and changed");
    Obj* kept = tx.Mut("a4");
    // Has the index take in `a4` as it was while the pointer is still held.
    agrees(tx, "before the late change");
    // No lookup follows in this write, so the first to need the new value is the read after the
    // commit.
    kept->P["key"] = "late";
    kept->P["tags"] = Json::array({"late", "k4"});
  });
  f.store->Read([&](const Tx& tx) {
    agrees(tx, "committed");
    EXPECT_EQ(ids(tx.WithText("Alert", "key", "late")), std::vector<std::string>{"a4"});
  });

  EXPECT_THROW(f.store->Write([&](Tx& tx) {
    Obj* a1 = tx.Mut("a1");
    a1->P["key"] = "k9";
    // An object without the property must lose all its tag entries, and the undo has to bring them
    // back.
    a1->P.erase("tags");
    Obj a6;
    a6.ID = "a6";
    a6.Class = "Alert";
    a6.P["key"] = "k1";
    a6.P["tags"] = Json::array({"k9"});
    tx.Add(std::move(a6));
    // Together with the changed `a1` and the added `a6`, the undo has to reverse a change, an
    // addition and a removal in one go.
    tx.Remove("a3");
    agrees(tx, "before the undo");
    throw TxBoom{};
  }),
               TxBoom);
  f.store->Read([&](const Tx& tx) { agrees(tx, "write undone"); });

  f.store->Write([&](Tx& tx) {
    EXPECT_THROW(tx.Savepoint([&] {
      Obj* a1 = tx.Mut("a1");
      a1->P["key"] = "x";
      a1->P["tags"] = Json::array({"x"});
      tx.Remove("a5");
      agrees(tx, "inside the savepoint");
      throw TxBoom{};
    }),
                 TxBoom);
    agrees(tx, "savepoint undone");
    // The replacement has neither the old key nor the old tags, and takes effect in the same write
    // that has just undone a savepoint on the same object.
    Obj again;
    again.ID = "a1";
    again.Class = "Alert";
    again.P["key"] = "k4";
    again.P["tags"] = Json::array({"k4"});
    tx.Add(std::move(again));
    tx.Mut("a5")->Deleted = true;
    agrees(tx, "replaced and deleted");
  });
  f.store->Read([&](const Tx& tx) {
    agrees(tx, "at the end");
    // `a4` has `k4` only as a tag and not as its key, so it is not found here; the two indexes
    // must be kept apart.
    EXPECT_EQ(ids(tx.WithText("Alert", "key", "k4")), std::vector<std::string>{"a1"});
    // `a5` still holds this key but is deleted, and lookups show live objects only.
    EXPECT_TRUE(tx.WithText("Alert", "key", "k3").empty());
  });
}

}  // namespace
}  // namespace pelkar
