#pragma once
// What the files of the open repository share, included by them and by no one else: the
// repository's private parts (a pack, a chunk's job in the put queue, the pack writers), the
// layout of the objects it stores (the AAD of each kind, the pack table's records, the object
// names' time stamp), the buffer sizes of its puts, and the wait that a cancelled context ends.
// The files: repo.cpp opens and creates a repository and holds the blob API (put, has, get),
// packer.cpp assembles packs and hands them to the pack writers, put_queue.cpp runs the queue
// of content chunks through the process's workers, index.cpp reads, writes and repairs the
// index, snapshot.cpp the snapshots, verify.cpp the check of the stored packs.
//
// Threads: as repository/repo.h says. A pack's members are guarded by the repository's `mu`;
// once closed, its bytes no longer change and are read without it. A job's `done` is guarded
// by `qmu`; the rest of a job is set by its worker before `done` and not changed after.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/cancel.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "base/work_pool.h"
#include "m365backup/backend/store.h"
#include "m365backup/repository/buffer.h"
#include "m365backup/repository/compress.h"
#include "m365backup/repository/keys.h"
#include "m365backup/repository/repo.h"

namespace pelkar {

namespace mbrepo {

inline constexpr std::string_view kAadToc = "pack-toc";
inline constexpr std::string_view kAadIndex = "index";
inline constexpr std::string_view kAadSnapshot = "snapshot";

// The first 12 hex of an id, for messages.
inline std::string short12(std::string_view id) {
  return std::string(id.substr(0, 12));
}

// YYYYMMDD "T" HHMMSS of the instant in UTC, for object names.
std::string utcStamp(const Time& t);

// A pack table's records, as the pack's table and the index files hold them: an array of
// {"id","o","l"}; a null reads as no records, anything else but an array of objects throws.
void writeEnts(JsonWriter& w, const std::vector<mbPackEnt>& ents);
std::vector<mbPackEnt> readEnts(const Json& arr);

// A store write of the repository; its failure as mbRepoWriteError.
void putObject(mbStore& st, const CancelCtx& ctx, const std::string& key, std::string_view data);

// Waits until `pred` holds; a stop of the context or its deadline ends the wait with the
// context's reason.
template <typename Pred>
inline void waitCtx(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                    const CancelCtx& ctx, Pred pred) {
  while (!pred()) {
    ctx.check();
    if (ctx.deadline()) {
      cv.wait_until(lock, ctx.stopToken(), *ctx.deadline(), pred);
    } else {
      cv.wait(lock, ctx.stopToken(), pred);
    }
  }
}

// Room for a full pack: 16 MiB less one byte, the largest stored chunk, its table.
inline constexpr size_t kPackCap = kMbPackSize + (size_t(4) << 20) + (size_t(256) << 10);
// Room for the payload and the stored form of the largest chunk.
inline constexpr size_t kChunkCap = (size_t(4) << 20) + (size_t(64) << 10);
// The room to ask for with data of `n` bytes: chunk-sized buffers are all alike, so that the
// shelf hands any of them out again; small ones are just as large as needed.
inline size_t capFor(size_t n) {
  return n >= (size_t(512) << 10) ? kChunkCap : n + n / 64 + 128;
}

// Appends the stored form of a payload to `out`: a fresh nonce, the sealed type byte and body,
// the tag.
inline void sealPayload(const std::string& encKey, const mbPayload& p, std::string_view id,
                        mbBuf& out) {
  const std::string nonce = randomBytes(12);
  const size_t at = out.size();
  out.resizeUninit(at + 12 + 1 + p.body.size() + 16);
  std::memcpy(out.data() + at, nonce.data(), 12);
  aesGcmSealTo(encKey, nonce, {std::string_view(&p.type, 1), p.body}, id, out.data() + at + 12);
}

}  // namespace mbrepo

struct mbRepo::PutJob {
  std::string id;
  mbPooledBuf data;  // given back once sealed
  size_t raw = 0;
  bool hint = false;
  std::string level;
  mbPooledBuf stored;
  int64_t nanos = 0;
  bool done = false;    // guarded by qmu
  bool failed = false;  // the worker could not seal it: the appending thread tries again
};

// Hashing, storing and syncing a pack waits for the disk or the network most of the time, so
// the pack writers are apart from the compression workers; they are the repository's own, so
// that a customer whose target is slow holds up no other customer's backup.
struct mbRepo::Writers {
  WorkPool pool{unsigned(kMbPacksInFlight)};
};

// A pack of the repository: the open one, or one closed and on its way to the store.
struct mbRepo::Pack {
  mbPooledBuf buf{mbrepo::kPackCap};  // the stored blobs back to back; once closed the table behind
  std::vector<mbPackEnt> ents;
  // Closed packs: the last write failed with the store's message and code. Each caller
  // throws an error of its own made from them (writeError): an exception object handed
  // between threads would be freed by whichever lets it go last.
  bool failed = false;
  std::string err;
  std::error_code code;
  std::exception_ptr writeError() const {
    return std::make_exception_ptr(mbRepoWriteError(Error(err, code)));
  }
};

}  // namespace pelkar
