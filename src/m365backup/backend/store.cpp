/*
 * Opens the store that a target configuration names and reads many keys from one store in
 * parallel, handing back each key's failure as a captured exception that isMbNotFound can classify
 * by type.
 */
#include "m365backup/backend/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "m365backup/backend/s3.h"

namespace pelkar {

bool isMbNotFound(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const mbNotFoundError&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::shared_ptr<mbStore> mbOpenStore(const std::string& dataDir, mbStorageCfg cfg) {
  if (cfg.Kind.empty() || cfg.Kind == "local") {
    return std::make_shared<mbLocalStore>(cfg.Path.empty() ? joinPath(dataDir, "repo") : cfg.Path);
  }
  if (cfg.Kind == "s3") return std::make_shared<mbS3Store>(std::move(cfg));
  throw Error(fmt::format("unbekanntes Speicherziel {}", goQuote(cfg.Kind)));
}

mbGetManyResult mbGetMany(const CancelCtx& ctx, mbStore& store,
                          const std::vector<std::string>& keys) {
  constexpr size_t kReaders = 8;
  mbGetManyResult r;
  r.data.resize(keys.size());
  r.errors.resize(keys.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add gives each index to exactly one reader, so the slots, sized beforehand, need no
    // lock.
    for (size_t i; (i = next.fetch_add(1)) < keys.size();) {
      try {
        ctx.check();
        r.data[i] = store.Get(ctx, keys[i]);
      } catch (...) {
        r.errors[i] = std::current_exception();
      }
    }
  };
  {
    // The calling thread reads as well: 20 keys start 7 threads, a single key none. The jthreads
    // join at the end of this block, so `r` is complete before it is returned.
    std::vector<std::jthread> readers;
    const size_t n = std::min(kReaders, keys.size());
    for (size_t t = 0; t + 1 < n; ++t) readers.emplace_back(work);
    if (n > 0) work();
  }
  return r;
}

}  // namespace pelkar
