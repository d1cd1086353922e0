#pragma once
// The object store: the whole database in memory as one document (store/document.h),
// read and changed in transactions and saved encrypted to the data directory.
//
// Threads: any number of Read transactions run at once; a Write runs alone. The lock is a
// pthread read/write lock that prefers writers (store/rwlock.h): once a Write waits, a Read
// that arrives after it waits too, so a stream of readers never starves a writer. It is not
// re-entrant: the function passed to Read or Write must not call Read, Write, Save or
// FlushIfDirty. A nested Write deadlocks at once; a Read nested in a Read deadlocks as soon
// as a writer waits between the two, which tests with one thread never show. Objects, maps and
// values reached inside a transaction belong to the document and are used only inside it;
// copy out what is needed afterwards.
//
// Changes: a write transaction changes the document only through the Tx's journaled
// accessors (Mut, Add, Remove, NextNum, RaiseSeq, Secrets, Sessions, Perf, States,
// Settings, Lists, Nav, Outbox). Each records the prior state once per transaction, so that
// a Write whose function throws leaves the document exactly as it was, and the store not
// dirty; the exception propagates. An object's ID and Class must not be changed through
// Mut: the class index and the document are keyed by them. Tx::Savepoint undoes a part of
// a transaction in the same way while the rest goes on.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "base/user_data.h"
#include "store/data_dir.h"
#include "store/deleted_index.h"
#include "store/document.h"
#include "store/gram_index.h"
#include "store/id_index.h"
#include "store/obj.h"
#include "store/rwlock.h"

namespace pelkar {

class Store;
class Tx;
struct KeyIndex;     // store/indexes.h
struct NewestIndex;  // store/indexes.h

// The texts an object of an indexed class is found by (Store::indexKeys), appended to `keys`:
// any number, a text named twice counting once. Must depend on the object alone, and must
// neither throw nor open a transaction.
using IndexKeys = std::function<void(const Obj& o, std::vector<std::string>& keys)>;

// Runs a committed transaction's AfterCommit work when it goes out of scope (after the lock),
// and frees its journal then: what a write removed or replaced goes outside the lock.
struct AfterCommitRun {
  std::vector<std::function<void()>> fns;
  std::shared_ptr<void> journal;
  void take(Tx& tx);
  ~AfterCommitRun();
};

// Journaled write access to one map section of the document (secrets, sessions, perf,
// states, settings). Only the keys touched are recorded, each once per transaction.
template <typename V>
class MapEdit {
 public:
  // The value under `key`, created (empty) when missing.
  V& operator[](std::string_view key);
  // The value under `key` for changing, or null when there is none.
  V* find(std::string_view key);
  void erase(std::string_view key);

 private:
  friend class Tx;
  MapEdit(Tx& tx, TextMap<V>& map) : tx_(tx), map_(map) {}
  Tx& tx_;
  TextMap<V>& map_;
};

// One transaction; handed to the function of Read (as const Tx&) or Write (as Tx&) and
// not kept afterwards.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  // ---- reading (Read and Write) ----
  const Data& D() const;
  // The object with that id, deleted or not; null for an empty or unknown id.
  const Obj* Get(std::string_view id) const;
  // The live objects of exactly that class, by Created ascending, then id.
  std::vector<const Obj*> Live(std::string_view cls) const;
  // Live, of only the objects `keep` accepts: the few matches are ordered, not the class.
  std::vector<const Obj*> LiveWhere(std::string_view cls,
                                    const std::function<bool(const Obj&)>& keep) const;
  // Calls fn with every live object of exactly that class, in no particular order: for a pass
  // that needs no order, without the sort of Live.
  void EachLive(std::string_view cls, const std::function<void(const Obj&)>& fn) const;
  // Every object, deleted ones included, in no particular order.
  std::vector<const Obj*> All() const;
  // Every object, deleted ones included, whose id comes after `after` in byte order (the empty
  // text comes before every id), by id, handed to `each` until it answers false: a walk in
  // pieces, each in a transaction of its own, resumes after the last object it visited,
  // whatever was added or removed meanwhile. Costs a logarithm of the objects and those
  // visited. `each` must not change the transaction.
  void EachAfter(std::string_view after, const std::function<bool(const Obj&)>& each) const;
  // The document's key of an object the transaction holds, which the walks above order by and
  // resume after: its id, except for a record stored under another key.
  std::string_view KeyOf(const Obj& o) const;
  // As EachAfter for the objects of exactly that class, from the class's index: costs a
  // logarithm of the class and those visited.
  void EachOfClassAfter(std::string_view cls, std::string_view after,
                        const std::function<bool(const Obj&)>& each) const;
  // As EachAfter for the deleted objects alone, of the classes `ofClass` accepts (of every
  // class when it is empty), also after changes this transaction made so far. From the store's
  // set of deleted objects: costs the classes that hold deleted objects, a logarithm of each,
  // and the objects visited, however many live objects the store holds besides.
  void EachDeletedAfter(std::string_view after, const std::function<bool(const Obj&)>& each,
                        const std::function<bool(std::string_view cls)>& ofClass = {}) const;
  // Any one live object of the class whose text property equals `value` by equalFold
  // (an empty value matches an object that lacks the property); null when none does.
  const Obj* Find(std::string_view cls, std::string_view key, std::string_view value) const;
  // The live objects of the class whose relation `rel` holds `id` exactly, in Live order.
  // Answered from the store's index of relations: costs the objects pointing at `id`.
  std::vector<const Obj*> Referrers(std::string_view cls, std::string_view rel,
                                    std::string_view id) const;
  // The live objects of the class whose customer is `org` (the first id of their relation
  // "org", whom the customer scope gives them to), in Live order; an empty id finds nothing. From
  // the index of relations, also after changes this transaction made so far: costs that customer's
  // objects of the class, whatever the store holds besides.
  std::vector<const Obj*> OfCustomer(std::string_view cls, std::string_view org) const;
  // Calls fn with each of the objects OfCustomer gives, in no particular order: for a count
  // or a sum, without the sort. `fn` must not change the transaction.
  void EachOfCustomer(std::string_view cls, std::string_view org,
                      const std::function<void(const Obj&)>& fn) const;
  // Every object, of any class and deleted ones too, whose relation `rel` holds `id`, each
  // once, by id (as All walks them). From the same index.
  std::vector<const Obj*> AllReferrers(std::string_view rel, std::string_view id) const;
  // How many objects AllReferrers gives, without the list: a logarithm of the store.
  size_t AllReferrersCount(std::string_view rel, std::string_view id) const;
  // The live objects of the class whose text property `prop` is exactly `value`, in Live
  // order. Answered from the store's index when Store::indexText named the pair (also for
  // changes this transaction made so far), else by a walk of the class.
  std::vector<const Obj*> WithText(std::string_view cls, std::string_view prop,
                                   std::string_view value) const;
  // The live objects of the class that its index `name` (Store::indexKeys) finds under
  // `key`, in Live order, also after changes this transaction made so far; costs the objects
  // found. Throws Error when the class has no such index.
  std::vector<const Obj*> WithKey(std::string_view cls, std::string_view name,
                                  std::string_view key) const;
  // The keys of the class's ordered index `name` (Store::indexKeys with `ordered`) that begin
  // with `prefix` and find a live object, greatest byte order first, each handed to `each`
  // until it answers false; also after changes this transaction made so far. Costs the keys
  // visited. `each` must not change the transaction. Throws Error when the class has no such
  // ordered index.
  void KeysDescending(std::string_view cls, std::string_view name, std::string_view prefix,
                      const std::function<bool(std::string_view key)>& each) const;
  // How many objects, deleted ones too, the class's newest-first index `name`
  // (Store::indexNewest) holds under `key`, also after changes this transaction made so far;
  // nullopt when the class has no such index.
  std::optional<size_t> CountNewest(std::string_view cls, std::string_view name,
                                    std::string_view key) const;
  // Every key of the class's newest-first index `name` with that count, in no particular
  // order; false when the class has no such index.
  bool KeysOfNewest(std::string_view cls, std::string_view name,
                    const std::function<void(std::string_view key, size_t count)>& each) const;
  // The live objects that the newest-first indexes `name` of the classes find under the keys,
  // each once, newest Created first and equal times by id (as a query answers), handed to
  // `each` until it answers false; also after changes this transaction made so far. With
  // `after`, only those that come after that place in the order, found by a search in each
  // key's list: a walk taken up again in a later transaction costs what it hands out, not
  // what lies before its place. Costs the objects handed out and a logarithm of the number of
  // keys for each. `each` must not change the transaction. Throws Error when a class has no
  // such index.
  struct NewestKey {
    std::string_view cls, key;
  };
  // A place in that order: just behind an object of that creation time and id.
  struct NewestPlace {
    Time created;
    std::string_view id;
  };
  void EachNewest(std::string_view name, const std::vector<NewestKey>& keys,
                  const std::function<bool(const Obj&)>& each,
                  const NewestPlace* after = nullptr) const;
  // The objects, deleted ones too, one of whose texts of the index `name` (Store::indexGrams)
  // contains `needle` byte for byte, each once, in no particular order, handed with those texts
  // to `each` until it answers false; also after changes this transaction made so far. Costs
  // what CostContaining gives for the needle. `each` must not change the transaction. Throws
  // Error when the store has no such index.
  void EachContaining(std::string_view name, std::string_view needle,
                      const GramIndex::Each& each) const;
  // How many objects EachContaining looks at for the needle (GramIndex::cost); nullopt when the
  // store has no such index.
  std::optional<size_t> CostContaining(std::string_view name, std::string_view needle) const;
  // A mark of the objects of exactly that class, for a cache of what is derived from them:
  // it differs from every mark given before once an object of the class may have changed
  // (added, removed, undone, or handed out by Mut in a transaction that has ended). Nullopt
  // while this transaction holds an object of the class for changing (Mut, Add), since that
  // may change it at any time.
  std::optional<uint64_t> ClassMark(std::string_view cls) const;
  // The store this transaction belongs to, by a number no other store of this process has
  // had or will have (also one made later at the same address): marks are counted per store,
  // so a cache that may meet more than one store keys by both.
  uint64_t StoreSerial() const;
  // The setting when it is a non-empty text, else `def`.
  std::string SettingStr(std::string_view key, std::string_view def) const;
  // The setting when it is a number (a fraction is cut off toward zero), else `def`.
  int64_t SettingInt(std::string_view key, int64_t def) const;
  // "Now" for this transaction: the store's clock, read on the first call, in UTC; every
  // later call in the same transaction gives the same instant, so that rules agree.
  Time now() const;
  // What the higher layers attached to the store (Store::context).
  const UserData& context() const;

  // ---- changing (Write only) ----
  // Write access to a stored object (null for null). The object's state before this
  // transaction is recorded on the first call.
  Obj* Mut(const Obj* o);
  Obj* Mut(std::string_view id);
  // Enters an object: a missing id becomes newID(), a zero Created becomes now(), and
  // Modified becomes now(). An object under the same id is replaced. Returns the stored
  // object.
  Obj* Add(Obj o);
  // Removes the object for good; an unknown id is no error.
  void Remove(std::string_view id);
  // Advances the counter of numbered objects: 2 on a new document, never below 2. Throws
  // Error, changing nothing, when the counter stands at the largest number already.
  int64_t NextNum();
  // Raises the counter to `n` when that is higher (numbers taken over from elsewhere).
  void RaiseSeq(int64_t n);
  MapEdit<std::string> Secrets();
  MapEdit<Json> Sessions();
  MapEdit<PerfList> Perf();
  // One computer's sample list changed in the three ways the history grows; the journal keeps
  // only what each step changed, so a report need not copy a list of thousands of samples.
  // The list is made when missing (or not a list).
  void PerfAppend(std::string_view id, PerfSample sample);
  // Replaces the newest sample; appends when there is none.
  void PerfReplaceLast(std::string_view id, PerfSample sample);
  // Drops the `n` oldest samples (all when there are fewer).
  void PerfDropOldest(std::string_view id, size_t n);
  MapEdit<Json> States();
  MapEdit<Json> Settings();
  // The list sections as a whole (null until something is stored).
  Json& Lists();
  Json& Nav();
  // The outbox as a whole (null until something is stored): the journal keeps a copy of all
  // of it. Change it through the reference only until the next Outbox… call of this Tx.
  OutboxList& Outbox();
  // The outbox changed in the three ways mail is queued, sent and cut; the journal keeps only
  // what each step changed, so that a transaction that queues a mail or two need not copy an
  // outbox of hundreds. Appends `r`; an outbox that is no list becomes an empty list first.
  void OutboxAppend(OutboxRecord r);
  // Drops the oldest records that `drop` accepts, at most `n` of them, in one pass; returns
  // how many it dropped. `drop` must not change the transaction.
  size_t OutboxDrop(size_t n, const std::function<bool(const OutboxRecord&)>& drop);
  // The record at `i` (below D().Outbox.size()) for changing.
  OutboxRecord& OutboxMut(size_t i);

  // Runs fn. When fn throws, exactly the changes fn made through this Tx are undone and
  // the exception propagates; the transaction goes on with its earlier changes in place
  // (and the enclosing Write still undoes everything when it throws in the end). Savepoints
  // nest. Inside fn, change objects and list sections only through pointers and references
  // fn itself obtained (Mut, Add, Lists, …): a pointer kept from before the savepoint
  // changes the object without the savepoint noticing.
  void Savepoint(const std::function<void()>& fn);

  // Work to start once the enclosing Write has returned normally, run on the writer's thread
  // after the store's lock is released, in the order added (a webhook for an event, which
  // must not leave for a change that was undone). Dropped when the Write throws, or when the
  // Savepoint it was added in throws. Must not throw (what it throws is logged and dropped).
  void AfterCommit(std::function<void()> fn);

 private:
  friend class Store;
  friend struct AfterCommitRun;
  template <typename V>
  friend class MapEdit;
  struct Journal;

  explicit Tx(Store& s);
  Journal& journal();
  // Brings the indexes of texts (all, or only `only`) and the index of relations up to date
  // with the objects this transaction may have changed through the pointers Mut and Add gave
  // out.
  void refreshTextIndexes(KeyIndex* only = nullptr) const;
  void refreshNewest(NewestIndex& only) const;
  void refreshGrams(GramIndex& only) const;
  // All relations, or only `rel`.
  void refreshRelIndex(std::string_view rel = {}) const;
  // The set of deleted objects, with the objects handed out for changing as they are now.
  void refreshDeleted() const;
  // Takes the object under `key` out of every index / enters it.
  void unindexObj(const std::string& key, Obj& o);
  void indexObj(const std::string& key, Obj* o);
  // Notes that an object of the class was handed out for changing (Tx::ClassMark).
  void holdClass(const std::string& cls);
  // Called when the Write's function returned normally, before the lock is released.
  void commit();
  void noteKey(TextMap<std::string>& map, std::string_view key);
  void noteKey(TextMap<Json>& map, std::string_view key);
  void noteKey(TextMap<PerfList>& map, std::string_view key);
  Json& wholeValue(Json& v);
  // Undoes the journal's entries from `mark` on, newest first, and drops them.
  void rollbackTo(size_t mark) noexcept;
  void rollback() noexcept;

  Store& s_;
  std::unique_ptr<Journal> j_;  // made on the first change
  std::vector<std::function<void()>> afterCommit_;
  mutable std::optional<Time> now_;
  std::shared_ptr<void>* spent_ = nullptr;  // where the journal goes when this ends (commit)
};

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // The data directory (its path, file system, master keys and claim) and the 32-byte
  // data key; fixed after opening, so they may be read without any lock. The store's copy
  // of the DataDir keeps a claim made before opening alive as long as the store lives.
  const DataDir& dataDir() const { return dataDir_; }
  const std::string& dir() const { return dataDir_.path(); }
  const std::string& key() const { return key_; }

  // Where transactions read the time of day. Called from any thread under the store's
  // lock, so it must be thread-safe and must not open a transaction.
  using Clock = std::function<Time()>;
  // Set-up only, before other threads use the store. The clock every transaction reads
  // its now() from (Time::now unless set; an empty clock restores that).
  void setClock(Clock clock);
  // Keeps the objects of `cls` (deleted ones too) findable by the exact text of their
  // property `prop`, for Tx::WithText; a missing or non-text property counts as "". Takes the
  // lock, so it must be called outside every transaction; a pair named twice is indexed once.
  void indexText(std::string_view cls, std::string_view prop);
  // Keeps the objects of `cls` (deleted ones too) findable by the texts `keys` derives from
  // each, under the index's `name`, for Tx::WithKey; kept up to date by every transaction, its
  // undo and its savepoints, as the text indexes are. Takes the lock, as indexText; a name
  // given twice for a class keeps the first index. An `ordered` index also keeps its keys in
  // byte order, for Tx::KeysDescending (the largest of a family of keys without a walk).
  void indexKeys(std::string_view cls, std::string_view name, IndexKeys keys, bool ordered = false);
  // As indexKeys, with each text's objects kept newest first (Created descending, equal times
  // by id), for Tx::EachNewest: a query that stops after its first rows takes them without a
  // walk of the class. A name given twice for a class keeps the first index.
  void indexNewest(std::string_view cls, std::string_view name, IndexKeys keys);
  // Keeps every object (deleted ones too) findable by any piece of the texts `texts` derives
  // from it, under the index's `name`, for Tx::EachContaining; kept up to date by every
  // transaction, its undo and its savepoints, as the key indexes are. Takes the lock, as
  // indexText; a name given twice keeps the first index.
  void indexGrams(std::string_view name, GramTexts texts);
  // Objects of higher layers attached to this store (the model's event listeners, for
  // instance), reached from a transaction through Tx::context().
  UserData& context() { return context_; }

  // Between two of many short writes of one task: lets the writers that wait meanwhile go
  // first (RwLock::letWritersIn). Outside every transaction.
  void letWritersIn() const { mu_.letWritersIn(); }

  // Runs fn(const Tx&) under the shared lock and returns its result.
  template <typename F>
  std::invoke_result_t<F&, const Tx&> Read(F&& fn) const {
    std::shared_lock lock(mu_);
    const Tx tx(const_cast<Store&>(*this));
    return fn(tx);
  }

  // Runs fn(Tx&) under the exclusive lock and returns its result. The store becomes dirty
  // only when fn returns normally; when fn throws, every change it made is undone before
  // the exception propagates.
  template <typename F>
  std::invoke_result_t<F&, Tx&> Write(F&& fn) {
    using R = std::invoke_result_t<F&, Tx&>;
    AfterCommitRun after;  // declared before the lock, so it runs once the lock is released
    std::unique_lock lock(mu_);
    Tx tx(*this);
    try {
      if constexpr (std::is_void_v<R>) {
        fn(tx);
        tx.commit();
        dirty_ = true;
        after.take(tx);
      } else {
        R result = fn(tx);
        tx.commit();
        dirty_ = true;
        after.take(tx);
        return std::forward<R>(result);
      }
    } catch (...) {
      tx.rollback();
      throw;
    }
  }

  // The settings as the last committed Write left them, without the store's lock: for code
  // that reads settings alone on every request (the network check), which must not queue
  // behind writers. An immutable copy, published when a Write that changed settings commits.
  std::shared_ptr<const TextMap<Json>> settings() const;
  // "Now" by the store's clock, without a transaction, in UTC.
  Time now() const;

  // Writes the whole document to DataDir::kDb as it stood when the save began, keeping the
  // previous good file as DataDir::kDbBackup. Saves run one at a time. The document is
  // encoded in pieces, each under the shared lock for a fraction of a millisecond; between
  // them transactions go on, and one that changes a part not written yet first keeps a copy
  // of it as it was for the save. Compression, encryption and the file steps hold no lock.
  // Must be called outside any transaction. Neither reads nor changes the dirty flag. Throws
  // on failure (a file step's as "Datenbank nicht gespeichert: " and the system's text, its
  // code kept); the file on disk is then the previous one, and no temporary file is left.
  void Save();
  // Saves when a Write succeeded since the last flush. A failed save marks the store
  // dirty again (so the next call retries), is logged ("Speichern fehlgeschlagen: …") and
  // rethrown.
  void FlushIfDirty();

  // For tests of saves, set before other threads use the store: the text encoded under one
  // hold of the lock (0: the store's own bound), and work run on the saving thread after each
  // piece, outside the lock.
  struct SaveSeams {
    size_t pieceBytes = 0;
    std::function<void()> betweenPieces;
  };
  void setSaveSeams(SaveSeams seams);

 private:
  friend class Tx;
  template <typename V>
  friend class MapEdit;
  friend std::unique_ptr<Store> OpenStore(const DataDir& dir);
  friend std::unique_ptr<Store> ScratchStore(const Store& like, Data seed);

  Store(const DataDir& dir, std::string key);
  void load();
  Data readDbFile(std::string_view name);
  // Renames the damaged database file `name` to name + ".defekt-YYYYMMDD-HHMMSS" (UTC, with
  // "-2", "-3", … when taken) and returns the new name; throws when it cannot.
  std::string keepDamaged(std::string_view name);
  void index(const std::string& id, Obj* o);
  // `rels`: the relations the object was entered with (Tx::Journal::relsEntered).
  void unindex(const std::string& id, Obj& o, const Rels& rels);
  // The document's map key of an object it holds (mostly its ID). Under the lock.
  std::string_view keyOf(const Obj* o) const;
  void publishSettings();
  // Gives the class a new mark (Tx::ClassMark). Under the exclusive lock.
  void touchClass(std::string_view cls);
  struct RelIndex;
  struct Saving;
  // A save under way keeps, before the first change since it began, what the key of a part
  // held then (null: nothing), unless it has written that already. Called by writers with
  // the exclusive lock held, before they change it.
  void keepObject(std::string_view key, const Obj* now);
  void keepSecret(std::string_view key, const std::string* now);
  void keepEntry(const TextMap<Json>& map, std::string_view key, const Json* now);
  void keepPerf(std::string_view key, const PerfList* now);
  void keepValue(const Json& v);  // lists or nav
  void keepOutbox();
  // The save's piece of the document from where it stands; false once it is all written.
  bool encodePiece(Saving& sv, DataWriter& w, std::string& text, size_t budget);
  // The index of the class under that name (made by indexText, or by indexKeys), or null;
  // whether the class has any. Guarded by mu_.
  KeyIndex* keyIndexOf(std::string_view cls, std::string_view name, bool ofText) const;
  bool indexesClass(std::string_view cls) const;
  NewestIndex* newestIndexOf(std::string_view cls, std::string_view name) const;
  GramIndex* gramIndexOf(std::string_view name) const;
  void addKeyIndex(std::string_view cls, std::string_view name, bool ofText, IndexKeys keys,
                   bool ordered = false);

  const DataDir dataDir_;
  const std::string key_;
  FileSystem& fs_;  // the DataDir's
  Clock clock_;

  mutable RwLock mu_;
  Data D_;              // guarded by mu_
  bool dirty_ = false;  // guarded by mu_
  // The objects of each class, and every object, by id; the ids are the document's own
  // texts (its map keys). Guarded by mu_.
  TextMap<std::map<std::string_view, Obj*>> byClass_;
  IdIndex byId_;
  // The indexes indexText and indexKeys made, few; guarded by mu_.
  std::vector<std::unique_ptr<KeyIndex>> keyIndexes_;
  std::vector<std::unique_ptr<NewestIndex>> newestIndexes_;  // made by indexNewest; mu_
  std::vector<std::unique_ptr<GramIndex>> gramIndexes_;      // made by indexGrams; mu_
  std::unique_ptr<RelIndex> rels_;                           // guarded by mu_
  DeletedIndex deleted_;                                     // guarded by mu_
  // Tx::ClassMark's marks by class, drawn from one counter (0: unchanged since opening);
  // guarded by mu_.
  TextMap<uint64_t> classMarks_;
  uint64_t lastMark_ = 0;
  const uint64_t serial_;  // Tx::StoreSerial
  // The save under way, or null. Set and advanced by the saving thread under the shared lock
  // (writers are kept out then), read and added to by writers.
  Saving* saving_ = nullptr;
  std::atomic<std::shared_ptr<const TextMap<Json>>> settings_;
  SaveSeams seams_;

  std::mutex saveMu_;    // held for a whole save
  bool legacy_ = false;  // guarded by saveMu_ (after opening)
  // What "data.enc" holds as far as this store knows: a file it read or wrote itself, of
  // this size. Only such a file may become the backup. Guarded by saveMu_.
  bool diskGood_ = false;
  size_t diskSize_ = 0;
  size_t packedHint_ = 0;  // compressed size of the last save; saveMu_

  bool scratch_ = false;  // made by ScratchStore: never saved

  UserData context_;  // last: what is attached may refer to the store, so it goes first
};

// A setting of `settings` when it is a non-empty text, else `def` (as Tx::SettingStr).
std::string settingStr(const TextMap<Json>& settings, std::string_view key, std::string_view def);

// Opens (creating where needed) the data directory and reads the database: "data.enc",
// else the plain "data.json" of an earlier version; when the present file cannot be read,
// "data.enc.bak", then "data.json.bak"; opening from a backup logs one line, and a damaged
// "data.enc" is first renamed aside (Store::keepDamaged) so that no save overwrites it. A
// directory with neither file but a backup opens from the backup. Errors: "Datenschlüssel:
// …" (the key file's error, code kept; also a missing key file beside a database), "Datenbank
// nicht lesbar: …" (no file reads), "Ordner anhaenge nicht angelegt: …". All file
// access of the store goes through the DataDir's file system and its key file is
// protected under the DataDir's master keys. The store keeps a copy of `dir` (and with it
// any claim); claim before opening.
std::unique_ptr<Store> OpenStore(const DataDir& dir);

// A store in memory alone that holds `seed` (its objects indexed as those of an opened
// document), for work done on a copy of some of `like`'s objects without holding `like`'s
// lock. It reads the time from `like`'s clock; it has none of `like`'s text and key indexes
// (Tx::WithText walks the class, Tx::WithKey and KeysDescending fail) and nothing in its
// context; Save refuses. Call outside every transaction of `like`.
std::unique_ptr<Store> ScratchStore(const Store& like, Data seed);

// ---- template members ----

template <typename V>
V& MapEdit<V>::operator[](std::string_view key) {
  tx_.noteKey(map_, key);
  auto it = map_.find(key);
  if (it == map_.end()) it = map_.emplace(std::string(key), V{}).first;
  return it->second;
}

template <typename V>
V* MapEdit<V>::find(std::string_view key) {
  auto it = map_.find(key);
  if (it == map_.end()) return nullptr;
  tx_.noteKey(map_, key);
  return &it->second;
}

template <typename V>
void MapEdit<V>::erase(std::string_view key) {
  auto it = map_.find(key);
  if (it == map_.end()) return;
  tx_.noteKey(map_, key);
  map_.erase(it);
}

}  // namespace pelkar
