// Keeps the store's indexes (store/indexes.h) in step with the document: the indexes' own
// entering, dropping and refreshing, the store's entering of an object into all of them, the
// transaction's catching up with the objects it handed out for changing, and the making of an
// index (Store::indexText, indexKeys, indexNewest, indexGrams).
#include "store/indexes.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "store/journal.h"

namespace pelkar {
namespace {

// The keys `keysOf` derives from the object, distinct and sorted, so that two derivations
// compare whatever order keysOf keeps.
std::vector<std::string> deriveKeys(const IndexKeys& keysOf, const Obj& o) {
  std::vector<std::string> keys;
  keysOf(o, keys);
  // Distinct keys matter beyond comparing: a key given twice would put the object in one list
  // twice, and KeyIndex::drop corrects only the first record it finds for a node.
  if (keys.size() > 1) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  return keys;
}

}  // namespace

// ---- KeyIndex ----

void KeyIndex::enter(Obj* o, std::vector<std::string>& keys) {
  std::vector<Held> nodes;
  nodes.reserve(keys.size());
  for (std::string& k : keys) {
    auto it = byKey.find(std::string_view(k));
    if (it == byKey.end()) {
      it = byKey.emplace(std::move(k), std::vector<Obj*>{}).first;
      if (ordered) order.emplace(std::string_view(it->first), &*it);
    }
    it->second.push_back(o);
    nodes.push_back({&*it, it->second.size() - 1});
  }
  // This replaces an earlier record without clearing the places it names, so an object already
  // held has to be dropped first, as refresh does.
  held.insert_or_assign(o, std::move(nodes));
}

void KeyIndex::add(Obj* o) {
  std::vector<std::string> keys = deriveKeys(keysOf, *o);
  enter(o, keys);
}

void KeyIndex::drop(const Obj* o) {
  auto h = held.find(o);
  if (h == held.end()) return;
  // With A, B, C under a text, dropping A (at 0) puts C in place 0, shortens the list to C, B and
  // changes C's record for this node from 2 to 0. An object that is itself the last is merely
  // popped.
  for (const Held& e : h->second) {
    std::vector<Obj*>& v = e.node->second;
    // The last object of the text takes the place, and its record of the place follows.
    Obj* last = v.back();
    v[e.at] = last;
    v.pop_back();
    if (last != o) {
      for (Held& m : held.find(last)->second) {
        if (m.node == e.node) {
          m.at = e.at;
          break;
        }
      }
    }
    if (v.empty()) {
      // The ordered entry goes first because its key views the text of the node erased next.
      if (ordered) order.erase(std::string_view(e.node->first));
      byKey.erase(byKey.find(std::string_view(e.node->first)));
    }
  }
  held.erase(h);
}

void KeyIndex::refresh(Obj* o) {
  auto h = held.find(o);
  if (h == held.end()) return;
  std::vector<std::string> keys = deriveKeys(keysOf, *o);
  const std::vector<Held>& was = h->second;
  // Both sides are sorted, as enter records nodes in the order of the derived keys, so comparing
  // place by place is enough.
  if (keys.size() == was.size() &&
      std::equal(keys.begin(), keys.end(), was.begin(),
                 [](const std::string& k, const Held& e) { return k == e.node->first; }))
    return;
  // `was` refers into the record that drop erases and must not be used past here; `keys` was
  // derived beforehand and owns its texts.
  drop(o);
  enter(o, keys);
}

void KeyIndex::descending(std::string_view prefix,
                          const std::function<bool(std::string_view key)>& each) const {
  // The first key past every key with the prefix: the prefix with its last byte below 0xff
  // raised by one, the rest dropped.
  auto from = order.end();
  // For example "ab" gives "ac", and "a" followed by 0xff gives "b". An empty prefix, or one of
  // 0xff bytes alone, leaves nothing to raise, and the walk starts at the end of all keys.
  std::string past(prefix);
  while (!past.empty() && static_cast<unsigned char>(past.back()) == 0xff) past.pop_back();
  if (!past.empty()) {
    past.back() = static_cast<char>(static_cast<unsigned char>(past.back()) + 1);
    from = order.lower_bound(past);
  }
  while (from != order.begin()) {
    --from;
    if (!from->first.starts_with(prefix)) return;
    const std::vector<Obj*>& holders = from->second->second;
    if (std::none_of(holders.begin(), holders.end(), [](const Obj* o) { return !o->Deleted; }))
      continue;
    if (!each(from->first)) return;
  }
}

std::vector<const Obj*> KeyIndex::live(std::string_view key) const {
  std::vector<const Obj*> out;
  if (auto b = byKey.find(key); b != byKey.end()) {
    for (const Obj* o : b->second)
      if (!o->Deleted) out.push_back(o);
  }
  std::sort(out.begin(), out.end(), [](const Obj* a, const Obj* b) {
    if (a->Created != b->Created) return a->Created < b->Created;
    return a->ID < b->ID;
  });
  return out;
}

// ---- NewestIndex ----

void NewestIndex::enter(Obj* o, std::vector<std::string>& keys) {
  // Created is copied once and used for both the list entries and the record, so drop can later
  // build the very entry that was inserted even if the object's own Created has changed.
  Held h{o->Created, nullptr, {}};
  if (keys.size() > 1) h.more.reserve(keys.size() - 1);
  for (std::string& k : keys) {
    auto it = byKey.find(std::string_view(k));
    if (it == byKey.end()) it = byKey.emplace(std::move(k), List{}).first;
    it->second.insert(Entry{h.created, o});
    h.push(&*it);
  }
  held.insert_or_assign(o, std::move(h));
}

void NewestIndex::add(Obj* o) {
  std::vector<std::string> keys = deriveKeys(keysOf, *o);
  enter(o, keys);
}

void NewestIndex::drop(const Obj* o) {
  auto h = held.find(o);
  if (h == held.end()) return;
  // The list is ordered by Older, so the entry carries the recorded time, not the object's current
  // one. Equal times are told apart by reading the object's ID, so the object must still exist
  // with the ID it was entered under.
  const Entry was{h->second.created, const_cast<Obj*>(o)};
  for (size_t i = 0; i < h->second.size(); ++i) {
    Node* node = h->second.at(i);
    node->second.erase(was);
    if (node->second.empty()) byKey.erase(byKey.find(std::string_view(node->first)));
  }
  held.erase(h);
}

void NewestIndex::refresh(Obj* o) {
  auto h = held.find(o);
  if (h == held.end()) return;
  std::vector<std::string> keys = deriveKeys(keysOf, *o);
  const Held& was = h->second;
  if (was.created == o->Created && keys.size() == was.size()) {
    bool same = true;
    for (size_t i = 0; same && i < keys.size(); ++i) same = keys[i] == was.at(i)->first;
    if (same) return;
  }
  drop(o);
  enter(o, keys);
}

// ---- RelIndex ----

void Store::RelIndex::addTo(Targets& t, std::string_view id, Obj* o) {
  auto at = t.find(id);
  if (at == t.end()) at = t.emplace(std::string(id), std::vector<Obj*>{}).first;
  at->second.push_back(o);
}

void Store::RelIndex::dropFrom(Targets& t, std::string_view id, const Obj* o) {
  auto at = t.find(id);
  if (at == t.end()) return;
  std::vector<Obj*>& v = at->second;
  // The last object fills the gap: A, B, C without A becomes C, B. No places are recorded here,
  // unlike in KeyIndex, so nothing else needs correcting.
  auto found = std::find(v.rbegin(), v.rend(), o);
  if (found == v.rend()) return;
  *found = v.back();
  v.pop_back();
  if (v.empty()) t.erase(at);
}

template <typename F>
void Store::RelIndex::eachDistinct(const std::vector<std::string>& ids, F&& f) {
  // Short lists are checked against their own earlier part, at most 120 comparisons for 16 ids,
  // without allocating: for x, y, x the third entry is found at the first place and skipped.
  if (ids.size() <= 16) {
    for (auto it = ids.begin(); it != ids.end(); ++it)
      if (std::find(ids.begin(), it, *it) == it) f(*it);
    return;
  }
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids)
    if (seen.insert(id).second) f(id);
}

// With "org" holding c1, c2 the object goes under c1 alone in byCustomer but under both in byRel.
// An empty list enters nothing, and returning early also keeps front() valid.
void Store::RelIndex::add(Obj* o, std::string_view rel, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  if (rel == kCustomerRel) {
    auto c = byCustomer.find(o->Class);
    if (c == byCustomer.end()) c = byCustomer.emplace(o->Class, Targets{}).first;
    addTo(c->second, ids.front(), o);
  }
  auto r = byRel.find(rel);
  if (r == byRel.end()) r = byRel.emplace(std::string(rel), Targets{}).first;
  eachDistinct(ids, [&](const std::string& id) { addTo(r->second, id, o); });
}

// `ids` must be the list the object was entered with: its first id and its members choose the
// lists searched, so passing a newer list would leave the object behind under the old ids.
void Store::RelIndex::drop(const Obj* o, std::string_view rel,
                           const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  if (rel == kCustomerRel) {
    if (auto c = byCustomer.find(o->Class); c != byCustomer.end())
      dropFrom(c->second, ids.front(), o);
  }
  auto r = byRel.find(rel);
  if (r == byRel.end()) return;
  eachDistinct(ids, [&](const std::string& id) { dropFrom(r->second, id, o); });
}

void Store::RelIndex::add(Obj* o, const Rels& rels) {
  for (const auto& [name, ids] : rels) add(o, name.view(), ids);
}

void Store::RelIndex::drop(const Obj* o, const Rels& rels) {
  for (const auto& [name, ids] : rels) drop(o, name.view(), ids);
}

// Walks both sides in step by name, which relies on Rels iterating in the order of view(). From
// {a: 1, b: 2} to {b: 3, c: 4} it drops a, swaps b's ids and adds c.
void Store::RelIndex::change(Obj* o, const Rels& from, const Rels& to) {
  auto a = from.begin(), b = to.begin();
  while (a != from.end() || b != to.end()) {
    if (b == to.end() || (a != from.end() && a->first.view() < b->first.view())) {
      drop(o, a->first.view(), a->second);
      ++a;
    } else if (a == from.end() || b->first.view() < a->first.view()) {
      add(o, b->first.view(), b->second);
      ++b;
    } else {
      // The comparison includes the order of ids, as it must: c1, c2 turned into c2, c1 names the
      // same targets but another customer.
      if (a->second != b->second) {
        drop(o, a->first.view(), a->second);
        add(o, b->first.view(), b->second);
      }
      ++a;
      ++b;
    }
  }
}

// ---- the store's objects in every index ----

void Store::index(const std::string& id, Obj* o) {
  // Objects come in id order when a document is opened; the hint serves that case.
  auto& ofClass = byClass_[o->Class];
  ofClass.insert_or_assign(ofClass.end(), id, o);
  // IdIndex keeps an id of more than 20 bytes by address, so `id` must be the document map's own
  // key, not a temporary copy.
  byId_.insert(id, o);
  for (auto& ki : keyIndexes_)
    if (ki->cls == o->Class) ki->add(o);
  for (auto& ni : newestIndexes_)
    if (ni->cls == o->Class) ni->add(o);
  for (auto& gi : gramIndexes_) gi->add(o);
  rels_->add(o, o->Rel);
  if (o->Deleted) deleted_.add(id, o);
}

// `rels` comes separately because o.Rel may have changed since the object was entered. Call this
// while the document's key is still in place, since IdIndex reads the bytes of long ids to find
// their entry.
void Store::unindex(const std::string& id, Obj& o, const Rels& rels) {
  if (auto c = byClass_.find(o.Class); c != byClass_.end()) c->second.erase(id);
  byId_.erase(id);
  for (auto& ki : keyIndexes_)
    if (ki->cls == o.Class) ki->drop(&o);
  for (auto& ni : newestIndexes_)
    if (ni->cls == o.Class) ni->drop(&o);
  for (auto& gi : gramIndexes_) gi->drop(&o);
  rels_->drop(&o, rels);
  deleted_.drop(&o);
}

// ---- a transaction catching up with what it handed out ----

void Tx::refreshRelIndex(std::string_view rel) const {
  if (!j_) return;
  if (rel.empty()) {
    for (auto& [o, entered] : j_->relsEntered) {
      if (o->Rel == entered) continue;
      s_.rels_->change(o, entered, o->Rel);
      // The record has to follow the index; otherwise the next refresh would take the old ids out
      // again and enter the object a second time under the new ones.
      entered = o->Rel;
    }
    return;
  }
  // Before a lookup only the one relation matters: a transaction of many changes (a job
  // pass) may look up again and again.
  static const std::vector<std::string> kNone;
  for (auto& [o, entered] : j_->relsEntered) {
    auto was = entered.find(rel);
    auto is = o->Rel.find(rel);
    const std::vector<std::string>& from = was == entered.end() ? kNone : was->second;
    const std::vector<std::string>& to = is == o->Rel.end() ? kNone : is->second;
    if (from == to) continue;
    s_.rels_->drop(o, rel, from);
    s_.rels_->add(o, rel, to);
    // Updating the record comes last, since `from` may refer to the very list changed here. A
    // vanished relation is erased rather than left empty, so that the record can equal o->Rel
    // again in a full refresh.
    if (is == o->Rel.end())
      entered.erase(rel);
    else
      entered[rel] = to;
  }
}

void Tx::refreshDeleted() const {
  if (!j_) return;
  // Only an object handed out for changing, or put back by an undo, can have a flag the set
  // does not know: relsEntered holds each of them.
  for (auto& entry : j_->relsEntered) {
    Obj* o = entry.first;
    s_.deleted_.refresh(o, [&] { return s_.keyOf(o); });
  }
}

void Tx::unindexObj(const std::string& key, Obj& o) {
  s_.touchClass(o.Class);
  if (j_) {
    // An object handed out may carry relations the index has not seen, so those last entered are
    // used for taking it out. The record is then erased, so that a later refresh does not read an
    // object that has left.
    if (auto e = j_->relsEntered.find(&o); e != j_->relsEntered.end()) {
      s_.unindex(key, o, e->second);
      j_->relsEntered.erase(e);
      return;
    }
  }
  s_.unindex(key, o, o.Rel);
}

void Tx::indexObj(const std::string& key, Obj* o) {
  s_.index(key, o);
  s_.touchClass(o->Class);
}

void Tx::refreshTextIndexes(KeyIndex* only) const {
  if (!j_) return;
  for (Obj* o : j_->textSuspects) {
    if (only) {
      only->refresh(o);
      continue;
    }
    if (!s_.gramIndexes_.empty()) {
      // An index of texts holds every object of the document: one look tells a live address
      // from a stale one, and a live object's class picks the few indexes that hold it, instead
      // of a look into each of the many field indexes of every class.
      if (!s_.gramIndexes_.front()->holds(o)) continue;
      for (auto& ki : s_.keyIndexes_)
        if (ki->cls == o->Class) ki->refresh(o);
      for (auto& ni : s_.newestIndexes_)
        if (ni->cls == o->Class) ni->refresh(o);
      for (auto& gi : s_.gramIndexes_) gi->refresh(o);
      continue;
    }
    // Without an index of texts nothing tells whether the address is live, so o->Class must not be
    // read here. Each index is asked instead, and its refresh returns before touching an object it
    // does not hold.
    for (auto& ki : s_.keyIndexes_) ki->refresh(o);
    for (auto& ni : s_.newestIndexes_) ni->refresh(o);
    for (auto& gi : s_.gramIndexes_) gi->refresh(o);
  }
}

void Tx::refreshGrams(GramIndex& only) const {
  if (!j_) return;
  for (Obj* o : j_->textSuspects) only.refresh(o);
}

void Tx::refreshNewest(NewestIndex& only) const {
  if (!j_) return;
  for (Obj* o : j_->textSuspects) only.refresh(o);
}

// ---- making an index ----

KeyIndex* Store::keyIndexOf(std::string_view cls, std::string_view name, bool ofText) const {
  // `ofText` is part of the identity: an index over property x and a key index named x for the
  // same class can exist side by side.
  for (const auto& ki : keyIndexes_)
    if (ki->cls == cls && ki->name == name && ki->ofText == ofText) return ki.get();
  return nullptr;
}

bool Store::indexesClass(std::string_view cls) const {
  if (!gramIndexes_.empty()) return true;  // they hold every class
  const auto ofClass = [&](const auto& ki) { return ki->cls == cls; };
  return std::any_of(keyIndexes_.begin(), keyIndexes_.end(), ofClass) ||
         std::any_of(newestIndexes_.begin(), newestIndexes_.end(), ofClass);
}

NewestIndex* Store::newestIndexOf(std::string_view cls, std::string_view name) const {
  for (const auto& ni : newestIndexes_)
    if (ni->cls == cls && ni->name == name) return ni.get();
  return nullptr;
}

GramIndex* Store::gramIndexOf(std::string_view name) const {
  for (const auto& gi : gramIndexes_)
    if (gi->name() == name) return gi.get();
  return nullptr;
}

void Store::indexGrams(std::string_view name, GramTexts texts) {
  std::unique_lock lock(mu_);
  if (gramIndexOf(name)) return;
  auto gi = std::make_unique<GramIndex>(std::string(name), std::move(texts));
  for (auto& [id, o] : D_.Objects) gi->add(&o);
  gramIndexes_.push_back(std::move(gi));
}

void Store::indexNewest(std::string_view cls, std::string_view name, IndexKeys keys) {
  std::unique_lock lock(mu_);
  if (newestIndexOf(cls, name)) return;
  auto ni = std::make_unique<NewestIndex>();
  ni->cls = cls;
  ni->name = name;
  ni->keysOf = std::move(keys);
  if (auto c = byClass_.find(cls); c != byClass_.end()) {
    // Oldest first, so that each object joins its lists at their end.
    std::vector<NewestIndex::Entry> all;
    all.reserve(c->second.size());
    for (const auto& [id, o] : c->second) all.push_back({o->Created, o});
    std::sort(all.begin(), all.end(), NewestIndex::Older{});
    for (const NewestIndex::Entry& e : all) ni->add(e.o);
  }
  newestIndexes_.push_back(std::move(ni));
}

void Store::addKeyIndex(std::string_view cls, std::string_view name, bool ofText, IndexKeys keys,
                        bool ordered) {
  std::unique_lock lock(mu_);
  if (keyIndexOf(cls, name, ofText)) return;
  auto ki = std::make_unique<KeyIndex>();
  ki->cls = cls;
  ki->name = name;
  ki->ofText = ofText;
  ki->ordered = ordered;
  ki->keysOf = std::move(keys);
  if (auto c = byClass_.find(cls); c != byClass_.end()) {
    // Deleted objects are entered as well; KeyIndex::live and descending pass over them.
    for (const auto& [id, o] : c->second) ki->add(o);
  }
  keyIndexes_.push_back(std::move(ki));
}

void Store::indexText(std::string_view cls, std::string_view prop) {
  addKeyIndex(
      cls, prop, true, [prop = std::string(prop)](const Obj& o, std::vector<std::string>& keys) {
        // Each object yields exactly one key: its text, or the empty string when the property is
        // missing or is no string, so such objects are held too.
        auto it = o.P.find(prop);
        keys.push_back(it != o.P.end() && it->second.is_string() ? it->second.get<std::string>()
                                                                 : std::string());
      });
}

void Store::indexKeys(std::string_view cls, std::string_view name, IndexKeys keys, bool ordered) {
  addKeyIndex(cls, name, false, std::move(keys), ordered);
}

}  // namespace pelkar
