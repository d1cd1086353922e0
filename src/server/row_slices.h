#pragma once
// The list rows of one answer taken from the store in short reads, so that a writer waits for
// one slice of a listing, not for all of it: the first slice in the read that chose the
// objects, the rest by id in further reads. Each row shows one state of its object, and the
// rows are those the choice gave, in its order; an object gone before its row was taken makes
// the answer one to take again in a single read (take with oneRead). An answer that looks at
// every object of the store (walk) makes its choice in slices too.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/timeutil.h"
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

class RowSlices {
 public:
  using Seams = SliceSeams;
  // `caller` must outlive the rows. Without seams, the defaults.
  explicit RowSlices(const Perm& caller, const Seams* seams = nullptr);
  // All rows in the read that chose them.
  static const Seams& oneRead();
  // The rows `choose` adds in a read of the store: in slices, or with `sliced` false all in
  // that read; when an object of them is gone before its row was taken, `choose` runs again in
  // a single read, so it must start its own results afresh each time it is called.
  static std::vector<ListRow> take(const Store& store, const Perm& caller, bool sliced,
                                   const std::function<void(const Tx&, RowSlices&)>& choose);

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
  void add(const Tx& tx, const Obj& o);
  size_t size() const { return taken_.size() + later_.size(); }
  // After that read: the rows not yet taken, each slice in a read of its own. False when an
  // object of them is gone meanwhile.
  bool takeRest(const Store& store);
  // The rows, written after the reads.
  std::vector<ListRow> finish();

 private:
  const Perm& caller_;
  const Seams& seams_;
  std::optional<LiteRows> lite_;
  std::chrono::steady_clock::time_point start_;
  std::vector<LiteRows::Row> taken_;
  std::vector<std::string> later_;  // the ids of the rows after the taken ones
};

}  // namespace pelkar
