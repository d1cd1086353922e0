/*
 * Spreads n changes over several store writes, each ending once its time slice is used up; the
 * overload without `end` passes an empty function on.
 */
#include "store/write_slices.h"

#include "store/store.h"

namespace pelkar {

void writeInSlices(Store& store, size_t n, const std::function<void(Tx&)>& begin,
                   const std::function<void(Tx&, size_t)>& each,
                   std::chrono::steady_clock::duration slice) {
  writeInSlices(store, n, begin, each, {}, slice);
}

void writeInSlices(Store& store, size_t n, const std::function<void(Tx&)>& begin,
                   const std::function<void(Tx&, size_t)>& each,
                   const std::function<void(Tx&)>& end, std::chrono::steady_clock::duration slice) {
  using Clock = std::chrono::steady_clock;
  // `i` outlives each write; n = 0 makes none, so not even `begin` runs.
  for (size_t i = 0; i < n;) {
    if (i > 0) store.letWritersIn();
    store.Write([&](Tx& tx) {
      // Started inside the write, so waiting for the store costs no slice.
      const Clock::time_point until = Clock::now() + slice;
      if (begin) begin(tx);
      do {
        each(tx, i);
      } while (++i < n && Clock::now() < until);
      if (end) end(tx);
    });
  }
}

}  // namespace pelkar
