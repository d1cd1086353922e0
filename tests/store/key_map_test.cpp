// The object's compact parts (small maps, short texts, the id index) against the standard
// types they replace.
#include "store/key_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/id_index.h"
#include "store/obj.h"
#include "store/run_list.h"
#include "store/small_text.h"

namespace pelkar {
namespace {

// Lengths around the in-place limit, where the two forms meet.
TEST(SmallText, BehavesAsTheTextItHolds) {
  for (size_t n : {size_t(0), size_t(1), size_t(21), SmallText::kInline, SmallText::kInline + 1,
                   size_t(300)}) {
    SCOPED_TRACE(n);
    const std::string s(n, 'a');
    SmallText t(s);
    EXPECT_EQ(t.size(), n);
    EXPECT_EQ(t.view(), s);
    EXPECT_EQ(t.c_str()[n], '\0');
    EXPECT_EQ(std::string(t.c_str()), s);

    SmallText copy = t, moved = SmallText(s);
    EXPECT_EQ(copy, s);
    EXPECT_EQ(moved, t);
    SmallText from = std::move(moved);
    EXPECT_EQ(from, s);
    EXPECT_TRUE(moved.empty());  // NOLINT: a moved-from text is empty and usable
    moved = "x";
    EXPECT_EQ(moved, "x");

    // Assigning a part of itself, and growing across the limit.
    t = t.view().substr(n / 2);
    EXPECT_EQ(t.view(), s.substr(n / 2));
    t += std::string(30, 'b');
    EXPECT_EQ(t.view(), s.substr(n / 2) + std::string(30, 'b'));
    t = copy;
    EXPECT_EQ(t, copy);
  }
  EXPECT_LT(SmallText("Anna"), SmallText("Bert"));
  EXPECT_EQ(SmallText("ab") + "c", "abc");
  Json j = SmallText("Prüfung");
  EXPECT_EQ(j, "Prüfung");
  EXPECT_EQ(j.get<SmallText>(), "Prüfung");
}

TEST(Key, EqualNamesShareOneCopyAndLongNamesAreTheirOwn) {
  Key a("status"), b(std::string("status")), c("title");
  EXPECT_TRUE(a.shared());
  EXPECT_EQ(a.view().data(), b.view().data());  // one copy for the process
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_LT(c, Key("zz"));
  const std::string longName(200, 'x');
  Key l1(longName), l2(longName);
  EXPECT_FALSE(l1.shared());
  EXPECT_NE(l1.view().data(), l2.view().data());
  EXPECT_EQ(l1, l2);
  Key copy = l1;
  l1 = Key("other");
  EXPECT_EQ(copy.view(), longName);
  EXPECT_TRUE(Key().empty());
  EXPECT_EQ(Key(""), Key());
}

// Random operations on a KeyMap and a std::map must leave both with the same entries in the
// same order.
TEST(KeyMap, BehavesLikeAnOrderedMap) {
  std::mt19937 rng(3);
  std::vector<std::string> names = {
      "", "a", "B", "b", "ä", "status", "title", "z", "aa", "ab", std::string(80, 'k'), "priority"};
  // Names of one length and first byte, and enough of them that a map outgrows a scan.
  for (int i = 0; i < 20; ++i) names.push_back("s" + std::to_string(100 + i));
  KeyMap<int> m;
  std::map<std::string, int, std::less<>> ref;
  for (int step = 0; step < 4000; ++step) {
    const std::string& k = names[rng() % names.size()];
    int v = int(rng() % 100);
    switch (rng() % 5) {
      case 0:
        m[k] = v, ref[k] = v;
        break;
      case 1:
        EXPECT_EQ(m.emplace(k, v).second, ref.emplace(k, v).second);
        break;
      case 2:
        EXPECT_EQ(m.insert_or_assign(k, v).second, ref.insert_or_assign(k, v).second);
        break;
      case 3:
        EXPECT_EQ(m.erase(k), ref.erase(k));
        break;
      default:
        m.put(k, v), ref[k] = v;
    }
    ASSERT_EQ(m.size(), ref.size());
    auto it = ref.begin();
    for (const auto& [mk, mv] : m) {
      ASSERT_EQ(mk.view(), it->first) << step;
      ASSERT_EQ(mv, it->second);
      ++it;
    }
    EXPECT_EQ(m.count(k), ref.count(k));
  }
  EXPECT_THROW(KeyMap<int>().at("x"), std::out_of_range);
  // A list with a name twice keeps the first value, as std::map's does.
  KeyMap<int> dup{{"a", 1}, {"a", 2}};
  EXPECT_EQ(dup.at("a"), 1);
}

TEST(KeyMap, PropertiesConvertToAndFromJsonObjects) {
  const Json j = Json::parse(R"({"b":[1,2],"a":"x","c":{"d":null}})");
  Props p = j.get<Props>();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p.begin()->first, "a");
  EXPECT_EQ(Json(p), j);
  Props fromObject = j.get_ref<const Json::object_t&>();
  EXPECT_EQ(fromObject, p);
}

// Random inserts and erasures on a small table (so that runs wrap around the end and
// entries shift back over each other) against std::unordered_map.
TEST(IdIndex, FindsWhatWasInsertedAfterAnyErasures) {
  std::mt19937 rng(5);
  std::vector<std::string> ids;
  // Ids of up to 20 bytes sit in the slots, longer ones are pointed to: both kinds.
  for (int i = 0; i < 300; ++i)
    ids.push_back((i % 3 ? "id" : std::string(25, 'L')) + std::to_string(i * 7919 % 1000));
  std::vector<Obj> objs(ids.size());
  IdIndex index;
  std::unordered_map<std::string, Obj*> ref;
  for (int step = 0; step < 20000; ++step) {
    size_t i = rng() % (step < 10000 ? 40 : ids.size());
    if (rng() % 3) {
      index.insert(ids[i], &objs[i]);
      ref[ids[i]] = &objs[i];
    } else {
      index.erase(ids[i]);
      ref.erase(ids[i]);
    }
    ASSERT_EQ(index.size(), ref.size());
    if (step % 97 == 0) {
      for (size_t k = 0; k < ids.size(); ++k) {
        auto it = ref.find(ids[k]);
        ASSERT_EQ(index.find(ids[k]), it == ref.end() ? nullptr : it->second) << step << " " << k;
      }
    }
  }
  index.clear();
  EXPECT_EQ(index.find(ids[0]), nullptr);
}

// Entries equivalent by their first part alone, so that a second one of a key must be refused
// and an erase must find the held one by its key. Runs of one entry up to the usual length;
// a set filled from the front, from the back and at random, emptied halfway and filled
// again, must walk as std::set walks backwards after every step, also from below a bound
// (held or not, below or above every entry, at a run's edge).
TEST(RunList, BehavesLikeASetWalkedFromTheGreatest) {
  using Entry = std::pair<int, int>;
  struct ByKey {
    bool operator()(const Entry& a, const Entry& b) const { return a.first < b.first; }
  };
  const auto walk = [](const RunList<Entry, ByKey>& l, std::optional<int> under = {}) {
    std::vector<Entry> out;
    const auto below = [](const Entry& e, int bound) { return e.first < bound; };
    for (auto c = under ? l.under(*under, below) : l.greatest(); !c.done(); c.next()) {
      if (const Entry* e = c.ahead(3)) {
        auto d = c;
        for (int i = 0; i < 3; ++i) d.next();
        EXPECT_EQ(*e, *d) << "ahead within a run";
      }
      out.push_back(*c);
    }
    return out;
  };
  for (size_t run : {size_t(1), size_t(2), size_t(5), size_t(128)}) {
    SCOPED_TRACE(run);
    RunList<Entry, ByKey> list(run);
    std::set<Entry, ByKey> want;
    std::mt19937 rng(7);
    int step = 0;
    const auto check = [&] {
      ++step;
      ASSERT_EQ(list.size(), want.size()) << step;
      ASSERT_EQ(list.empty(), want.empty()) << step;
      ASSERT_EQ(walk(list), std::vector<Entry>(want.rbegin(), want.rend())) << step;
      // The walks from bounds at every step of a small set, at every 29th of a large one.
      if (want.size() >= 40 && step % 29 != 0) return;
      std::vector<int> bounds = {-701, 701};
      if (!want.empty()) {
        // Every held key and its neighbours for a small set, a few of them for a large one.
        const size_t every = want.size() < 40 ? 1 : want.size() / 7;
        size_t i = 0;
        for (const Entry& e : want) {
          if (i++ % every != 0) continue;
          for (int d : {-1, 0, 1}) bounds.push_back(e.first + d);
        }
      }
      for (int bound : bounds) {
        std::vector<Entry> below(want.rbegin(), want.rend());
        below.erase(std::remove_if(below.begin(), below.end(),
                                   [&](const Entry& e) { return e.first >= bound; }),
                    below.end());
        ASSERT_EQ(walk(list, bound), below) << step << " under " << bound;
      }
    };
    const auto insert = [&](int key) {
      const Entry e{key, step};
      EXPECT_EQ(list.insert(e), want.insert(e).second) << step;
      check();
    };
    const auto erase = [&](int key) {
      EXPECT_EQ(list.erase({key, -1}), want.erase({key, -1}) == 1) << step;
      check();
    };
    check();
    erase(3);
    for (int k = 0; k < 300; ++k) insert(k);
    for (int k = 0; k > -300; --k) insert(k);
    for (int k = 0; k < 600; ++k) insert(int(rng() % 1200) - 600);
    for (int k = 0; k < 900; ++k) erase(int(rng() % 1300) - 650);
    for (int k = 0; k < 400; ++k) insert(int(rng() % 1400) - 700);
    for (int k = -700; k < 700; ++k) erase(k);
    insert(1);
  }
}

}  // namespace
}  // namespace pelkar
