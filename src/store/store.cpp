#include "store/store.h"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "base/compress.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "store/crypt.h"
#include "store/ids.h"
#include "store/run_list.h"

namespace pelkar {
namespace {

// Rises whenever any store publishes its settings or goes away (Store::settings).
std::atomic<uint64_t> gSettingsEpoch{1};
// The last Tx::StoreSerial given.
std::atomic<uint64_t> gLastStoreSerial{0};

// A save compresses its text in slices of this size, each a gzip member of its own, so that
// the text never exists whole: at 100,000 objects that would be a quarter of a gigabyte of
// fresh memory per save. A stream of members is still one gzip stream.
constexpr size_t kSliceSize = size_t(4) << 20;
// The text a save encodes under one hold of the shared lock: a fraction of a millisecond, so
// that a writer (and the readers queued behind it) waits no longer than that.
constexpr size_t kPieceBytes = size_t(256) << 10;
// And the longest the encoding goes on under one hold. Records of some kinds (computers with
// their monitor states) take several times as long per byte as others; and on a busy machine
// a save preempted while it holds the lock ends its piece at the next record, instead of
// being preempted again and again through the rest of the piece while writers wait.
constexpr auto kPieceTime = std::chrono::microseconds(500);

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

  bool next(TextBuffer& buf) {
    if (in_.empty()) return false;
    size_t cap = cap_;
    for (;;) {
      size_t used = 0, got = 0;
      libdeflate_result r = libdeflate_gzip_decompress_ex(d_, in_.data(), in_.size(), buf.room(cap),
                                                          cap, &used, &got);
      if (r == LIBDEFLATE_SUCCESS) {
        buf.commit(got);
        in_.remove_prefix(used);
        return true;
      }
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

// The members of a gzip stream unpacked on a thread of their own, one or two ahead of the
// parser that takes them: an opening then costs the parsing and not the parsing plus the
// unpacking. The worker ends, having unpacked what it had, when the reader goes, whether the
// parse finished or failed; an unpacking error reaches the reader where the text stops.
class GzipAhead {
 public:
  explicit GzipAhead(std::string_view in) : members_(in), worker_([this] { run(); }) {}
  ~GzipAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  GzipAhead(const GzipAhead&) = delete;
  GzipAhead& operator=(const GzipAhead&) = delete;

  bool next(TextBuffer& buf) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !ready_.empty() || finished_; });
    if (ready_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return false;
    }
    TextBuffer piece = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    cv_.notify_all();
    // The reader's unread rest goes before the piece, and the piece becomes its buffer.
    if (piece.prepend({buf.data(), buf.size()}))
      std::swap(buf, piece);
    else
      buf.append({piece.data(), piece.size()});
    lock.lock();
    // The buffer let go is used again for a later member rather than given back and asked for
    // anew.
    if (spare_.size() < kAhead) spare_.push_back(std::move(piece));
    return true;
  }

 private:
  static constexpr size_t kAhead = 2;
  // Room before each piece for what the reader has left unread when it takes the piece: a
  // value cut at the piece's end, at most what a reader looks ahead (a few hundred bytes).
  static constexpr size_t kHead = 4096;

  void run() {
    try {
      for (;;) {
        TextBuffer piece;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return ready_.size() < kAhead || stop_; });
          if (stop_) break;
          if (!spare_.empty()) {
            piece = std::move(spare_.back());
            spare_.pop_back();
          }
        }
        piece.clear(kHead);
        const bool more = members_.next(piece);
        std::lock_guard lock(mu_);
        if (!more) break;
        ready_.push_back(std::move(piece));
        cv_.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mu_);
      error_ = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }

  GzipMembers members_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TextBuffer> ready_;   // guarded by mu_
  std::vector<TextBuffer> spare_;  // guarded by mu_
  bool stop_ = false;              // guarded by mu_
  bool finished_ = false;          // guarded by mu_
  std::exception_ptr error_;       // guarded by mu_
  std::thread worker_;             // last: it runs on the members above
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
    std::vector<PerfSample> prior;  // the replaced sample, or the dropped ones, oldest first
  };
  struct OutboxState {  // the outbox as a whole (Tx::Outbox)
    OutboxList prior;
  };
  struct OutboxStep {  // one step of Tx::OutboxAppend and its siblings
    enum Kind { kAppended, kDropped, kChanged } kind;
    // The dropped records at the places they held, ascending, or the changed one before.
    std::vector<std::pair<size_t, OutboxRecord>> prior;
    size_t appended = 1;  // appends in a row share one entry
  };
  using Entry =
      std::variant<ObjState, ObjAdded, ObjRemoved, SeqState, KeyState<std::string>, KeyState<Json>,
                   KeyState<PerfList>, ValueState, PerfStep, OutboxState, OutboxStep>;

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
  // The outbox as a whole is recorded, and no step came after: the next whole access needs
  // no copy. After a step it does, since each step is undone against the list it left.
  bool seenOutbox = false;
  // Where the innermost savepoint began: entries before it are not merged into.
  size_t floor = 0;
  // Objects of indexed classes (Store::indexKeys) handed out for changing; their texts are
  // derived again before each lookup of their index and when the transaction ends. An
  // address may be stale (its Add undone): only addresses an index still holds are read.
  std::vector<Obj*> textSuspects;
  // Every object handed out for changing, with the relations the index holds for it; they
  // are compared with the object's own before each lookup of relations and when the
  // transaction ends, and so is its Deleted flag with the set of deleted objects. An object
  // leaving the document leaves this map too, so every address here is live.
  std::unordered_map<Obj*, Rels> relsEntered;
  // The classes of every object handed out for changing (Tx::ClassMark); never shrinks.
  std::set<std::string, std::less<>> heldClasses;
  bool settingsChanged = false;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The texts one class's objects are found by (Store::indexKeys; Store::indexText is the case
// of one property's text): the objects under each text, and each object's texts as last
// derived. Node-based maps keep object addresses stable, and an undo puts a removed object
// back at its old address, so the pointers stay right. An object's texts are kept as
// pointers to the index's own nodes, which no rehash moves, so that a text is stored once,
// each with the object's place among the text's objects: a text that thousands of objects
// share (an app version on every computer) loses one of them without a search.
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

  // Distinct and sorted, so that two derivations compare whatever order keysOf keeps.
  std::vector<std::string> derive(const Obj& o) const {
    std::vector<std::string> keys;
    keysOf(o, keys);
    if (keys.size() > 1) {
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    return keys;
  }
  void enter(Obj* o, std::vector<std::string>& keys) {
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
    held.insert_or_assign(o, std::move(nodes));
  }
  void add(Obj* o) {
    std::vector<std::string> keys = derive(*o);
    enter(o, keys);
  }
  void drop(const Obj* o) {
    auto h = held.find(o);
    if (h == held.end()) return;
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
        if (ordered) order.erase(std::string_view(e.node->first));
        byKey.erase(byKey.find(std::string_view(e.node->first)));
      }
    }
    held.erase(h);
  }
  void refresh(Obj* o) {
    auto h = held.find(o);
    if (h == held.end()) return;
    std::vector<std::string> keys = derive(*o);
    const std::vector<Held>& was = h->second;
    if (keys.size() == was.size() &&
        std::equal(keys.begin(), keys.end(), was.begin(),
                   [](const std::string& k, const Held& e) { return k == e.node->first; }))
      return;
    drop(o);
    enter(o, keys);
  }
  // The keys that begin with `prefix` and find a live object, greatest first, until `each`
  // answers false.
  void descending(std::string_view prefix,
                  const std::function<bool(std::string_view key)>& each) const {
    // The first key past every key with the prefix: the prefix with its last byte below 0xff
    // raised by one, the rest dropped.
    auto from = order.end();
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
  // The live objects under `key`, in Live order.
  std::vector<const Obj*> live(std::string_view key) const {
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
  // An object's lists, by key as derive gives them: nearly every object has one key, held in
  // place, so that the index costs no allocation per object beyond its map entry.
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

  std::vector<std::string> derive(const Obj& o) const {
    std::vector<std::string> keys;
    keysOf(o, keys);
    if (keys.size() > 1) {
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    return keys;
  }
  void enter(Obj* o, std::vector<std::string>& keys) {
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
  void add(Obj* o) {
    std::vector<std::string> keys = derive(*o);
    enter(o, keys);
  }
  void drop(const Obj* o) {
    auto h = held.find(o);
    if (h == held.end()) return;
    const Entry was{h->second.created, const_cast<Obj*>(o)};
    for (size_t i = 0; i < h->second.size(); ++i) {
      Node* node = h->second.at(i);
      node->second.erase(was);
      if (node->second.empty()) byKey.erase(byKey.find(std::string_view(node->first)));
    }
    held.erase(h);
  }
  void refresh(Obj* o) {
    auto h = held.find(o);
    if (h == held.end()) return;
    std::vector<std::string> keys = derive(*o);
    const Held& was = h->second;
    if (was.created == o->Created && keys.size() == was.size()) {
      bool same = true;
      for (size_t i = 0; same && i < keys.size(); ++i) same = keys[i] == was.at(i)->first;
      if (same) return;
    }
    drop(o);
    enter(o, keys);
  }
  const List* find(std::string_view key) const {
    auto it = byKey.find(key);
    return it == byKey.end() ? nullptr : &it->second;
  }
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

  static void addTo(Targets& t, std::string_view id, Obj* o) {
    auto at = t.find(id);
    if (at == t.end()) at = t.emplace(std::string(id), std::vector<Obj*>{}).first;
    at->second.push_back(o);
  }
  static void dropFrom(Targets& t, std::string_view id, const Obj* o) {
    auto at = t.find(id);
    if (at == t.end()) return;
    std::vector<Obj*>& v = at->second;
    auto found = std::find(v.rbegin(), v.rend(), o);
    if (found == v.rend()) return;
    *found = v.back();
    v.pop_back();
    if (v.empty()) t.erase(at);
  }

  // Calls f once for each distinct id of the list.
  template <typename F>
  static void eachDistinct(const std::vector<std::string>& ids, F&& f) {
    if (ids.size() <= 16) {
      for (auto it = ids.begin(); it != ids.end(); ++it)
        if (std::find(ids.begin(), it, *it) == it) f(*it);
      return;
    }
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : ids)
      if (seen.insert(id).second) f(id);
  }

  void add(Obj* o, std::string_view rel, const std::vector<std::string>& ids) {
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

  void drop(const Obj* o, std::string_view rel, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    if (rel == kCustomerRel) {
      if (auto c = byCustomer.find(o->Class); c != byCustomer.end())
        dropFrom(c->second, ids.front(), o);
    }
    auto r = byRel.find(rel);
    if (r == byRel.end()) return;
    eachDistinct(ids, [&](const std::string& id) { dropFrom(r->second, id, o); });
  }

  void add(Obj* o, const Rels& rels) {
    for (const auto& [name, ids] : rels) add(o, name.view(), ids);
  }
  void drop(const Obj* o, const Rels& rels) {
    for (const auto& [name, ids] : rels) drop(o, name.view(), ids);
  }

  // From the relations `from` to `to` of the object, touching only the lists that differ.
  void change(Obj* o, const Rels& from, const Rels& to) {
    auto a = from.begin(), b = to.begin();
    while (a != from.end() || b != to.end()) {
      if (b == to.end() || (a != from.end() && a->first.view() < b->first.view())) {
        drop(o, a->first.view(), a->second);
        ++a;
      } else if (a == from.end() || b->first.view() < a->first.view()) {
        add(o, b->first.view(), b->second);
        ++b;
      } else {
        if (a->second != b->second) {
          drop(o, a->first.view(), a->second);
          add(o, b->first.view(), b->second);
        }
        ++a;
        ++b;
      }
    }
  }

  const std::vector<Obj*>* ofCustomer(std::string_view cls, std::string_view org) const {
    auto c = byCustomer.find(cls);
    if (c == byCustomer.end()) return nullptr;
    auto t = c->second.find(org);
    return t == c->second.end() ? nullptr : &t->second;
  }

  const std::vector<Obj*>* find(std::string_view rel, std::string_view id) const {
    auto r = byRel.find(rel);
    if (r == byRel.end()) return nullptr;
    auto t = r->second.find(id);
    return t == r->second.end() ? nullptr : &t->second;
  }
};

// A save under way. It writes the document in key order; a writer about to change what the
// save has not written yet first keeps a copy of it as it was when the save began, and the
// save writes that copy in its place. So the file holds exactly the state at the start,
// while transactions go on between the pieces.
struct Store::Saving {
  // How far the text has got: the part being written, whether its opening is written, and
  // in a map part the last key written.
  int part = DataWriter::kObjects;
  bool opened = false;
  std::optional<std::string> last;
  // What changed since the start before it was written, as it was then; an empty optional
  // for a key that did not exist at the start.
  TextMap<std::optional<Obj>> objects;
  TextMap<std::optional<std::string>> secrets;
  TextMap<std::optional<Json>> maps[4];  // sessions, (unused: perf), states, settings
  TextMap<std::optional<PerfList>> perf;
  std::optional<Json> values[2];  // lists, nav
  std::optional<OutboxList> outbox;
  // Histories copied under the lock and not yet written as text, and their samples' room.
  std::vector<std::pair<std::string, PerfList>> pendingPerf;
  size_t pendingBytes = 0;

  bool written(int p, std::string_view key) const {
    return part > p || (part == p && last && key <= *last);
  }
};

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

void Tx::refreshRelIndex(std::string_view rel) const {
  if (!j_) return;
  if (rel.empty()) {
    for (auto& [o, entered] : j_->relsEntered) {
      if (o->Rel == entered) continue;
      s_.rels_->change(o, entered, o->Rel);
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
  auto it = map.find(key);
  s_.keepSecret(key, it == map.end() ? nullptr : &it->second);
  if (!j.seenKeys.insert(keyTag(&map, key)).second) return;
  j.entries.emplace_back(Journal::KeyState<std::string>{
      &map, std::string(key),
      it == map.end() ? std::nullopt : std::optional<std::string>(it->second)});
}

void Tx::noteKey(TextMap<Json>& map, std::string_view key) {
  Journal& j = journal();
  auto it = map.find(key);
  s_.keepEntry(map, key, it == map.end() ? nullptr : &it->second);
  if (&map == &s_.D_.Settings) j.settingsChanged = true;
  if (!j.seenKeys.insert(keyTag(&map, key)).second) return;
  j.entries.emplace_back(Journal::KeyState<Json>{
      &map, std::string(key), it == map.end() ? std::nullopt : std::optional<Json>(it->second)});
}

void Tx::noteKey(TextMap<PerfList>& map, std::string_view key) {
  Journal& j = journal();
  auto it = map.find(key);
  s_.keepPerf(key, it == map.end() ? nullptr : &it->second);
  if (!j.seenKeys.insert(keyTag(&map, key)).second) return;
  j.entries.emplace_back(Journal::KeyState<PerfList>{
      &map, std::string(key),
      it == map.end() ? std::nullopt : std::optional<PerfList>(it->second)});
}

Json& Tx::wholeValue(Json& v) {
  Journal& j = journal();
  s_.keepValue(v);
  if (j.seen.insert(&v).second) j.entries.emplace_back(Journal::ValueState{&v, v});
  return v;
}

void Tx::rollback() noexcept {
  if (!j_) return;
  rollbackTo(0);
  refreshTextIndexes();
  refreshRelIndex();
  refreshDeleted();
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
            // Removed and put back since, the object may have left relsEntered.
            j_->relsEntered.try_emplace(e.target, e.target->Rel);
            *e.target = std::move(e.prior);
            s_.touchClass(e.target->Class);
          } else if constexpr (std::is_same_v<E, Journal::ObjAdded>) {
            if (auto cur = d.Objects.find(e.id); cur != d.Objects.end()) {
              unindexObj(cur->first, cur->second);
              d.Objects.erase(cur);
            }
            if (e.replaced) {
              auto res = d.Objects.insert(std::move(*e.replaced));
              indexObj(res.position->first, &res.position->second);
            }
          } else if constexpr (std::is_same_v<E, Journal::ObjRemoved>) {
            auto res = d.Objects.insert(std::move(e.node));
            indexObj(res.position->first, &res.position->second);
          } else if constexpr (std::is_same_v<E, Journal::SeqState>) {
            d.Seq = e.prior;
          } else if constexpr (std::is_same_v<E, Journal::ValueState>) {
            *e.target = std::move(e.prior);
          } else if constexpr (std::is_same_v<E, Journal::OutboxState>) {
            d.Outbox = std::move(e.prior);
          } else if constexpr (std::is_same_v<E, Journal::OutboxStep>) {
            std::vector<OutboxRecord>& list = d.Outbox.records();
            if (e.kind == Journal::OutboxStep::kAppended) {
              list.erase(list.end() - std::ptrdiff_t(e.appended), list.end());
            } else if (e.kind == Journal::OutboxStep::kChanged) {
              list[e.prior.front().first] = std::move(e.prior.front().second);
            } else {
              for (auto& [at, r] : e.prior)
                list.insert(list.begin() + std::ptrdiff_t(at), std::move(r));
            }
          } else if constexpr (std::is_same_v<E, Journal::PerfStep>) {
            std::vector<PerfSample>& list = d.Perf.find(e.id)->second.samples();
            if (e.kind == Journal::PerfStep::kAppended) {
              list.pop_back();
            } else if (e.kind == Journal::PerfStep::kReplaced) {
              list.back() = std::move(e.prior.front());
            } else {
              list.insert(list.begin(), std::make_move_iterator(e.prior.begin()),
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
  tx.spent_ = &journal;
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
  const bool seenOutbox = std::exchange(j.seenOutbox, false);
  const size_t floor = std::exchange(j.floor, mark);
  const size_t afterMark = afterCommit_.size();
  try {
    fn();
  } catch (...) {
    j.floor = floor;
    rollbackTo(mark);
    afterCommit_.resize(afterMark);
    j.seen = std::move(seen);
    j.seenKeys = std::move(seenKeys);
    j.seenSeq = seenSeq;
    j.seenOutbox = seenOutbox;
    throw;
  }
  // Kept: what fn recorded counts as recorded for the enclosing level too.
  j.floor = floor;
  j.seen.merge(seen);
  j.seenKeys.merge(seenKeys);
  j.seenSeq = j.seenSeq || seenSeq;
  // Left as fn left it: a step fn took must still make the next whole access record anew.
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
                    const std::function<bool(const Obj&)>& each) const {
  // One cursor per list, walking from its newest end; the cursors are merged through a heap
  // whose top is the newest entry of all.
  using Cursor = NewestIndex::List::Cursor;
  std::vector<Cursor> cursors;
  for (const NewestKey& k : keys) {
    NewestIndex* ni = s_.newestIndexOf(k.cls, name);
    if (!ni) throw Error(fmt::format("Kein Index {} für {}", name, k.cls));
    refreshNewest(*ni);
    if (const NewestIndex::List* list = ni->find(k.key)) cursors.push_back(list->greatest());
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

void Store::index(const std::string& id, Obj* o) {
  // Objects come in id order when a document is opened; the hint serves that case.
  auto& ofClass = byClass_[o->Class];
  ofClass.insert_or_assign(ofClass.end(), id, o);
  byId_.insert(id, o);
  for (auto& ki : keyIndexes_)
    if (ki->cls == o->Class) ki->add(o);
  for (auto& ni : newestIndexes_)
    if (ni->cls == o->Class) ni->add(o);
  for (auto& gi : gramIndexes_) gi->add(o);
  rels_->add(o, o->Rel);
  if (o->Deleted) deleted_.add(id, o);
}

void Store::touchClass(std::string_view cls) {
  auto it = classMarks_.find(cls);
  if (it == classMarks_.end()) it = classMarks_.emplace(std::string(cls), 0).first;
  it->second = ++lastMark_;
}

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

void Store::setSaveSeams(SaveSeams seams) {
  seams_ = std::move(seams);
}

void Store::keepObject(std::string_view key, const Obj* now) {
  Saving* sv = saving_;
  if (!sv || sv->written(DataWriter::kObjects, key)) return;
  if (sv->objects.find(key) != sv->objects.end()) return;
  sv->objects.emplace(std::string(key), now ? std::optional<Obj>(*now) : std::nullopt);
}

void Store::keepSecret(std::string_view key, const std::string* now) {
  Saving* sv = saving_;
  if (!sv || sv->written(DataWriter::kSecrets, key)) return;
  if (sv->secrets.find(key) != sv->secrets.end()) return;
  sv->secrets.emplace(std::string(key), now ? std::optional<std::string>(*now) : std::nullopt);
}

void Store::keepEntry(const TextMap<Json>& map, std::string_view key, const Json* now) {
  Saving* sv = saving_;
  if (!sv) return;
  const TextMap<Json>* maps[] = {&D_.Sessions, nullptr, &D_.States, &D_.Settings};
  const auto at = std::find(std::begin(maps), std::end(maps), &map);
  const int i = int(at - std::begin(maps));
  if (at == std::end(maps) || sv->written(DataWriter::kSessions + i, key)) return;
  auto& kept = sv->maps[i];
  if (kept.find(key) != kept.end()) return;
  kept.emplace(std::string(key), now ? std::optional<Json>(*now) : std::nullopt);
}

void Store::keepPerf(std::string_view key, const PerfList* now) {
  Saving* sv = saving_;
  if (!sv || sv->written(DataWriter::kPerf, key)) return;
  if (sv->perf.find(key) != sv->perf.end()) return;
  sv->perf.emplace(std::string(key), now ? std::optional<PerfList>(*now) : std::nullopt);
}

void Store::keepValue(const Json& v) {
  Saving* sv = saving_;
  if (!sv) return;
  const Json* values[] = {&D_.Lists, &D_.Nav};
  const auto at = std::find(std::begin(values), std::end(values), &v);
  const int i = int(at - std::begin(values));
  if (at == std::end(values) || sv->part > DataWriter::kLists + i || sv->values[i]) return;
  sv->values[i] = v;
}

void Store::keepOutbox() {
  Saving* sv = saving_;
  if (!sv || sv->part > DataWriter::kOutbox || sv->outbox) return;
  sv->outbox = D_.Outbox;
}

KeyIndex* Store::keyIndexOf(std::string_view cls, std::string_view name, bool ofText) const {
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
    for (const auto& [id, o] : c->second) ki->add(o);
  }
  keyIndexes_.push_back(std::move(ki));
}

void Store::indexText(std::string_view cls, std::string_view prop) {
  addKeyIndex(
      cls, prop, true, [prop = std::string(prop)](const Obj& o, std::vector<std::string>& keys) {
        auto it = o.P.find(prop);
        keys.push_back(it != o.P.end() && it->second.is_string() ? it->second.get<std::string>()
                                                                 : std::string());
      });
}

void Store::indexKeys(std::string_view cls, std::string_view name, IndexKeys keys, bool ordered) {
  addKeyIndex(cls, name, false, std::move(keys), ordered);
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
    GzipAhead members(packed);
    return decodeData([&](TextBuffer& buf) { return members.next(buf); });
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
  publishSettings();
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

namespace {

// Writes the entries of a map part from where the save stands: the live entries, except where
// the save kept an entry as it was at the start (an empty one stands for "absent then"). True
// when the part is done, false when `full` said stop after an entry.
template <typename V, typename Emit, typename Full>
bool writeMerged(const TextMap<V>& live, const TextMap<std::optional<V>>& kept,
                 std::optional<std::string>& last, Emit&& emit, Full&& full) {
  auto a = last ? live.upper_bound(*last) : live.begin();
  auto b = last ? kept.upper_bound(*last) : kept.begin();
  while (a != live.end() || b != kept.end()) {
    const std::string* key;
    const V* v;
    if (b != kept.end() && (a == live.end() || b->first <= a->first)) {
      if (a != live.end() && a->first == b->first) ++a;
      key = &b->first;
      v = b->second ? &*b->second : nullptr;
      ++b;
    } else {
      key = &a->first;
      v = &a->second;
      ++a;
    }
    if (v) emit(*key, *v);
    last = *key;
    if (full()) return false;
  }
  return true;
}

}  // namespace

bool Store::encodePiece(Saving& sv, DataWriter& w, std::string& text, size_t budget) {
  const size_t start = text.size();
  const auto until = std::chrono::steady_clock::now() + kPieceTime;
  auto late = [&] { return std::chrono::steady_clock::now() >= until; };
  auto full = [&] { return text.size() - start >= budget || text.size() >= kSliceSize || late(); };
  while (sv.part < DataWriter::kParts) {
    const auto part = DataWriter::Part(sv.part);
    if (!sv.opened) {
      w.open(part);
      sv.opened = true;
    }
    bool done = true;
    if (part == DataWriter::kObjects) {
      done = writeMerged(
          D_.Objects, sv.objects, sv.last,
          [&](const std::string& k, const Obj& o) { w.object(k, o); }, full);
    } else if (part == DataWriter::kSecrets) {
      done = writeMerged(
          D_.Secrets, sv.secrets, sv.last,
          [&](const std::string& k, const std::string& v) { w.secret(k, v); }, full);
    } else if (part == DataWriter::kPerf) {
      // A computer's history is copied under the lock and written as text once it is
      // released (writePending): the copy takes a fraction of the time the text does, so the
      // hold stays short even on a machine that preempts the save while it holds the lock.
      const auto copiedFull = [&] {
        return sv.pendingBytes >= budget || text.size() + sv.pendingBytes >= kSliceSize || late();
      };
      done = writeMerged(
          D_.Perf, sv.perf, sv.last,
          [&](const std::string& k, const PerfList& v) {
            sv.pendingPerf.emplace_back(k, v);
            sv.pendingBytes += v.size() * sizeof(PerfSample) + k.size();
          },
          copiedFull);
      if (done && !sv.pendingPerf.empty()) {
        // The copies are written before the next part opens.
        ++sv.part;
        sv.opened = false;
        sv.last.reset();
        return true;
      }
    } else if (part <= DataWriter::kSettings) {
      const TextMap<Json>* maps[] = {&D_.Sessions, nullptr, &D_.States, &D_.Settings};
      const int i = part - DataWriter::kSessions;
      done = writeMerged(
          *maps[i], sv.maps[i], sv.last,
          [&](const std::string& k, const Json& v) { w.entry(k, v); }, full);
    } else if (part == DataWriter::kOutbox) {
      w.value(sv.outbox ? *sv.outbox : D_.Outbox);
    } else {
      const Json* values[] = {&D_.Lists, &D_.Nav};
      const int i = part - DataWriter::kLists;
      w.value(sv.values[i] ? *sv.values[i] : *values[i]);
    }
    if (!done) return true;
    ++sv.part;
    sv.opened = false;
    sv.last.reset();
    if (sv.part < DataWriter::kParts && full()) return true;
  }
  w.finish();
  return false;
}

void Store::Save() {
  if (scratch_) throw Error("Eine Arbeitskopie wird nicht gespeichert");
  // The save's buffers (slices, the packed and sealed file, the previous one) are large
  // blocks, which go back to the system as they are freed (base/memory.cpp). No trim follows
  // a save: on a large store it holds the arenas' locks for a tenth of a second and more,
  // which stalls every request each time the store is saved.
  // One save at a time, from encoding to the last rename: a save that encoded an older
  // state can never overwrite the file of a newer one.
  std::lock_guard saving(saveMu_);

  std::string packed;
  packed.reserve(packedHint_);
  {
    std::string text;
    text.reserve(kSliceSize + kSliceSize / 4);
    const size_t budget = seams_.pieceBytes ? seams_.pieceBytes : kPieceBytes;
    Saving sv;
    // However the encoding ends, writers stop keeping copies for it before `sv` goes.
    struct Ending {
      explicit Ending(Store& s) : s(s) {}
      ~Ending() { end(); }
      void end() {
        if (ended) return;
        ended = true;
        std::shared_lock lock(s.mu_);
        s.saving_ = nullptr;
      }
      Store& s;
      bool ended = false;
    };
    std::optional<DataWriter> w;
    {
      std::shared_lock lock(mu_);
      w.emplace(text, D_.Version, D_.Seq);
      saving_ = &sv;
    }
    Ending ending(*this);
    for (bool more = true; more;) {
      {
        std::shared_lock lock(mu_);
        more = encodePiece(sv, *w, text, budget);
      }
      for (const auto& [k, v] : sv.pendingPerf) w->entry(k, v);
      sv.pendingPerf.clear();
      sv.pendingBytes = 0;
      if (!more) ending.end();
      if (text.size() >= kSliceSize || (!more && !text.empty())) {
        packed += gzipCompress(text, 1);
        text.clear();
      }
      if (more && seams_.betweenPieces) seams_.betweenPieces();
    }
  }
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

std::unique_ptr<Store> ScratchStore(const Store& like, Data seed) {
  std::unique_ptr<Store> s(new Store(like.dataDir_, std::string()));
  s->scratch_ = true;
  s->clock_ = like.clock_;
  s->D_ = std::move(seed);
  s->byId_.reserve(s->D_.Objects.size());
  for (auto& [id, o] : s->D_.Objects) s->index(id, &o);
  s->publishSettings();
  return s;
}

}  // namespace pelkar
