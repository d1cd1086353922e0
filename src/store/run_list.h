#pragma once
// A sorted set of small entries kept in runs of neighbouring memory: a vector of sorted
// vectors, each at most twice `run` long. A walk in order reads the entries one cache line
// after another instead of chasing a tree node per entry (a cold tree of a large index costs
// a wait for memory at every step); joining or leaving costs a search in the runs and a move
// of at most 2 * `run` entries and of the runs' handles, whatever the set holds.
//
// Like std::set: an entry equivalent under `Less` to one held is not entered again, and erase
// removes the equivalent one. Every change invalidates the cursors. Not thread-safe beyond
// what a const std::set allows.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace pelkar {

template <typename Entry, typename Less>
class RunList {
 public:
  explicit RunList(size_t run = 128) : run_(run < 1 ? 1 : run) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // False when an equivalent entry is held already (nothing changes then).
  bool insert(const Entry& e) {
    if (runs_.empty()) {
      runs_.emplace_back(1, e);
      size_ = 1;
      return true;
    }
    auto r = runOf(e);
    if (r == runs_.end()) --r;  // past every entry: the last run takes it
    auto at = std::lower_bound(r->begin(), r->end(), e, less_);
    if (at != r->end() && !less_(e, *at)) return false;
    r->insert(at, e);
    ++size_;
    if (r->size() > 2 * run_) {
      // The upper half becomes a run of its own; the runs keep their order.
      std::vector<Entry> upper(r->begin() + std::ptrdiff_t(run_), r->end());
      r->resize(run_);
      // The lower half would keep the room of the whole: four times its entries, in every run
      // of a list that grows in the middle (an index of texts, where each of thousands of
      // lists grows so).
      r->shrink_to_fit();
      runs_.insert(r + 1, std::move(upper));
    }
    return true;
  }

  // False when no equivalent entry is held.
  bool erase(const Entry& e) {
    auto r = runOf(e);
    if (r == runs_.end()) return false;
    auto at = std::lower_bound(r->begin(), r->end(), e, less_);
    if (at == r->end() || less_(e, *at)) return false;
    r->erase(at);
    --size_;
    if (r->empty()) runs_.erase(r);
    return true;
  }

  // The entries from the greatest down. Valid while the list is unchanged.
  class Cursor {
   public:
    bool done() const { return cur_ == nullptr; }
    const Entry& operator*() const { return (*cur_)[at_]; }
    const Entry* operator->() const { return &(*cur_)[at_]; }
    void next() {
      if (at_ > 0) {
        --at_;
      } else if (cur_ == first_) {
        cur_ = nullptr;
      } else {
        --cur_;
        at_ = cur_->size() - 1;
      }
    }
    // The entry `k` steps further on inside the same run, or null: for a caller that asks for
    // what it will read ahead of time.
    const Entry* ahead(size_t k) const { return cur_ && at_ >= k ? &(*cur_)[at_ - k] : nullptr; }

   private:
    friend class RunList;
    const std::vector<Entry>* first_ = nullptr;
    const std::vector<Entry>* cur_ = nullptr;  // null: past the least entry
    size_t at_ = 0;
  };
  Cursor greatest() const {
    Cursor c;
    if (runs_.empty()) return c;
    c.first_ = &runs_.front();
    c.cur_ = &runs_.back();
    c.at_ = c.cur_->size() - 1;
    return c;
  }
  // The entries below a bound, from the greatest of them down: found by a search in the runs
  // and in one run, not by a walk from the greatest. `below(e, bound)` tells whether entry `e`
  // lies below the bound, in the list's order (false for every entry past some point of it).
  template <typename Bound, typename Below>
  Cursor under(const Bound& bound, Below below) const {
    Cursor c;
    if (runs_.empty()) return c;
    c.first_ = &runs_.front();
    auto r = std::partition_point(runs_.begin(), runs_.end(), [&](const std::vector<Entry>& run) {
      return below(run.back(), bound);
    });
    if (r != runs_.end()) {
      const auto at = std::partition_point(r->begin(), r->end(),
                                           [&](const Entry& e) { return below(e, bound); });
      if (at != r->begin()) {
        c.cur_ = &*r;
        c.at_ = size_t(at - r->begin()) - 1;
        return c;
      }
    }
    // Every entry of run r (or none is left) lies at or above the bound: the last of the run
    // before it is the greatest below.
    if (r == runs_.begin()) return Cursor{};
    --r;
    c.cur_ = &*r;
    c.at_ = r->size() - 1;
    return c;
  }

 private:
  // The first run whose greatest entry is not below `e`: the only one that may hold it.
  typename std::vector<std::vector<Entry>>::iterator runOf(const Entry& e) {
    return std::partition_point(runs_.begin(), runs_.end(),
                                [&](const std::vector<Entry>& r) { return less_(r.back(), e); });
  }

  size_t run_;
  size_t size_ = 0;
  std::vector<std::vector<Entry>> runs_;  // none empty
  Less less_;
};

}  // namespace pelkar
