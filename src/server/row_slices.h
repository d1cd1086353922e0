#pragma once
// The list rows of one answer taken from the store in short reads, so that a writer waits for
// one slice of a listing, not for all of it. A choice that walks an index in the listing's
// order goes in parts, a read of a slice each, every part going on behind the last object the
// one before looked at, and takes its rows in the read that chose them. Of a choice that has
// to look at everything in one read, only the first slice's rows are taken there, the rest by
// id in further reads, each object asked again in the read that takes its row whether it
// still belongs in the answer. Each row shows one state of its object in which it belonged;
// an object that no longer does is left out, and a choice cut at its limit then takes the
// missing rows, after the last object it chose, in one more read. An answer that looks at
// every object of the store (walk) makes its choice in slices too. docs/listings.md tells
// what a reader may see.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "model/criteria.h"
#include "server/projections.h"
#include "store/read_slices.h"

namespace pelkar {

class Store;
class Tx;
struct Obj;
struct Perm;

// One encoded list row with the time it sorts by.
struct ListRow {
  Time created;
  std::string text;
};

class RowSlices;

// What a listing chooses and how its rows are asked again.
struct RowChoice {
  using Choose = std::function<void(const Tx&, RowSlices&)>;
  using Qualifies = std::function<bool(const Tx&, const Obj&)>;
  // The rows of the answer: adds the objects in the listing's order (newest Created first,
  // equal times by id), as long as RowSlices::size is below `limit`. A choice that can stop
  // and go on (queryPart) does so through RowSlices::place and RowSlices::pause: it is then
  // called again in the next read, to go on from that place with what it added so far. It
  // also runs again in the read that takes missing rows.
  Choose choose;
  // Whether the object still belongs in the answer, in a later read than the one that chose
  // it: readable by the caller, deleted or not as the listing lists, meeting its conditions.
  Qualifies qualifies;
  // The most rows the answer holds.
  size_t limit = 0;
  // The choice in the read that takes missing rows, when it differs from `choose` (which may
  // offer objects that earlier reads found); `choose` when empty.
  Choose again;
};

class RowSlices {
 public:
  using Seams = SliceSeams;
  // `caller` must outlive the rows. Without seams, the defaults.
  explicit RowSlices(const Perm& caller, const Seams* seams = nullptr);
  // All rows in the read that chose them.
  static const Seams& oneRead();
  // The rows `choice.choose` adds in reads of the store: while it pauses (RowSlices::pause),
  // in one read after another, each going on where the last stopped and taking its rows
  // there; a read whose choice does not pause takes the rows of its first slice there, and
  // with `later` the rest in slices afterwards, else all of them in that read. A row taken
  // after the read that chose it is one of an object that `qualifies` accepts in the read
  // that took it; when some are left out and the choice reached its limit, the choice runs
  // once more in a read of its own, whose objects after the last one chosen first fill the
  // answer up to its limit there and then. So every row shows its object as it belonged in
  // the answer, no row comes twice, the rows keep the listing's order, and an object that
  // belonged in it throughout is missing only from an answer full before it.
  static std::vector<ListRow> take(const Store& store, const Perm& caller, bool later,
                                   const RowChoice& choice, const Seams* seams = nullptr);

  // The rows of the objects `keep` accepts in a walk of every object of the store by id,
  // deleted ones too, that ends once it has `limit` rows: in reads of a slice each (seams as
  // for the constructor), every one resumed after the last object visited, and each row taken
  // in the read that accepted its object. For a store unchanged meanwhile these are the rows
  // of one read; else each row shows its object as the walk found it, and an object entered
  // or removed meanwhile is met or not by where the walk stands.
  static std::vector<ListRow> walk(const Store& store, const Perm& caller, size_t limit,
                                   const std::function<bool(const Tx&, const Obj&)>& keep,
                                   const Seams* seams = nullptr);

  // At the start of the read that chooses the rows.
  void begin(const Tx& tx);
  // The next row of the answer, in that read: taken now while its slice lasts, else later.
  // In the read that takes missing rows, only an object after the last one chosen first is
  // taken (at once), the others are passed over.
  void add(const Tx& tx, const Obj& o);
  // The next row of the answer, of an object an earlier read found and `qualifies` (of take)
  // must accept again; in the read that chooses the rows, with its place in the order.
  void addFound(std::string id, const Time& created);
  // Whether add would take the object: false in the read that takes missing rows for one at
  // or before the last chosen first, which a choice need not test any further.
  bool wants(const Obj& o) const;
  // For a choice that goes in parts (queryPart): where its walk stands, empty before the
  // first part; in the read that takes missing rows, behind the last object chosen first.
  std::optional<AnswerPlace>& place() { return place_; }
  // Asked by such a choice before each object it looks at: true once this read's slice is
  // spent (never before the read's first object, nor in the read that takes missing rows),
  // and the choice must then stop there, to be called again in a read of its own. A read
  // whose choice asks takes every row it adds at once.
  bool pause();
  // pause for queryPart.
  std::function<bool()> pauser() {
    return [this] { return pause(); };
  }
  size_t size() const { return taken_.size() + later_.size(); }
  // After that read: the rows not yet taken, each slice in a read of its own, each object
  // asked `qualifies` (without one, only whether it still exists). False when an object was
  // left out.
  bool takeRest(const Store& store, const RowChoice::Qualifies* qualifies = nullptr);
  // The rows, written after the reads.
  std::vector<ListRow> finish();

 private:
  const Perm& caller_;
  const Seams& seams_;
  std::optional<LiteRows> lite_;
  std::chrono::steady_clock::time_point start_;
  std::vector<LiteRows::Row> taken_;
  std::vector<std::string> later_;  // the ids of the rows after the taken ones
  std::optional<AnswerPlace> place_;
  // The last object chosen, by its place in the order, for the read that takes missing rows.
  Time lastCreated_;
  std::string lastID_;
  size_t chosen_ = 0;
  bool rowsLater_ = true;  // rows past a read's slice may wait for later reads
  bool asked_ = false;     // this read's choice asked pause
  bool paused_ = false;    // and was told to stop
  bool refilling_ = false;
};

}  // namespace pelkar
