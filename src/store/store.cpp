// The transaction API (Tx, store/store.h) over the document and its indexes, and the store
// object itself: its clock, its settings published for readers without the lock, and the marks
// of its classes. The undo journal, the indexes, the save and the opening have files of their
// own (store/journal.cpp, indexes.cpp, save.cpp, open.cpp).
#include "store/store.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "store/ids.h"
#include "store/indexes.h"
#include "store/journal.h"

namespace pelkar {
namespace {

// Rises whenever any store publishes its settings or goes away (Store::settings).
std::atomic<uint64_t> gSettingsEpoch{1};
// The last Tx::StoreSerial given.
std::atomic<uint64_t> gLastStoreSerial{0};

}  // namespace

Tx::Tx(Store& s) : s_(s) {}

Tx::~Tx() {
  // A Write's Tx ends under the store's lock, committed or not.
  refreshTextIndexes();
  refreshRelIndex();
  refreshDeleted();
  // A committed journal only holds what is no longer needed (the removed objects, prior
  // states): it is freed after the lock.
  if (spent_ && j_) *spent_ = std::shared_ptr<Journal>(std::move(j_));
}

void Tx::holdClass(const std::string& cls) {
  if (!j_->heldClasses.contains(cls)) j_->heldClasses.emplace(cls);
}

std::optional<uint64_t> Tx::ClassMark(std::string_view cls) const {
  if (j_ && j_->heldClasses.contains(cls)) return std::nullopt;
  auto it = s_.classMarks_.find(cls);
  return it == s_.classMarks_.end() ? 0 : it->second;
}

uint64_t Tx::StoreSerial() const {
  return s_.serial_;
}

void Tx::commit() {
  if (!j_) return;
  if (j_->settingsChanged) s_.publishSettings();
  // What was handed out for changing may have changed after its Mut, up to now.
  for (const std::string& cls : j_->heldClasses) s_.touchClass(cls);
}

// ---- reading ----

const Data& Tx::D() const {
  return s_.D_;
}

const Obj* Tx::Get(std::string_view id) const {
  if (id.empty()) return nullptr;
  return s_.byId_.find(id);
}

std::vector<const Obj*> Tx::Live(std::string_view cls) const {
  return LiveWhere(cls, {});
}

std::vector<const Obj*> Tx::LiveWhere(std::string_view cls,
                                      const std::function<bool(const Obj&)>& keep) const {
  std::vector<const Obj*> out;
  auto c = s_.byClass_.find(cls);
  if (c == s_.byClass_.end()) return out;
  // Sorted by a copy of the times beside the pointers: comparing through the pointers costs
  // a cache miss per comparison at a hundred thousand objects. Ties (the same instant) are
  // broken by id afterwards.
  struct Entry {
    Time created;
    const Obj* o;
  };
  std::vector<Entry> entries;
  entries.reserve(c->second.size());
  for (const auto& [id, o] : c->second)
    if (!o->Deleted && (!keep || keep(*o))) entries.push_back({o->Created, o});
  auto before = [](const Entry& a, const Entry& b) {
    if (a.created != b.created) return a.created < b.created;
    return a.o->ID < b.o->ID;
  };
  std::sort(entries.begin(), entries.end(), before);
  out.reserve(entries.size());
  for (const Entry& e : entries) out.push_back(e.o);
  return out;
}

void Tx::EachLive(std::string_view cls, const std::function<void(const Obj&)>& fn) const {
  auto c = s_.byClass_.find(cls);
  if (c == s_.byClass_.end()) return;
  for (const auto& [id, o] : c->second)
    if (!o->Deleted) fn(*o);
}

std::vector<const Obj*> Tx::All() const {
  std::vector<const Obj*> out;
  out.reserve(s_.D_.Objects.size());
  for (const auto& [id, o] : s_.D_.Objects) out.push_back(&o);
  return out;
}

void Tx::EachAfter(std::string_view after, const std::function<bool(const Obj&)>& each) const {
  const auto& objects = s_.D_.Objects;
  for (auto it = objects.upper_bound(after); it != objects.end(); ++it)
    if (!each(it->second)) return;
}

std::string_view Tx::KeyOf(const Obj& o) const {
  return s_.keyOf(&o);
}

void Tx::EachOfClassAfter(std::string_view cls, std::string_view after,
                          const std::function<bool(const Obj&)>& each) const {
  auto c = s_.byClass_.find(cls);
  if (c == s_.byClass_.end()) return;
  for (auto it = c->second.upper_bound(after); it != c->second.end(); ++it)
    if (!each(*it->second)) return;
}

void Tx::EachDeletedAfter(std::string_view after, const std::function<bool(const Obj&)>& each,
                          const std::function<bool(std::string_view cls)>& ofClass) const {
  refreshDeleted();
  s_.deleted_.eachAfter(after, ofClass, each);
}

const Obj* Tx::Find(std::string_view cls, std::string_view key, std::string_view value) const {
  auto c = s_.byClass_.find(cls);
  if (c == s_.byClass_.end()) return nullptr;
  static const std::string kEmpty;
  for (const auto& [id, o] : c->second) {
    if (o->Deleted) continue;
    auto p = o->P.find(key);
    const std::string& text =
        p != o->P.end() && p->second.is_string() ? p->second.get_ref<const std::string&>() : kEmpty;
    if (equalFold(text, value)) return o;
  }
  return nullptr;
}

std::vector<const Obj*> Tx::WithText(std::string_view cls, std::string_view prop,
                                     std::string_view value) const {
  KeyIndex* ki = s_.keyIndexOf(cls, prop, true);
  if (!ki) {
    return LiveWhere(cls, [&](const Obj& o) {
      auto it = o.P.find(prop);
      return (it != o.P.end() && it->second.is_string()
                  ? std::string_view(it->second.get_ref<const std::string&>())
                  : std::string_view()) == value;
    });
  }
  refreshTextIndexes(ki);
  return ki->live(value);
}

std::vector<const Obj*> Tx::WithKey(std::string_view cls, std::string_view name,
                                    std::string_view key) const {
  KeyIndex* ki = s_.keyIndexOf(cls, name, false);
  if (!ki) throw Error(fmt::format("Kein Index {} für {}", name, cls));
  refreshTextIndexes(ki);
  return ki->live(key);
}

void Tx::KeysDescending(std::string_view cls, std::string_view name, std::string_view prefix,
                        const std::function<bool(std::string_view key)>& each) const {
  KeyIndex* ki = s_.keyIndexOf(cls, name, false);
  if (!ki || !ki->ordered) throw Error(fmt::format("Kein geordneter Index {} für {}", name, cls));
  refreshTextIndexes(ki);
  ki->descending(prefix, each);
}

std::optional<size_t> Tx::CountNewest(std::string_view cls, std::string_view name,
                                      std::string_view key) const {
  NewestIndex* ni = s_.newestIndexOf(cls, name);
  if (!ni) return std::nullopt;
  refreshNewest(*ni);
  const auto* list = ni->find(key);
  return list ? list->size() : 0;
}

bool Tx::KeysOfNewest(std::string_view cls, std::string_view name,
                      const std::function<void(std::string_view key, size_t count)>& each) const {
  NewestIndex* ni = s_.newestIndexOf(cls, name);
  if (!ni) return false;
  refreshNewest(*ni);
  for (const auto& [key, list] : ni->byKey) each(key, list.size());
  return true;
}

namespace {

// How far ahead a walk of an index asks for the objects it hands out next: the object itself,
// then, each step nearer once what it leads from has likely come in, its properties and
// relations, the strings of its text values and their bytes, which a query's criteria read.
constexpr size_t kPrefetchObjects = 16;

void prefetchLines(const void* from, size_t bytes) {
  const char* at = static_cast<const char*>(from);
  for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(at + off);
}

void prefetchObject(const Obj* o) {
  prefetchLines(o, sizeof(Obj));
}

void prefetchParts(const Obj* o) {
  prefetchLines(o->P.empty() ? nullptr : &*o->P.begin(), o->P.size() * sizeof(*o->P.begin()));
  prefetchLines(o->Rel.empty() ? nullptr : &*o->Rel.begin(),
                o->Rel.size() * sizeof(*o->Rel.begin()));
}

void prefetchTexts(const Obj* o) {
  for (const auto& [k, v] : o->P)
    if (v.is_string()) __builtin_prefetch(v.get_ptr<const std::string*>());
}

void prefetchTextBytes(const Obj* o) {
  for (const auto& [k, v] : o->P)
    if (v.is_string()) __builtin_prefetch(v.get_ref<const std::string&>().data());
}

}  // namespace

void Tx::EachNewest(std::string_view name, const std::vector<NewestKey>& keys,
                    const std::function<bool(const Obj&)>& each, const NewestPlace* after) const {
  // One cursor per list, walking from its newest end; the cursors are merged through a heap
  // whose top is the newest entry of all.
  using Cursor = NewestIndex::List::Cursor;
  std::vector<Cursor> cursors;
  for (const NewestKey& k : keys) {
    NewestIndex* ni = s_.newestIndexOf(k.cls, name);
    if (!ni) throw Error(fmt::format("Kein Index {} für {}", name, k.cls));
    refreshNewest(*ni);
    const NewestIndex::List* list = ni->find(k.key);
    if (!list) continue;
    if (!after) {
      cursors.push_back(list->greatest());
      continue;
    }
    // The list runs oldest first: what comes after the place in the answer lies below it.
    Cursor c = list->under(*after, [](const NewestIndex::Entry& e, const NewestPlace& at) {
      if (e.created != at.created) return e.created < at.created;
      return std::string_view(e.o->ID) > at.id;
    });
    if (!c.done()) cursors.push_back(c);
  }
  const auto older = [](const Cursor& a, const Cursor& b) { return NewestIndex::Older{}(*a, *b); };
  std::make_heap(cursors.begin(), cursors.end(), older);
  const Obj* last = nullptr;
  while (!cursors.empty()) {
    std::pop_heap(cursors.begin(), cursors.end(), older);
    Cursor& c = cursors.back();
    const Obj* o = c->o;
    // The caller reads the objects after this one; those of a large index are mostly out of
    // the caches, and asked for early they come in side by side rather than one after another.
    if (const NewestIndex::Entry* e = c.ahead(kPrefetchObjects)) prefetchObject(e->o);
    if (const NewestIndex::Entry* e = c.ahead(kPrefetchObjects / 2)) prefetchParts(e->o);
    if (const NewestIndex::Entry* e = c.ahead(kPrefetchObjects / 4)) prefetchTexts(e->o);
    if (const NewestIndex::Entry* e = c.ahead(kPrefetchObjects / 8)) prefetchTextBytes(e->o);
    c.next();
    if (c.done()) {
      cursors.pop_back();
    } else {
      std::push_heap(cursors.begin(), cursors.end(), older);
    }
    // An object under several of the keys comes from each list in turn, one after another.
    if (o == last || o->Deleted) continue;
    last = o;
    if (!each(*o)) return;
  }
}

void Tx::EachContaining(std::string_view name, std::string_view needle,
                        const GramIndex::Each& each) const {
  GramIndex* gi = s_.gramIndexOf(name);
  if (!gi) throw Error(fmt::format("Kein Textindex {}", name));
  refreshGrams(*gi);
  gi->eachContaining(needle, each);
}

std::optional<size_t> Tx::CostContaining(std::string_view name, std::string_view needle) const {
  GramIndex* gi = s_.gramIndexOf(name);
  if (!gi) return std::nullopt;
  refreshGrams(*gi);
  return gi->cost(needle);
}

namespace {

// Into Live order (Created ascending, then id), by a copy of the times beside the pointers as
// LiveWhere sorts.
void sortLive(std::vector<const Obj*>& objs) {
  struct Entry {
    Time created;
    const Obj* o;
  };
  std::vector<Entry> entries;
  entries.reserve(objs.size());
  for (const Obj* o : objs) entries.push_back({o->Created, o});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.created != b.created) return a.created < b.created;
    return a.o->ID < b.o->ID;
  });
  for (size_t i = 0; i < entries.size(); ++i) objs[i] = entries[i].o;
}

}  // namespace

std::vector<const Obj*> Tx::Referrers(std::string_view cls, std::string_view rel,
                                      std::string_view id) const {
  refreshRelIndex(rel);
  std::vector<const Obj*> out;
  if (const std::vector<Obj*>* found = s_.rels_->find(rel, id)) {
    for (const Obj* o : *found)
      if (!o->Deleted && o->Class == cls) out.push_back(o);
  }
  sortLive(out);
  return out;
}

std::vector<const Obj*> Tx::OfCustomer(std::string_view cls, std::string_view org) const {
  std::vector<const Obj*> out;
  if (org.empty()) return out;
  refreshRelIndex(Store::RelIndex::kCustomerRel);
  if (const std::vector<Obj*>* found = s_.rels_->ofCustomer(cls, org)) {
    out.reserve(found->size());
    for (const Obj* o : *found)
      if (!o->Deleted) out.push_back(o);
  }
  sortLive(out);
  return out;
}

void Tx::EachOfCustomer(std::string_view cls, std::string_view org,
                        const std::function<void(const Obj&)>& fn) const {
  if (org.empty()) return;
  refreshRelIndex(Store::RelIndex::kCustomerRel);
  if (const std::vector<Obj*>* found = s_.rels_->ofCustomer(cls, org)) {
    for (const Obj* o : *found)
      if (!o->Deleted) fn(*o);
  }
}

std::vector<const Obj*> Tx::AllReferrers(std::string_view rel, std::string_view id) const {
  refreshRelIndex(rel);
  std::vector<const Obj*> out;
  if (const std::vector<Obj*>* found = s_.rels_->find(rel, id))
    out.assign(found->begin(), found->end());
  std::sort(out.begin(), out.end(), [](const Obj* a, const Obj* b) { return a->ID < b->ID; });
  return out;
}

size_t Tx::AllReferrersCount(std::string_view rel, std::string_view id) const {
  refreshRelIndex(rel);
  const std::vector<Obj*>* found = s_.rels_->find(rel, id);
  return found ? found->size() : 0;
}

std::string settingStr(const TextMap<Json>& settings, std::string_view key, std::string_view def) {
  auto it = settings.find(key);
  if (it != settings.end() && it->second.is_string()) {
    const auto& s = it->second.get_ref<const std::string&>();
    if (!s.empty()) return s;
  }
  return std::string(def);
}

std::string Tx::SettingStr(std::string_view key, std::string_view def) const {
  return settingStr(s_.D_.Settings, key, def);
}

int64_t Tx::SettingInt(std::string_view key, int64_t def) const {
  auto it = s_.D_.Settings.find(key);
  int64_t v = 0;
  if (it != s_.D_.Settings.end() && jsonToInt(it->second, v)) return v;
  return def;
}

Time Tx::now() const {
  if (!now_) now_ = s_.clock_().utc();
  return *now_;
}

const UserData& Tx::context() const {
  return s_.context_;
}

// ---- changing ----

Obj* Tx::Mut(const Obj* o) {
  if (!o) return nullptr;
  Obj* target = nullptr;
  std::string_view key = o->ID;
  if (Obj* indexed = s_.byId_.find(o->ID); indexed == o) {
    target = indexed;
  } else {
    // Rare: a record whose map key differs from its ID, or a pointer from elsewhere.
    auto at = std::find_if(s_.D_.Objects.begin(), s_.D_.Objects.end(),
                           [o](const auto& kv) { return &kv.second == o; });
    if (at == s_.D_.Objects.end()) throw Error("Objekt gehört nicht zur Datenbank");
    target = &at->second;
    key = at->first;
  }
  s_.keepObject(key, target);
  Journal& j = journal();
  // Not only on the first Mut: a savepoint's undo of a removal may have taken it out.
  j.relsEntered.try_emplace(target, target->Rel);
  if (j.seen.insert(target).second) {
    j.entries.emplace_back(Journal::ObjState{target, *target});
    holdClass(target->Class);
    if (s_.indexesClass(target->Class)) j.textSuspects.push_back(target);
  }
  return target;
}

Obj* Tx::Mut(std::string_view id) {
  return Mut(Get(id));
}

Obj* Tx::Add(Obj o) {
  if (o.ID.empty()) o.ID = newID();
  const Time t = now();
  if (o.Created.isZero()) o.Created = t;
  o.Modified = t;
  Journal& j = journal();
  Data& d = s_.D_;
  j.roomForOne();  // so that a displaced object cannot be lost on the way into the journal
  Journal::ObjAdded rec{o.ID, std::nullopt};
  auto old = d.Objects.find(o.ID);
  s_.keepObject(o.ID, old == d.Objects.end() ? nullptr : &old->second);
  if (old != d.Objects.end()) {
    unindexObj(old->first, old->second);
    rec.replaced = d.Objects.extract(old);
  }
  // Record first, so that a failure below still finds its way back.
  j.entries.emplace_back(std::move(rec));
  std::string id = o.ID;
  auto res = d.Objects.emplace(std::move(id), std::move(o));
  Obj* stored = &res.first->second;
  indexObj(res.first->first, stored);
  j.relsEntered.insert_or_assign(stored, stored->Rel);
  j.seen.insert(stored);
  holdClass(stored->Class);
  if (s_.indexesClass(stored->Class)) j.textSuspects.push_back(stored);
  return stored;
}

void Tx::Remove(std::string_view id) {
  Data& d = s_.D_;
  auto it = d.Objects.find(id);
  if (it == d.Objects.end()) return;
  Journal& j = journal();
  s_.keepObject(it->first, &it->second);
  j.roomForOne();  // so that the node cannot be lost on the way into the journal
  unindexObj(it->first, it->second);
  j.entries.emplace_back(Journal::ObjRemoved{d.Objects.extract(it)});
}

int64_t Tx::NextNum() {
  Journal& j = journal();
  Data& d = s_.D_;
  // A wrapped counter would hand out numbers that exist already.
  if (d.Seq == std::numeric_limits<int64_t>::max()) {
    throw Error("Nummernkreis erschöpft: keine weitere Nummer frei");
  }
  if (!j.seenSeq) {
    j.entries.emplace_back(Journal::SeqState{d.Seq});
    j.seenSeq = true;
  }
  if (d.Seq < 1) d.Seq = 1;
  return ++d.Seq;
}

void Tx::RaiseSeq(int64_t n) {
  Journal& j = journal();
  Data& d = s_.D_;
  if (n <= d.Seq) return;
  if (!j.seenSeq) {
    j.entries.emplace_back(Journal::SeqState{d.Seq});
    j.seenSeq = true;
  }
  d.Seq = n;
}

MapEdit<std::string> Tx::Secrets() {
  return MapEdit<std::string>(*this, s_.D_.Secrets);
}
MapEdit<Json> Tx::Sessions() {
  return MapEdit<Json>(*this, s_.D_.Sessions);
}
MapEdit<PerfList> Tx::Perf() {
  return MapEdit<PerfList>(*this, s_.D_.Perf);
}
namespace {

// The sample list under `id`, when it is one.
PerfList* perfList(TextMap<PerfList>& perf, std::string_view id) {
  auto it = perf.find(id);
  return it != perf.end() && it->second.isList() ? &it->second : nullptr;
}

}  // namespace

// Each step allocates its journal entry before it changes the list, so a failure leaves the
// list as it was.
void Tx::PerfAppend(std::string_view id, PerfSample sample) {
  PerfList* list = perfList(s_.D_.Perf, id);
  if (!list) {
    // A missing or broken entry is journaled whole: the undo then removes or restores it.
    PerfList& v = Perf()[id];
    v = PerfList();
    v.append(std::move(sample));
    return;
  }
  s_.keepPerf(id, list);
  Journal& j = journal();
  Journal::PerfStep step{Journal::PerfStep::kAppended, std::string(id), {}};
  j.roomForOne();
  list->append(std::move(sample));
  j.entries.emplace_back(std::move(step));
}

void Tx::PerfReplaceLast(std::string_view id, PerfSample sample) {
  PerfList* list = perfList(s_.D_.Perf, id);
  if (!list || list->empty()) {
    PerfAppend(id, std::move(sample));
    return;
  }
  s_.keepPerf(id, list);
  Journal& j = journal();
  Journal::PerfStep step{Journal::PerfStep::kReplaced, std::string(id), {}};
  step.prior.reserve(1);
  j.roomForOne();
  step.prior.push_back(std::exchange(list->samples().back(), std::move(sample)));
  j.entries.emplace_back(std::move(step));
}

void Tx::PerfDropOldest(std::string_view id, size_t n) {
  PerfList* list = perfList(s_.D_.Perf, id);
  if (!list || n == 0) return;
  n = std::min(n, list->size());
  s_.keepPerf(id, list);
  Journal& j = journal();
  Journal::PerfStep step{Journal::PerfStep::kDropped, std::string(id), {}};
  step.prior.reserve(n);
  j.roomForOne();
  std::vector<PerfSample>& samples = list->samples();
  const auto cut = samples.begin() + std::ptrdiff_t(n);
  for (auto it = samples.begin(); it != cut; ++it) step.prior.push_back(std::move(*it));
  samples.erase(samples.begin(), cut);
  j.entries.emplace_back(std::move(step));
}

MapEdit<Json> Tx::States() {
  return MapEdit<Json>(*this, s_.D_.States);
}
MapEdit<Json> Tx::Settings() {
  return MapEdit<Json>(*this, s_.D_.Settings);
}
Json& Tx::Lists() {
  return wholeValue(s_.D_.Lists);
}
Json& Tx::Nav() {
  return wholeValue(s_.D_.Nav);
}
OutboxList& Tx::Outbox() {
  Journal& j = journal();
  s_.keepOutbox();
  if (!j.seenOutbox) {
    j.entries.emplace_back(Journal::OutboxState{s_.D_.Outbox});
    j.seenOutbox = true;
  }
  return s_.D_.Outbox;
}

// As the perf's steps, each allocates its journal entry before it changes the list.
void Tx::OutboxAppend(OutboxRecord r) {
  if (!s_.D_.Outbox.isList()) Outbox().records();
  s_.keepOutbox();
  Journal& j = journal();
  // A run of appends (an event mailing many subscribers) is one entry.
  Journal::OutboxStep* run =
      j.entries.size() > j.floor ? std::get_if<Journal::OutboxStep>(&j.entries.back()) : nullptr;
  if (run && run->kind != Journal::OutboxStep::kAppended) run = nullptr;
  if (!run) j.roomForOne();
  s_.D_.Outbox.records().push_back(std::move(r));
  if (run) {
    ++run->appended;
  } else {
    j.entries.emplace_back(Journal::OutboxStep{Journal::OutboxStep::kAppended, {}});
  }
  j.seenOutbox = false;
}

size_t Tx::OutboxDrop(size_t n, const std::function<bool(const OutboxRecord&)>& drop) {
  if (n == 0 || s_.D_.Outbox.empty()) return 0;
  std::vector<OutboxRecord>& list = s_.D_.Outbox.records();
  std::vector<size_t> at;
  for (size_t i = 0; i < list.size() && at.size() < n; ++i) {
    if (drop(list[i])) at.push_back(i);
  }
  if (at.empty()) return 0;
  s_.keepOutbox();
  Journal& j = journal();
  Journal::OutboxStep step{Journal::OutboxStep::kDropped, {}};
  step.prior.reserve(at.size());
  j.roomForOne();
  // Moves only from here on, which do not throw.
  size_t kept = at.front(), next = 0;
  for (size_t i = at.front(); i < list.size(); ++i) {
    if (next < at.size() && at[next] == i) {
      step.prior.emplace_back(i, std::move(list[i]));
      ++next;
    } else {
      list[kept++] = std::move(list[i]);
    }
  }
  list.erase(list.begin() + std::ptrdiff_t(kept), list.end());
  j.entries.emplace_back(std::move(step));
  j.seenOutbox = false;
  return at.size();
}

OutboxRecord& Tx::OutboxMut(size_t i) {
  if (i >= s_.D_.Outbox.size()) throw std::out_of_range("Tx::OutboxMut");
  std::vector<OutboxRecord>& list = s_.D_.Outbox.records();
  s_.keepOutbox();
  Journal& j = journal();
  Journal::OutboxStep step{Journal::OutboxStep::kChanged, {}};
  step.prior.emplace_back(i, list[i]);
  j.roomForOne();
  j.entries.emplace_back(std::move(step));
  j.seenOutbox = false;
  return list[i];
}

// ---- the store ----

Store::Store(const DataDir& dir, std::string key)
    : dataDir_(dir),
      key_(std::move(key)),
      fs_(dataDir_.fs()),
      clock_(Time::now),
      rels_(std::make_unique<RelIndex>()),
      serial_(gLastStoreSerial.fetch_add(1, std::memory_order_relaxed) + 1) {}

Store::~Store() {
  // A store built later at the same address must not find this one's settings in a
  // thread's copy (settings()).
  gSettingsEpoch.fetch_add(1, std::memory_order_release);
}

void Store::setClock(Clock clock) {
  clock_ = clock ? std::move(clock) : Clock(Time::now);
}

void Store::touchClass(std::string_view cls) {
  auto it = classMarks_.find(cls);
  if (it == classMarks_.end()) it = classMarks_.emplace(std::string(cls), 0).first;
  it->second = ++lastMark_;
}

std::string_view Store::keyOf(const Obj* o) const {
  if (auto it = D_.Objects.find(o->ID); it != D_.Objects.end() && &it->second == o)
    return it->first;
  // Rare: a record whose map key differs from its ID.
  for (const auto& [key, obj] : D_.Objects)
    if (&obj == o) return key;
  return {};
}

void Store::publishSettings() {
  settings_.store(std::make_shared<const TextMap<Json>>(D_.Settings));
  gSettingsEpoch.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const TextMap<Json>> Store::settings() const {
  // Every request asks, and a load of the atomic pointer takes a lock word that all threads
  // share: each thread keeps the copy it loaded last while no store published another. The
  // number rises after a publication, so a copy loaded after a look at it is never older.
  struct Copy {
    const Store* store = nullptr;
    uint64_t epoch = 0;
    std::shared_ptr<const TextMap<Json>> settings;
  };
  thread_local Copy copy;
  const uint64_t epoch = gSettingsEpoch.load(std::memory_order_acquire);
  if (copy.store != this || copy.epoch != epoch || !copy.settings) {
    copy.settings = settings_.load();
    copy.store = this;
    copy.epoch = epoch;
  }
  return copy.settings;
}

Time Store::now() const {
  return clock_().utc();
}

}  // namespace pelkar
