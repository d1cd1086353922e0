#pragma once
// Many objects changed without holding the store for all of them: a job that looked at them in
// short reads (read_slices.h) and decided outside the lock what to change writes it in short
// writes, and the writers that came meanwhile go between two of them.

#include <chrono>
#include <cstddef>
#include <functional>

namespace pelkar {

class Store;
class Tx;

// each(tx, i) for i = 0 … n-1 in order, as many to a write as fit in about `slice` (at least
// one), letting the writers that wait go first between two writes (Store::letWritersIn).
// `begin(tx)`, when set, runs at the start of every write. A write that throws ends the
// series: its own changes are undone, those of the writes before it stay.
void writeInSlices(Store& store, size_t n, const std::function<void(Tx&)>& begin,
                   const std::function<void(Tx&, size_t)>& each,
                   std::chrono::steady_clock::duration slice = std::chrono::milliseconds(2));
// As above, with `end(tx)` at the end of every write, after its last `each`: for what is done
// once for the changes of a write (an event of all it removed).
void writeInSlices(Store& store, size_t n, const std::function<void(Tx&)>& begin,
                   const std::function<void(Tx&, size_t)>& each,
                   const std::function<void(Tx&)>& end,
                   std::chrono::steady_clock::duration slice = std::chrono::milliseconds(2));

}  // namespace pelkar
