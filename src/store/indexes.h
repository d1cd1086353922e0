#pragma once
// The store's indexes of objects by key, newest first by key, and by relation, shared by the
// store's own files and included by no one else (those by id, by piece of text and of deleted
// objects have headers of their own). Store::index enters an object into every index of the
// store when it enters the document (an opening, Add, an undo that puts it back), and
// Store::unindex takes it out when it leaves. An object handed out for changing (Mut, Add) may
// change at any time until its transaction ends, so the transaction notes it in its journal,
// and Tx::refreshTextIndexes and its siblings (store/indexes.cpp) derive its keys and
// relations again before each lookup of an index and when the transaction ends.
//
// The indexes hold the document's own objects by address: the document's node-based map
// keeps an address while the object stays, and an undo puts a removed object back at its old
// one, so the pointers stay right. Each index holds its texts in nodes of its own, which no
// rehash moves. Not thread-safe; guarded by the store's lock (store/store.h).

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "base/timeutil.h"
#include "store/obj.h"
#include "store/run_list.h"
#include "store/store.h"

namespace pelkar {

// The texts one class's objects are found by (Store::indexKeys; Store::indexText is the case
// of one property's text): the objects under each text, and each object's texts as last
// derived. An object's texts are kept as pointers to the index's own nodes, so that a text is
// stored once, each with the object's place among the text's objects: a text that thousands
// of objects share (an app version on every computer) loses one of them without a search.
struct KeyIndex {
  using Holders = std::unordered_map<std::string, std::vector<Obj*>, TextHash, std::equal_to<>>;
  struct Held {
    Holders::value_type* node;
    size_t at;  // the object's place in node->second
  };
  std::string cls, name;
  bool ofText = false;   // made by indexText: `name` is the property
  bool ordered = false;  // keeps `order` (Store::indexKeys)
  IndexKeys keysOf;
  Holders byKey;
  // The keys of byKey in byte order, viewing the nodes' own texts; only when `ordered`.
  std::map<std::string_view, const Holders::value_type*> order;
  std::unordered_map<const Obj*, std::vector<Held>> held;

  // Enters the object under the keys keysOf derives from it.
  void add(Obj* o);
  // Takes the object out; one not entered is no error.
  void drop(const Obj* o);
  // Enters an entered object again when its keys are no longer those it was entered under.
  void refresh(Obj* o);
  // The keys that begin with `prefix` and find a live object, greatest first, until `each`
  // answers false. Only when `ordered`.
  void descending(std::string_view prefix,
                  const std::function<bool(std::string_view key)>& each) const;
  // The live objects under `key`, in Live order.
  std::vector<const Obj*> live(std::string_view key) const;

 private:
  // `keys` as derived: distinct and sorted; its texts are taken.
  void enter(Obj* o, std::vector<std::string>& keys);
};

// The texts one class's objects are found by, as KeyIndex keeps them, with each text's objects
// in the order a query answers (newest Created first, equal times by id), so that a query
// that needs its first rows takes them from the newest end without looking at the rest. A
// list is kept in runs (store/run_list.h), so that an object joins or leaves a text of a
// hundred thousand others (a state closed) in a logarithm and a short move, and a query's walk
// reads neighbouring memory; it is kept oldest first, and each entry carries the time it was
// sorted by: a Created changed through Mut stays where it was until the object is refreshed,
// and no search in between is misled.
struct NewestIndex {
  struct Entry {
    Time created;
    Obj* o;
  };
  // Oldest first, equal times by id descending: the reverse of the answer's order.
  struct Older {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.created != b.created) return a.created < b.created;
      return a.o->ID > b.o->ID;
    }
  };
  using List = RunList<Entry, Older>;
  using Lists = std::unordered_map<std::string, List, TextHash, std::equal_to<>>;
  using Node = Lists::value_type;
  // An object's lists, by key as derived: nearly every object has one key, held in place, so
  // that the index costs no allocation per object beyond its map entry.
  struct Held {
    Time created;
    Node* first = nullptr;
    std::vector<Node*> more;
    size_t size() const { return first ? 1 + more.size() : 0; }
    Node* at(size_t i) const { return i == 0 ? first : more[i - 1]; }
    void push(Node* n) {
      if (!first)
        first = n;
      else
        more.push_back(n);
    }
  };
  std::string cls, name;
  IndexKeys keysOf;
  Lists byKey;
  std::unordered_map<const Obj*, Held> held;

  // As KeyIndex's: entered, taken out, entered again when its keys or its Created changed.
  void add(Obj* o);
  void drop(const Obj* o);
  void refresh(Obj* o);
  // The list under `key`, or null.
  const List* find(std::string_view key) const {
    auto it = byKey.find(key);
    return it == byKey.end() ? nullptr : &it->second;
  }

 private:
  void enter(Obj* o, std::vector<std::string>& keys);
};

// Who points at whom: for each relation name, the objects (of any class, deleted ones too)
// whose relation holds each id. An object is entered once per id however often its list
// names it. The referrers of an id are kept in no order; the newest come last, and since
// the objects that change are mostly recent ones, a removal searches from the back.
struct Store::RelIndex {
  using Targets = std::unordered_map<std::string, std::vector<Obj*>, TextHash, std::equal_to<>>;
  TextMap<Targets> byRel;
  // The objects of each class by their customer, the first id of their relation "org" (whom
  // the customer scope gives them to): a customer's page asks for one class at a time, and
  // the customer's objects of every class together are many times those of one.
  TextMap<Targets> byCustomer;
  static constexpr std::string_view kCustomerRel = "org";

  // Enters / takes out the object under the ids of one relation, or of all its relations.
  void add(Obj* o, std::string_view rel, const std::vector<std::string>& ids);
  void drop(const Obj* o, std::string_view rel, const std::vector<std::string>& ids);
  void add(Obj* o, const Rels& rels);
  void drop(const Obj* o, const Rels& rels);
  // From the relations `from` to `to` of the object, touching only the lists that differ.
  void change(Obj* o, const Rels& from, const Rels& to);

  // The objects of the class whose customer is `org`, or null.
  const std::vector<Obj*>* ofCustomer(std::string_view cls, std::string_view org) const {
    auto c = byCustomer.find(cls);
    if (c == byCustomer.end()) return nullptr;
    auto t = c->second.find(org);
    return t == c->second.end() ? nullptr : &t->second;
  }
  // The objects whose relation `rel` holds `id`, or null.
  const std::vector<Obj*>* find(std::string_view rel, std::string_view id) const {
    auto r = byRel.find(rel);
    if (r == byRel.end()) return nullptr;
    auto t = r->second.find(id);
    return t == r->second.end() ? nullptr : &t->second;
  }

 private:
  static void addTo(Targets& t, std::string_view id, Obj* o);
  static void dropFrom(Targets& t, std::string_view id, const Obj* o);
  // Calls f once for each distinct id of the list.
  template <typename F>
  static void eachDistinct(const std::vector<std::string>& ids, F&& f);
};

}  // namespace pelkar
