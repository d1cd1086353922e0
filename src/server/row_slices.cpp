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

std::vector<ListRow> RowSlices::take(const Store& store, const Perm& caller, bool later,
                                     const RowChoice& choice, const Seams* seams) {
  RowSlices slices(caller, seams);
  slices.rowsLater_ = later;
  // The choice, in as many reads as it pauses in.
  do {
    if (slices.lite_ && slices.seams_.between) slices.seams_.between();
    beforeSlice();
    store.Read([&](const Tx& tx) {
      if (!slices.lite_) slices.begin(tx);
      slices.start_ = Clock::now();
      slices.asked_ = slices.paused_ = false;
      choice.choose(tx, slices);
    });
  } while (slices.paused_);
  slices.chosen_ = slices.size();
  // A choice short of its limit held every object that belonged in the answer then; one that
  // reached it may have left out objects after its last that now move up into the answer.
  if (!slices.takeRest(store, &choice.qualifies) && slices.chosen_ >= choice.limit) {
    if (slices.seams_.between) slices.seams_.between();
    beforeSlice();
    store.Read([&](const Tx& tx) {
      slices.refilling_ = true;
      slices.place_ = AnswerPlace{slices.lastCreated_, slices.lastID_};
      (choice.again ? choice.again : choice.choose)(tx, slices);
    });
  }
  return slices.finish();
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
  if (refilling_) {
    if (wants(o)) taken_.push_back(lite_->take(tx, o));
    return;
  }
  lastCreated_ = o.Created;
  lastID_ = o.ID;
  if (later_.empty() && (!rowsLater_ || asked_ || Clock::now() - start_ < seams_.slice)) {
    taken_.push_back(lite_->take(tx, o));
  } else {
    later_.push_back(o.ID);
  }
}

void RowSlices::addFound(std::string id, const Time& created) {
  lastCreated_ = created;
  lastID_ = id;
  later_.push_back(std::move(id));
}

bool RowSlices::pause() {
  // Never before the first object of a read, so that every read moves on.
  if (!asked_) {
    asked_ = true;
    return false;
  }
  if (refilling_ || Clock::now() - start_ < seams_.slice) return false;
  paused_ = true;
  return true;
}

bool RowSlices::wants(const Obj& o) const {
  if (!refilling_) return true;
  // After the last chosen in the listing's order: older, or as old with a later id.
  return o.Created < lastCreated_ || (o.Created == lastCreated_ && o.ID > lastID_);
}

bool RowSlices::takeRest(const Store& store, const RowChoice::Qualifies* qualifies) {
  size_t next = 0;
  bool whole = true;
  while (next < later_.size()) {
    if (seams_.between) seams_.between();
    beforeSlice();
    store.Read([&](const Tx& tx) {
      const auto t0 = Clock::now();
      // At least one row a read, however short the slice.
      do {
        const Obj* o = tx.Get(later_[next]);
        if (o && (!qualifies || !*qualifies || (*qualifies)(tx, *o))) {
          taken_.push_back(lite_->take(tx, *o));
        } else {
          whole = false;
        }
        ++next;
      } while (next < later_.size() && Clock::now() - t0 < seams_.slice);
    });
  }
  later_.clear();
  return whole;
}

std::vector<ListRow> RowSlices::finish() {
  std::vector<ListRow> rows;
  rows.reserve(taken_.size());
  for (const LiteRows::Row& r : taken_) rows.push_back(ListRow{r.obj.Created, lite_->finish(r)});
  return rows;
}

}  // namespace pelkar
