/*
 * Walks objects or counted items either within one transaction handed in or in a series of short
 * reads of the store. The walks run through inReads, which repeats a read until its callback
 * answers false; walkFrom carries the last key from one read to the next, and each() carries an
 * index. With a caller's transaction, endless() keeps spent() false, so a single pass finishes the
 * work.
 */
#include "store/read_slices.h"

#include <algorithm>
#include <string>
#include <thread>

#include "store/store.h"

namespace pelkar {

namespace {

const SliceSeams& defaults() {
  static const SliceSeams seams;
  return seams;
}

const SliceSeams& endless() {
  static const SliceSeams seams{std::chrono::steady_clock::duration::max(), {}};
  return seams;
}

}  // namespace

void beforeSlice() {
  std::this_thread::yield();
}

SlicedReads::SlicedReads(const Tx& tx) : tx_(&tx), seams_(endless()) {}

// Only a reference to the seams is kept, so seams passed in must outlive this object; the defaults
// are statics for the same reason.
SlicedReads::SlicedReads(const Store& store, const SliceSeams* seams)
    : store_(&store), seams_(seams ? *seams : defaults()) {}

bool SlicedReads::spent(Clock::time_point start) const {
  return Clock::now() - start >= seams_.slice;
}

void SlicedReads::inReads(
    const std::function<bool(const Tx&, Clock::time_point start)>& read) const {
  if (tx_) {
    read(*tx_, Clock::now());
    return;
  }
  for (bool first = true, more = true; more; first = false) {
    if (!first && seams_.between) seams_.between();
    beforeSlice();
    // The clock starts inside the read, so time spent waiting for the store is not charged to the
    // slice.
    more = store_->Read([&](const Tx& tx) { return read(tx, Clock::now()); });
  }
}

void SlicedReads::once(const std::function<void(const Tx&)>& fn) const {
  if (tx_) {
    fn(*tx_);
  } else {
    store_->Read(fn);
  }
}

void SlicedReads::each(size_t n, const std::function<void(const Tx&, size_t)>& fn) const {
  if (n == 0) return;
  // Lives outside the reads: with n = 5 and a slice spent after two calls, the first read handles
  // 0 and 1 and the next starts at 2.
  size_t i = 0;
  inReads([&](const Tx& tx, Clock::time_point start) {
    do {
      fn(tx, i);
    } while (++i < n && !spent(start));
    return i < n;
  });
}

void SlicedReads::all(const std::function<void(const Tx&, const Obj&)>& fn) const {
  walk({}, [&](const Tx& tx, const Obj& o) {
    fn(tx, o);
    return true;
  });
}

void SlicedReads::until(const std::function<bool(const Tx&, const Obj&)>& fn) const {
  walk({}, fn);
}

void SlicedReads::ofClass(std::string_view cls,
                          const std::function<void(const Tx&, const Obj&)>& fn) const {
  walk(cls, [&](const Tx& tx, const Obj& o) {
    fn(tx, o);
    return true;
  });
}

void SlicedReads::deleted(const std::function<void(const Tx&, const Obj&)>& fn,
                          const std::function<bool(std::string_view cls)>& ofClass) const {
  walkFrom(
      [&](const Tx& tx, std::string_view after, const std::function<bool(const Obj&)>& visit) {
        tx.EachDeletedAfter(after, visit, ofClass);
      },
      [&](const Tx& tx, const Obj& o) {
        fn(tx, o);
        return true;
      });
}

std::vector<size_t> SlicedReads::live(
    std::string_view cls, const std::function<bool(const Tx&, const Obj&)>& keep) const {
  // The creation times in the order met; times 30, 10, 20 give the order 1, 2, 0, each a place
  // among the kept objects.
  std::vector<Time> created;
  walk(cls, [&](const Tx& tx, const Obj& o) {
    if (!o.Deleted && keep(tx, o)) created.push_back(o.Created);
    return true;
  });
  std::vector<size_t> order(created.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Met by id, so that equal times stay in id order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return created[a] < created[b]; });
  return order;
}

void SlicedReads::walk(std::string_view cls,
                       const std::function<bool(const Tx&, const Obj&)>& fn) const {
  walkFrom(
      [&](const Tx& tx, std::string_view after, const std::function<bool(const Obj&)>& visit) {
        if (cls.empty()) {
          tx.EachAfter(after, visit);
        } else {
          tx.EachOfClassAfter(cls, after, visit);
        }
      },
      fn);
}

void SlicedReads::walkFrom(const Source& from,
                           const std::function<bool(const Tx&, const Obj&)>& fn) const {
  std::string after;  // the key of the last object visited; "" before the first
  inReads([&](const Tx& tx, Clock::time_point start) {
    const Obj* last = nullptr;
    bool more = false;
    const auto visit = [&](const Obj& o) {
      // At least one object a read, however short the slice.
      if (last && spent(start)) {
        // This object has not gone to fn; the next read meets it, because the walk resumes after
        // `last`.
        more = true;
        return false;
      }
      last = &o;
      return fn(tx, o);
    };
    from(tx, after, visit);
    // Taken while the read is still open, as `last` points at an object of this transaction. When
    // fn itself stopped the walk, more is still false and no further read follows.
    if (more) after = tx.KeyOf(*last);
    return more;
  });
}

}  // namespace pelkar
