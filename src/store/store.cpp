#include "store/store.h"

#include <libdeflate.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "base/compress.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "store/crypt.h"
#include "store/ids.h"

namespace pelkar {
namespace {

constexpr size_t kSliceSize = size_t(4) << 20;

using ObjNode = TextMap<Obj>::node_type;

// The text of a gzip stream, one member at a time into the caller's buffer, so that a
// database is parsed while it is unpacked and its text never exists whole (a quarter of a
// gigabyte at 100,000 objects). Stores write members of a few MiB; a stream of one large
// member still reads, with a buffer as large as the member.
class GzipMembers {
 public:
  explicit GzipMembers(std::string_view in) : in_(in), d_(libdeflate_alloc_decompressor()) {
    if (!d_) throw Error("gzip: kein Speicher für den Dekompressor");
  }
  ~GzipMembers() { libdeflate_free_decompressor(d_); }
  GzipMembers(const GzipMembers&) = delete;
  GzipMembers& operator=(const GzipMembers&) = delete;

  bool next(std::string& buf) {
    if (in_.empty()) return false;
    size_t cap = cap_;
    for (;;) {
      size_t old = buf.size();
      buf.resize(old + cap);
      size_t used = 0, got = 0;
      libdeflate_result r = libdeflate_gzip_decompress_ex(d_, in_.data(), in_.size(),
                                                          buf.data() + old, cap, &used, &got);
      if (r == LIBDEFLATE_SUCCESS) {
        buf.resize(old + got);
        in_.remove_prefix(used);
        return true;
      }
      buf.resize(old);
      if (r != LIBDEFLATE_INSUFFICIENT_SPACE) throw Error("gzip: Daten beschädigt");
      if (cap >= kMaxMember) throw Error("gzip: entpackte Daten zu groß");
      // The stream's last four bytes give the size of a single member exactly.
      size_t trailer = 0;
      if (in_.size() >= 4) {
        const auto* t = reinterpret_cast<const unsigned char*>(in_.data() + in_.size() - 4);
        trailer = size_t(t[0]) | size_t(t[1]) << 8 | size_t(t[2]) << 16 | size_t(t[3]) << 24;
      }
      cap = std::min(std::max(cap * 2, trailer), kMaxMember);
      cap_ = cap;
    }
  }

 private:
  static constexpr size_t kMaxMember = size_t(1) << 34;
  std::string_view in_;
  libdeflate_decompressor* d_;
  size_t cap_ = size_t(8) << 20;
};

}  // namespace

// ---- the undo journal ----

struct Tx::Journal {
  struct ObjState {  // an object's fields before Mut
    Obj* target;
    Obj prior;
  };
  struct ObjAdded {  // an Add; `replaced` holds the object it displaced, if any
    std::string id;
    std::optional<ObjNode> replaced;
  };
  struct ObjRemoved {  // the removed object itself, so that it returns at its old address
    ObjNode node;
  };
  struct SeqState {
    int64_t prior;
  };
  template <typename V>
  struct KeyState {  // one key of a map section; nullopt when the key was absent
    TextMap<V>* map;
    std::string key;
    std::optional<V> prior;
  };
  struct ValueState {  // a list section as a whole
    Json* target;
    Json prior;
  };
  struct PerfStep {  // one step of a sample list (Tx::PerfAppend and its siblings)
    enum Kind { kAppended, kReplaced, kDropped } kind;
    std::string id;
    std::vector<Json> prior;  // the replaced sample, or the dropped ones, oldest first
  };
  using Entry = std::variant<ObjState, ObjAdded, ObjRemoved, SeqState, KeyState<std::string>,
                             KeyState<Json>, ValueState, PerfStep>;

  std::vector<Entry> entries;
  // Makes sure the next entry needs no allocation (growing geometrically, as push_back).
  void roomForOne() {
    if (entries.size() == entries.capacity())
      entries.reserve(std::max<size_t>(16, 2 * entries.size()));
  }
  // What already has its prior state recorded in this transaction.
  std::unordered_set<const void*> seen;
  std::unordered_set<std::string> seenKeys;  // map address + key
  bool seenSeq = false;
  // Objects of text-indexed classes handed out for changing; their values are re-read
  // before each indexed lookup and when the transaction ends. An address may be stale (its
  // Add undone): only addresses the index still holds are read.
  std::vector<Obj*> textSuspects;
};

// One text property of one class: the objects under each value, and each object's value as
// last read. Node-based maps keep object addresses stable, and an undo puts a removed
// object back at its old address, so the pointers stay right.
struct Store::TextIndex {
  std::string cls, prop;
  std::unordered_map<std::string, std::vector<Obj*>> byValue;
  std::unordered_map<const Obj*, std::string> valueOf;

  std::string textOf(const Obj& o) const {
    auto it = o.P.find(prop);
    return it != o.P.end() && it->second.is_string() ? it->second.get<std::string>()
                                                     : std::string();
  }
  void add(Obj* o) {
    std::string v = textOf(*o);
    byValue[v].push_back(o);
    valueOf.insert_or_assign(o, std::move(v));
  }
  void drop(const Obj* o) {
    auto it = valueOf.find(o);
    if (it == valueOf.end()) return;
    if (auto b = byValue.find(it->second); b != byValue.end()) {
      std::erase(b->second, o);
      if (b->second.empty()) byValue.erase(b);
    }
    valueOf.erase(it);
  }
  void refresh(Obj* o) {
    auto it = valueOf.find(o);
    if (it == valueOf.end() || textOf(*o) == it->second) return;
    drop(o);
    add(o);
  }
};

Tx::Tx(Store& s) : s_(s) {}

Tx::~Tx() {
  // A Write's Tx ends under the store's lock, committed or not.
  refreshTextIndexes();
}

void Tx::refreshTextIndexes() const {
  if (!j_) return;
  for (Obj* o : j_->textSuspects) {
    for (auto& ti : s_.textIndexes_) ti->refresh(o);
  }
}

Tx::Journal& Tx::journal() {
  if (!j_) j_ = std::make_unique<Journal>();
  return *j_;
}

namespace {

std::string keyTag(const void* map, std::string_view key) {
  std::string tag(reinterpret_cast<const char*>(&map), sizeof map);
  tag += key;
  return tag;
}

}  // namespace

void Tx::noteKey(TextMap<std::string>& map, std::string_view key) {
  Journal& j = journal();
  if (!j.seenKeys.insert(keyTag(&map, key)).second) return;
  auto it = map.find(key);
  j.entries.emplace_back(Journal::KeyState<std::string>{
      &map, std::string(key),
      it == map.end() ? std::nullopt : std::optional<std::string>(it->second)});
}

void Tx::noteKey(TextMap<Json>& map, std::string_view key) {
  Journal& j = journal();
  if (!j.seenKeys.insert(keyTag(&map, key)).second) return;
  auto it = map.find(key);
  j.entries.emplace_back(Journal::KeyState<Json>{
      &map, std::string(key), it == map.end() ? std::nullopt : std::optional<Json>(it->second)});
}

Json& Tx::wholeValue(Json& v) {
  Journal& j = journal();
  if (j.seen.insert(&v).second) j.entries.emplace_back(Journal::ValueState{&v, v});
  return v;
}

void Tx::rollback() noexcept {
  if (!j_) return;
  rollbackTo(0);
  refreshTextIndexes();
  j_.reset();
}

void Tx::rollbackTo(size_t mark) noexcept {
  Data& d = s_.D_;
  auto& entries = j_->entries;
  for (auto it = entries.rbegin(); it != entries.rend() - std::ptrdiff_t(mark); ++it) {
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, Journal::ObjState>) {
            *e.target = std::move(e.prior);
          } else if constexpr (std::is_same_v<E, Journal::ObjAdded>) {
            if (auto cur = d.Objects.find(e.id); cur != d.Objects.end()) {
              s_.unindex(cur->first, cur->second);
              d.Objects.erase(cur);
            }
            if (e.replaced) {
              auto res = d.Objects.insert(std::move(*e.replaced));
              s_.index(res.position->first, &res.position->second);
            }
          } else if constexpr (std::is_same_v<E, Journal::ObjRemoved>) {
            auto res = d.Objects.insert(std::move(e.node));
            s_.index(res.position->first, &res.position->second);
          } else if constexpr (std::is_same_v<E, Journal::SeqState>) {
            d.Seq = e.prior;
          } else if constexpr (std::is_same_v<E, Journal::ValueState>) {
            *e.target = std::move(e.prior);
          } else if constexpr (std::is_same_v<E, Journal::PerfStep>) {
            Json& list = d.Perf.find(e.id)->second;
            if (e.kind == Journal::PerfStep::kAppended) {
              list.erase(list.end() - 1);
            } else if (e.kind == Journal::PerfStep::kReplaced) {
              list.back() = std::move(e.prior.front());
            } else {
              Json::array_t& arr = list.get_ref<Json::array_t&>();
              arr.insert(arr.begin(), std::make_move_iterator(e.prior.begin()),
                         std::make_move_iterator(e.prior.end()));
            }
          } else {
            if (e.prior) {
              e.map->insert_or_assign(std::move(e.key), std::move(*e.prior));
            } else {
              e.map->erase(e.key);
            }
          }
        },
        *it);
  }
  entries.erase(entries.begin() + std::ptrdiff_t(mark), entries.end());
}

void Tx::AfterCommit(std::function<void()> fn) {
  afterCommit_.push_back(std::move(fn));
}

void AfterCommitRun::take(Tx& tx) {
  fns = std::move(tx.afterCommit_);
}

AfterCommitRun::~AfterCommitRun() {
  for (auto& fn : fns) {
    try {
      fn();
    } catch (const std::exception& e) {
      logf("Nach dem Speichern: {}", e.what());
    }
  }
}

void Tx::Savepoint(const std::function<void()>& fn) {
  Journal& j = journal();
  const size_t mark = j.entries.size();
  // Inside, every first change is recorded afresh, also of what the enclosing level has
  // recorded already: undoing must return to the state at the mark, not at the start. The
  // enclosing level's bookkeeping waits aside; it alone is right again after an undo,
  // since what fn added is gone and its addresses may be reused.
  auto seen = std::exchange(j.seen, {});
  auto seenKeys = std::exchange(j.seenKeys, {});
  const bool seenSeq = std::exchange(j.seenSeq, false);
  const size_t afterMark = afterCommit_.size();
  try {
    fn();
  } catch (...) {
    rollbackTo(mark);
    afterCommit_.resize(afterMark);
    j.seen = std::move(seen);
    j.seenKeys = std::move(seenKeys);
    j.seenSeq = seenSeq;
    throw;
  }
  // Kept: what fn recorded counts as recorded for the enclosing level too.
  j.seen.merge(seen);
  j.seenKeys.merge(seenKeys);
  j.seenSeq = j.seenSeq || seenSeq;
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

std::vector<const Obj*> Tx::All() const {
  std::vector<const Obj*> out;
  out.reserve(s_.D_.Objects.size());
  for (const auto& [id, o] : s_.D_.Objects) out.push_back(&o);
  return out;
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
  Store::TextIndex* ti = s_.textIndexOf(cls, prop);
  if (!ti) {
    return LiveWhere(cls, [&](const Obj& o) {
      auto it = o.P.find(prop);
      return (it != o.P.end() && it->second.is_string()
                  ? std::string_view(it->second.get_ref<const std::string&>())
                  : std::string_view()) == value;
    });
  }
  refreshTextIndexes();
  std::vector<const Obj*> out;
  if (auto b = ti->byValue.find(std::string(value)); b != ti->byValue.end()) {
    for (const Obj* o : b->second)
      if (!o->Deleted) out.push_back(o);
  }
  std::sort(out.begin(), out.end(), [](const Obj* a, const Obj* b) {
    if (a->Created != b->Created) return a->Created < b->Created;
    return a->ID < b->ID;
  });
  return out;
}

std::vector<const Obj*> Tx::Referrers(std::string_view cls, std::string_view rel,
                                      std::string_view id) const {
  std::vector<const Obj*> out;
  for (const Obj* o : Live(cls)) {
    auto r = o->Rel.find(rel);
    if (r != o->Rel.end() && std::find(r->second.begin(), r->second.end(), id) != r->second.end())
      out.push_back(o);
  }
  return out;
}

std::string Tx::SettingStr(std::string_view key, std::string_view def) const {
  auto it = s_.D_.Settings.find(key);
  if (it != s_.D_.Settings.end() && it->second.is_string()) {
    const auto& s = it->second.get_ref<const std::string&>();
    if (!s.empty()) return s;
  }
  return std::string(def);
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
  if (Obj* indexed = s_.byId_.find(o->ID); indexed == o) {
    target = indexed;
  } else {
    // Rare: a record whose map key differs from its ID, or a pointer from elsewhere.
    auto at = std::find_if(s_.D_.Objects.begin(), s_.D_.Objects.end(),
                           [o](const auto& kv) { return &kv.second == o; });
    if (at == s_.D_.Objects.end()) throw Error("Objekt gehört nicht zur Datenbank");
    target = &at->second;
  }
  Journal& j = journal();
  if (j.seen.insert(target).second) {
    j.entries.emplace_back(Journal::ObjState{target, *target});
    if (s_.textIndexOf(target->Class, {})) j.textSuspects.push_back(target);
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
  if (auto old = d.Objects.find(o.ID); old != d.Objects.end()) {
    s_.unindex(old->first, old->second);
    rec.replaced = d.Objects.extract(old);
  }
  // Record first, so that a failure below still finds its way back.
  j.entries.emplace_back(std::move(rec));
  std::string id = o.ID;
  auto res = d.Objects.emplace(std::move(id), std::move(o));
  Obj* stored = &res.first->second;
  s_.index(res.first->first, stored);
  j.seen.insert(stored);
  if (s_.textIndexOf(stored->Class, {})) j.textSuspects.push_back(stored);
  return stored;
}

void Tx::Remove(std::string_view id) {
  Data& d = s_.D_;
  auto it = d.Objects.find(id);
  if (it == d.Objects.end()) return;
  Journal& j = journal();
  j.roomForOne();  // so that the node cannot be lost on the way into the journal
  s_.unindex(it->first, it->second);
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
MapEdit<Json> Tx::Perf() {
  return MapEdit<Json>(*this, s_.D_.Perf);
}
namespace {

// The sample list under `id`, when it is one.
Json* perfList(TextMap<Json>& perf, std::string_view id) {
  auto it = perf.find(id);
  return it != perf.end() && it->second.is_array() ? &it->second : nullptr;
}

}  // namespace

// Each step allocates its journal entry before it changes the list, so a failure leaves the
// list as it was.
void Tx::PerfAppend(std::string_view id, Json sample) {
  Json* list = perfList(s_.D_.Perf, id);
  if (!list) {
    // A missing or broken entry is journaled whole: the undo then removes or restores it.
    Json& v = Perf()[id];
    v = Json::array();
    v.push_back(std::move(sample));
    return;
  }
  Journal& j = journal();
  Journal::PerfStep step{Journal::PerfStep::kAppended, std::string(id), {}};
  j.roomForOne();
  list->push_back(std::move(sample));
  j.entries.emplace_back(std::move(step));
}

void Tx::PerfReplaceLast(std::string_view id, Json sample) {
  Json* list = perfList(s_.D_.Perf, id);
  if (!list || list->empty()) {
    PerfAppend(id, std::move(sample));
    return;
  }
  Journal& j = journal();
  Journal::PerfStep step{Journal::PerfStep::kReplaced, std::string(id), {}};
  step.prior.reserve(1);
  j.roomForOne();
  step.prior.push_back(std::exchange(list->back(), std::move(sample)));
  j.entries.emplace_back(std::move(step));
}

void Tx::PerfDropOldest(std::string_view id, size_t n) {
  Json* list = perfList(s_.D_.Perf, id);
  if (!list || n == 0) return;
  n = std::min(n, list->size());
  Journal& j = journal();
  Journal::PerfStep step{Journal::PerfStep::kDropped, std::string(id), {}};
  step.prior.reserve(n);
  j.roomForOne();
  const auto cut = list->begin() + std::ptrdiff_t(n);
  for (auto it = list->begin(); it != cut; ++it) step.prior.push_back(std::move(*it));
  list->erase(list->begin(), cut);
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
Json& Tx::Outbox() {
  return wholeValue(s_.D_.Outbox);
}

// ---- the store ----

Store::Store(const DataDir& dir, std::string key)
    : dataDir_(dir), key_(std::move(key)), fs_(dataDir_.fs()), clock_(Time::now) {}

Store::~Store() = default;

void Store::setClock(Clock clock) {
  clock_ = clock ? std::move(clock) : Clock(Time::now);
}

void Store::index(const std::string& id, Obj* o) {
  // Objects come in id order when a document is opened; the hint serves that case.
  auto& ofClass = byClass_[o->Class];
  ofClass.insert_or_assign(ofClass.end(), id, o);
  byId_.insert(id, o);
  for (auto& ti : textIndexes_)
    if (ti->cls == o->Class) ti->add(o);
}

void Store::unindex(const std::string& id, const Obj& o) {
  if (auto c = byClass_.find(o.Class); c != byClass_.end()) c->second.erase(id);
  byId_.erase(id);
  for (auto& ti : textIndexes_) ti->drop(&o);
}

Store::TextIndex* Store::textIndexOf(std::string_view cls, std::string_view prop) const {
  // An empty prop asks whether the class has any text index.
  for (const auto& ti : textIndexes_)
    if (ti->cls == cls && (prop.empty() || ti->prop == prop)) return ti.get();
  return nullptr;
}

void Store::indexText(std::string_view cls, std::string_view prop) {
  std::unique_lock lock(mu_);
  if (textIndexOf(cls, prop)) return;
  auto ti = std::make_unique<TextIndex>();
  ti->cls = cls;
  ti->prop = prop;
  if (auto c = byClass_.find(cls); c != byClass_.end()) {
    for (const auto& [id, o] : c->second) ti->add(o);
  }
  textIndexes_.push_back(std::move(ti));
}

Data Store::readDbFile(std::string_view name) {
  std::string bytes = fs_.readFile(dataDir_.file(name));
  if (isEncrypted(bytes)) {
    diskSize_ = bytes.size();
    std::string aad(kEncMagic);
    aad += kDbPurpose;
    std::string packed;
    try {
      packed = gcmOpen(key_, std::string_view(bytes).substr(kEncMagic.size()), aad);
    } catch (const Error&) {
      throw Error("Entschlüsselung fehlgeschlagen (falscher Schlüssel oder Daten verändert)");
    }
    std::string().swap(bytes);
    GzipMembers members(packed);
    return decodeData([&](std::string& buf) { return members.next(buf); });
  }
  legacy_ = true;
  return decodeData(bytes);
}

void Store::load() {
  std::optional<Error> primary;
  std::string_view primaryName = DataDir::kDb;
  bool found = true;
  try {
    D_ = readDbFile(DataDir::kDb);
    diskGood_ = true;
  } catch (const Error& e) {
    if (!e.notFound()) {
      primary = e;
    } else {
      primaryName = DataDir::kLegacyDb;
      try {
        D_ = readDbFile(DataDir::kLegacyDb);
      } catch (const Error& e2) {
        if (e2.notFound())
          found = false;
        else
          primary = e2;
      }
    }
  }
  const std::string_view backups[] = {DataDir::kDbBackup, DataDir::kLegacyDbBackup};
  if (primary) {
    std::string_view used;
    for (const auto& name : backups) {
      try {
        D_ = readDbFile(name);
        used = name;
        break;
      } catch (const Error&) {
        D_ = Data{};
      }
    }
    if (used.empty())
      throw Error("Datenbank nicht lesbar: " + std::string(primary->what()), primary->code());
    // A plain damaged file is wiped by the first save like every plain file; an encrypted
    // one would be overwritten by it, and with it whatever a closer look could still save.
    std::string kept;
    if (primaryName == DataDir::kDb) kept = keepDamaged(primaryName);
    logf("Datenbank {} ist beschädigt ({}); geöffnet aus der Sicherung {}{}", primaryName,
         primary->what(), used,
         kept.empty() ? std::string() : fmt::format(", die beschädigte Datei liegt als {}", kept));
  } else if (!found) {
    // No database, but maybe a backup: an interrupted copy or a lost file. Starting empty
    // would let the next save overwrite the one good copy, so open from the backup.
    std::optional<Error> first;
    for (const auto& name : backups) {
      try {
        D_ = readDbFile(name);
        first.reset();
        break;
      } catch (const Error& e) {
        D_ = Data{};
        if (!e.notFound() && !first) first = e;
      }
    }
    if (first) throw Error("Datenbank nicht lesbar: " + std::string(first->what()), first->code());
  }
  byId_.clear();
  byId_.reserve(D_.Objects.size());
  for (auto& [id, o] : D_.Objects) index(id, &o);
  packedHint_ = diskSize_ + diskSize_ / 8;
}

std::string Store::keepDamaged(std::string_view name) {
  // UTC, so that names sort as the damage happened whatever the zone of the machine.
  const std::string t = formatRFC3339(Time::now());  // 2024-05-01T10:00:00Z
  const std::string stamp = t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "-" +
                            t.substr(11, 2) + t.substr(14, 2) + t.substr(17, 2);
  const std::string from = dataDir_.file(name);
  try {
    for (int n = 1; n <= 100; ++n) {
      std::string aside = fmt::format("{}.defekt-{}", name, stamp);
      if (n > 1) aside += fmt::format("-{}", n);
      if (!fs_.renameNoReplace(from, dataDir_.file(aside))) continue;
      try {
        fs_.syncDir(dataDir_.path());
      } catch (const std::exception&) {
        // Should the rename not last, the next start finds the damaged file and does this again.
      }
      return aside;
    }
    throw Error("zu viele beschädigte Dateien dieses Namens");
  } catch (const Error& e) {
    // Going on would let the next save overwrite the file after all.
    throw Error(
        fmt::format("Beschädigte Datenbank {} lässt sich nicht beiseitelegen: {}", name, e.what()),
        e.code());
  }
}

void Store::Save() {
  // The save's buffers (slices, the packed and sealed file, the previous one) are freed when
  // it returns; their memory goes back to the system then instead of staying with the
  // thread that saved.
  struct GiveBack {
    ~GiveBack() { releaseFreedMemory(); }
  } giveBack;
  // One save at a time, from encoding to the last rename: a save that encoded an older
  // state can never overwrite the file of a newer one.
  std::lock_guard saving(saveMu_);

  // The text is encoded in slices, each compressed as a gzip member of its own, so that
  // it never exists whole: at 100,000 objects that is a quarter of a gigabyte of fresh
  // memory per save that is never touched. A stream of members is still one gzip stream.
  std::string packed;
  packed.reserve(packedHint_);
  std::string slice;
  slice.reserve(kSliceSize + kSliceSize / 4);
  auto drain = [&](std::string& text) {
    packed += gzipCompress(text, 1);
    text.clear();
  };
  {
    std::shared_lock lock(mu_);
    encodeData(D_, slice, drain, kSliceSize);
  }
  if (!slice.empty()) drain(slice);
  packedHint_ = packed.size() + packed.size() / 8;

  std::string aad(kEncMagic);
  aad += kDbPurpose;
  std::string nonce = randomBytes(12);
  std::string sealed = aesGcmSeal(key_, nonce, packed, aad);
  std::string().swap(packed);
  const size_t fileSize = kEncMagic.size() + nonce.size() + sealed.size();

  const std::string path = dataDir_.file(DataDir::kDb);
  if (diskGood_) {
    // Only a file known to be whole may become the backup: after the store fell back to
    // the backup because the database file was damaged, copying that file would destroy
    // the good one.
    try {
      std::string previous = fs_.readFile(path);
      if (previous.size() == diskSize_) {
        writeFileAtomic(fs_, dataDir_.file(DataDir::kDbBackup), previous);
      }
    } catch (const std::exception&) {
      // The previous file itself is still in place; the backup stays as it was.
    }
  }
  try {
    writeFileAtomic(fs_, path, {kEncMagic, nonce, sealed},
                    WriteOptions{.mode = 0600, .temp = dataDir_.file(DataDir::kDbTemp)});
  } catch (const Error& e) {
    rethrowWith("Datenbank nicht gespeichert: ", e);
  }
  diskGood_ = true;
  diskSize_ = fileSize;

  if (legacy_) {
    for (std::string_view name :
         {DataDir::kLegacyDb, DataDir::kLegacyDbBackup, DataDir::kLegacyDbTemp}) {
      wipeFile(fs_, dataDir_.file(name));
    }
    legacy_ = false;
  }
}

void Store::FlushIfDirty() {
  {
    std::unique_lock lock(mu_);
    if (!dirty_) return;
    dirty_ = false;
  }
  try {
    Save();
  } catch (const std::exception& e) {
    {
      std::unique_lock lock(mu_);
      dirty_ = true;
    }
    logf("Speichern fehlgeschlagen: {}", e.what());
    throw;
  }
}

std::unique_ptr<Store> OpenStore(const DataDir& dir) {
  std::string key;
  try {
    key = prepareDataDir(dir);
  } catch (const Error& e) {
    rethrowWith(std::string(kDataKeyContext), e);
  } catch (const std::exception& e) {
    throw Error(std::string(kDataKeyContext) + e.what());
  }
  try {
    dir.fs().createDirs(dir.file(DataDir::kAttachments), 0700);
  } catch (const Error& e) {
    rethrowWith(fmt::format("Ordner {} nicht angelegt: ", DataDir::kAttachments), e);
  }
  std::unique_ptr<Store> s(new Store(dir, std::move(key)));
  s->load();
  return s;
}

}  // namespace pelkar
