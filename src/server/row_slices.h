#pragma once
// The list rows of one answer taken from the store in short reads, so that a writer waits for
// one slice of a listing, not for all of it: the first slice in the read that chose the
// objects, the rest by id in further reads. Each row shows one state of its object, and the
// rows are those the choice gave, in its order; an object gone before its row was taken makes
// the answer one to take again in a single read (take with oneRead).

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "server/projections.h"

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
  // What the store's lock is held for at most, roughly, per read; and for tests, work run
  // between two reads, outside the lock.
  struct Seams {
    std::chrono::steady_clock::duration slice = std::chrono::milliseconds(2);
    std::function<void()> between;
  };
  // `caller` must outlive the rows. Without seams, the defaults.
  explicit RowSlices(const Perm& caller, const Seams* seams = nullptr);
  // All rows in the read that chose them.
  static const Seams& oneRead();
  // The rows `choose` adds in a read of the store: in slices, or with `sliced` false all in
  // that read; when an object of them is gone before its row was taken, `choose` runs again in
  // a single read, so it must start its own results afresh each time it is called.
  static std::vector<ListRow> take(const Store& store, const Perm& caller, bool sliced,
                                   const std::function<void(const Tx&, RowSlices&)>& choose);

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
