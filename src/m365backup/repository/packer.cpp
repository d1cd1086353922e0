// Pack assembly and upload: a sealed blob appended to the open pack (mbRepo::appendLocked), the
// wait for room while kMbPacksInFlight closed packs are held (roomLocked), the pack closed with
// its table behind it (closePackLocked), the pack writers' store write and the index entries it
// makes (postWrite), the retry of failed packs, and Flush with its index file.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "m365backup/repository/keys.h"
#include "m365backup/repository/repo.h"
#include "m365backup/repository/repo_parts.h"

namespace pelkar {

using namespace mbrepo;

namespace {

std::string entsJSON(const std::vector<mbPackEnt>& ents) {
  std::string out;
  JsonWriter w(out);
  writeEnts(w, ents);
  return out;
}

}  // namespace

void mbRepo::appendLocked(std::unique_lock<std::mutex>& lock, const CancelCtx& ctx,
                          const std::string& id, size_t rawSize, std::string_view stored,
                          int64_t nanos, bool patient) {
  // A pack holds 16 MiB at most before the blob that fills it: while the held packs are
  // being written a full pack waits here, closed as soon as one of them is in the store.
  roomLocked(lock, ctx, patient);
  // Only now: the wait lets the lock go, and another put of the same content may have
  // appended it meanwhile.
  if (idx.count(id) || pending.count(id)) {
    ++stats_.DedupBlobs;
    return;
  }
  Pack& p = *open_;
  pending.emplace(id, std::make_pair(&p, p.ents.size()));
  p.ents.push_back(mbPackEnt{id, int64_t(p.buf->size()), int64_t(stored.size())});
  p.buf->append(stored);
  held_ += stored.size();
  peakHeld_ = std::max(peakHeld_, held_);
  ++stats_.NewBlobs;
  stats_.NewBytes += int64_t(stored.size());
  stats_.NewRaw += int64_t(rawSize);
  stats_.CompNanos += nanos;
}

void mbRepo::afterAppendLocked(std::unique_lock<std::mutex>& lock, const CancelCtx& ctx,
                               bool patient) {
  roomLocked(lock, ctx, patient);
  if (patient) return;
  if (std::exception_ptr err = retryFailedLocked(ctx)) std::rethrow_exception(err);
}

void mbRepo::roomLocked(std::unique_lock<std::mutex>& lock, const CancelCtx& ctx, bool patient) {
  auto failed = [&] {
    return std::any_of(flying_.begin(), flying_.end(),
                       [](const std::unique_ptr<Pack>& p) { return p->failed; });
  };
  if (patient && open_->buf->size() >= kMbPackSize && failed()) {
    // A flush tries the failed packs once more and fails only when that attempt fails.
    retryFailedLocked(ctx);
    waitCtx(pcv, lock, ctx, [&] { return writing_ == 0; });
    for (const std::unique_ptr<Pack>& p : flying_) {
      if (p->failed) std::rethrow_exception(p->writeError());
    }
  }
  // A failed pack counts as held, and while the last write failed no further pack is
  // closed: against a target that takes nothing, memory would otherwise fill pack by pack.
  auto room = [&] { return flying_.size() < kMbPacksInFlight && !refusing_; };
  while (open_->buf->size() >= kMbPackSize) {
    if (std::exception_ptr err = retryFailedLocked(ctx)) std::rethrow_exception(err);
    if (room()) {
      closePackLocked(ctx);
      return;
    }
    waitCtx(pcv, lock, ctx, [&] { return room() || failed(); });
  }
}

void mbRepo::closePackLocked(const CancelCtx& ctx) {
  if (open_->ents.empty()) return;
  // The pack object is the open pack with its table behind it, built in place; from here on
  // its bytes do not change, so readers and the writer share them.
  mbBuf& b = *open_->buf;
  const std::string toc = mbSeal(encKey, entsJSON(open_->ents), kAadToc);
  b.append(toc);
  const uint32_t t = uint32_t(toc.size());
  for (int shift = 24; shift >= 0; shift -= 8) b.push(char((t >> shift) & 0xff));
  held_ += toc.size() + 4;
  peakHeld_ = std::max(peakHeld_, held_);
  Pack* p = open_.get();
  flying_.push_back(std::move(open_));
  open_ = std::make_unique<Pack>();
  postWrite(p, ctx);
}

void mbRepo::postWrite(Pack* p, const CancelCtx& ctx) {
  p->failed = false;
  p->err.clear();
  ++writing_;
  if (!writers_) writers_ = std::make_unique<Writers>();
  writers_->pool.post([this, p, ctx] {
    std::string name;
    std::optional<std::string> err;
    std::error_code code;
    try {
      const std::string_view obj = p->buf->view();
      name = sha256Hex(obj);
      st->Put(ctx, prefix + "packs/" + name.substr(0, 2) + "/" + name, obj);
    } catch (const Error& e) {
      err = e.what();
      code = e.code();
    } catch (const std::exception& e) {
      err = e.what();
    } catch (...) {
      err = "unbekannter Fehler";
    }
    std::lock_guard lock(mu);
    refusing_ = err.has_value();
    if (err) {
      p->failed = true;
      p->err = std::move(*err);
      p->code = code;
    } else {
      for (const mbPackEnt& e : p->ents) {
        idx[e.ID] = mbLoc{name, e.Off, e.Len};
        pending.erase(e.ID);
      }
      auto& recs = newIdx[name];
      recs.insert(recs.end(), p->ents.begin(), p->ents.end());
      ++stats_.Packs;
      held_ -= p->buf->size();
      flying_.remove_if([p](const std::unique_ptr<Pack>& q) { return q.get() == p; });
    }
    --writing_;
    // Under `mu`: once it is let go, the repository may be gone.
    pcv.notify_all();
  });
}

std::exception_ptr mbRepo::retryFailedLocked(const CancelCtx& ctx) {
  std::exception_ptr first;
  for (const std::unique_ptr<Pack>& p : flying_) {
    if (!p->failed) continue;
    if (!first) first = p->writeError();
    postWrite(p.get(), ctx);
  }
  return first;
}

void mbRepo::Flush(const CancelCtx& ctx) {
  settle(ctx, 0, true);
  std::unique_lock lock(mu);
  closePackLocked(ctx);
  retryFailedLocked(ctx);
  waitCtx(pcv, lock, ctx, [&] { return writing_ == 0; });
  // Only packs that are in the store go into an index file.
  for (const std::unique_ptr<Pack>& p : flying_) {
    if (p->failed) std::rethrow_exception(p->writeError());
  }
  if (newIdx.empty()) return;
  std::string doc;
  JsonWriter w(doc);
  w.beginObject();
  for (const auto& [pack, ents] : newIdx) {
    w.key(pack);
    writeEnts(w, ents);
  }
  w.endObject();
  putObject(*st, ctx, prefix + "index/" + utcStamp(Time::now()) + "-" + randHexN(6),
            mbSeal(encKey, doc, kAadIndex));
  newIdx.clear();
}

size_t mbRepo::peakPackBytes() {
  std::lock_guard lock(mu);
  return peakHeld_;
}

}  // namespace pelkar
