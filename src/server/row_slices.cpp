#include "server/row_slices.h"

#include <utility>

#include "server/perm.h"
#include "store/read_slices.h"
#include "store/store.h"

namespace pelkar {

namespace {

using Clock = std::chrono::steady_clock;

const RowSlices::Seams& defaults() {
  static const RowSlices::Seams seams;
  return seams;
}

}  // namespace

const RowSlices::Seams& RowSlices::oneRead() {
  static const Seams seams{Clock::duration::max(), {}};
  return seams;
}

std::vector<ListRow> RowSlices::take(const Store& store, const Perm& caller, bool sliced,
                                     const std::function<void(const Tx&, RowSlices&)>& choose) {
  const auto attempt = [&](const Seams* seams) -> std::optional<std::vector<ListRow>> {
    RowSlices slices(caller, seams);
    store.Read([&](const Tx& tx) {
      slices.begin(tx);
      choose(tx, slices);
    });
    if (!slices.takeRest(store)) return std::nullopt;
    return slices.finish();
  };
  if (sliced) {
    if (auto rows = attempt(nullptr)) return std::move(*rows);
  }
  // In one read every row is taken in it, so none can be gone.
  return std::move(*attempt(&oneRead()));
}

std::vector<ListRow> RowSlices::walk(const Store& store, const Perm& caller, size_t limit,
                                     const std::function<bool(const Tx&, const Obj&)>& keep,
                                     const Seams* seams) {
  RowSlices slices(caller, seams);
  SlicedReads(store, &slices.seams_).until([&](const Tx& tx, const Obj& o) {
    if (!slices.lite_) slices.begin(tx);
    if (!keep(tx, o)) return true;
    slices.taken_.push_back(slices.lite_->take(tx, o));
    return slices.taken_.size() < limit;
  });
  return slices.finish();
}

RowSlices::RowSlices(const Perm& caller, const Seams* seams)
    : caller_(caller), seams_(seams ? *seams : defaults()) {}

void RowSlices::begin(const Tx& tx) {
  lite_.emplace(tx, &caller_);
  start_ = Clock::now();
}

void RowSlices::add(const Tx& tx, const Obj& o) {
  if (later_.empty() && Clock::now() - start_ < seams_.slice) {
    taken_.push_back(lite_->take(tx, o));
  } else {
    later_.push_back(o.ID);
  }
}

bool RowSlices::takeRest(const Store& store) {
  size_t next = 0;
  while (next < later_.size()) {
    if (seams_.between) seams_.between();
    const bool gone = store.Read([&](const Tx& tx) {
      const auto t0 = Clock::now();
      // At least one row a read, however short the slice.
      do {
        const Obj* o = tx.Get(later_[next]);
        if (!o) return true;
        taken_.push_back(lite_->take(tx, *o));
        ++next;
      } while (next < later_.size() && Clock::now() - t0 < seams_.slice);
      return false;
    });
    if (gone) return false;
  }
  later_.clear();
  return true;
}

std::vector<ListRow> RowSlices::finish() {
  std::vector<ListRow> rows;
  rows.reserve(taken_.size());
  for (const LiteRows::Row& r : taken_) rows.push_back(ListRow{r.obj.Created, lite_->finish(r)});
  return rows;
}

}  // namespace pelkar
