#pragma once
// A computation that looks at many objects without holding the store for all of them: inside
// a transaction the caller holds, everything in that one; or in reads of the store of a short
// slice each, so that a writer waits for one slice, not for the whole computation. Each object
// is seen in one read, with whatever is looked up beside it in that read; an answer that sums
// over many objects is, for a store changed meanwhile, the sum of their states as found.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace pelkar {

class Store;
class Tx;
struct Obj;

// What the store's lock is held for at most, roughly, per read; and for tests, work run
// between two reads, outside the lock. Short: a writer waits for the rest of the slice under
// way, and a reader the system preempts inside it holds the writer for as long as it is kept
// off its core, which on a busy machine is the more likely the longer the slice.
struct SliceSeams {
  std::chrono::steady_clock::duration slice = std::chrono::microseconds(500);
  std::function<void()> between;
};

// Called before each read of a slice, outside the lock: gives the processor up to whatever
// else waits for it, so that the read starts on a fresh turn of the scheduler. A reader that
// the scheduler takes off its processor inside its slice holds every writer (and the readers
// queued behind it) until it gets one back, which on a busy machine is milliseconds; one that
// starts on a fresh turn is rarely taken off within half a millisecond. On an idle processor
// this returns at once.
void beforeSlice();

class SlicedReads {
 public:
  // Everything in `tx`, which must outlive this.
  explicit SlicedReads(const Tx& tx);
  // In reads of `store` (which must outlive this); without seams, the defaults.
  explicit SlicedReads(const Store& store, const SliceSeams* seams = nullptr);

  // fn in one read.
  void once(const std::function<void(const Tx&)>& fn) const;
  // each(tx, i) for i = 0 … n-1 in order, as many to a read as fit in a slice (at least one).
  void each(size_t n, const std::function<void(const Tx&, size_t)>& fn) const;
  // fn(tx, o) for every object, deleted ones too, by key as Tx::EachAfter walks them, each read
  // resuming after the last object visited: for a store unchanged meanwhile the walk of one
  // read, else an object entered or removed meanwhile is met or not by where the walk stands.
  void all(const std::function<void(const Tx&, const Obj&)>& fn) const;
  // As all, until fn answers false.
  void until(const std::function<bool(const Tx&, const Obj&)>& fn) const;
  // As all, for the objects of exactly the class (deleted ones too) from the class's index: a
  // walk of the class, not of the store.
  void ofClass(std::string_view cls, const std::function<void(const Tx&, const Obj&)>& fn) const;
  // As all, for the deleted objects alone, of the classes `ofClass` accepts (every class when
  // it is empty), from the store's set of them (Tx::EachDeletedAfter): a walk of the deleted
  // objects, not of the store.
  void deleted(const std::function<void(const Tx&, const Obj&)>& fn,
               const std::function<bool(std::string_view cls)>& ofClass = {}) const;
  // keep(tx, o) for every live object of exactly the class, by id as the class's walk of one
  // read would, each read resuming after the last object visited; then the Live order (Created,
  // then id) of those `keep` answered true for, as their places among them: keep may gather what
  // it needs of each object in the read that found it, to be used in that order afterwards,
  // outside the lock.
  std::vector<size_t> live(std::string_view cls,
                           const std::function<bool(const Tx&, const Obj&)>& keep) const;

 private:
  using Clock = std::chrono::steady_clock;
  // read(tx, start) in reads until it answers false (done); in the caller's transaction once,
  // with a slice that never ends.
  void inReads(const std::function<bool(const Tx&, Clock::time_point start)>& read) const;
  bool spent(Clock::time_point start) const;
  // The objects `from` hands out after a key, by key, each to `visit` until it answers false.
  using Source = std::function<void(const Tx&, std::string_view after,
                                    const std::function<bool(const Obj&)>& visit)>;
  // fn(tx, o) for the objects of `from`, in reads of a slice each, until fn answers false.
  void walkFrom(const Source& from, const std::function<bool(const Tx&, const Obj&)>& fn) const;
  // fn(tx, o) for the objects of the class (of every class when empty), deleted ones too.
  void walk(std::string_view cls, const std::function<bool(const Tx&, const Obj&)>& fn) const;

  const Tx* tx_ = nullptr;
  const Store* store_ = nullptr;
  const SliceSeams& seams_;
};

}  // namespace pelkar
