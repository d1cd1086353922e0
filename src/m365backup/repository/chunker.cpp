/*
 * Cuts content into chunks at positions that depend on its bytes, and stores and reloads such
 * content as ordered lists of blob ids. cutLength makes every cut; the pull chunker, the push
 * chunker and the in-memory path differ only in how they bring enough bytes into view for it. Each
 * must offer `max` bytes, or all that is left, before a cut, otherwise the same content would get
 * different chunks.
 */
#include "m365backup/repository/chunker.h"

#include <algorithm>
#include <cstring>

#include "base/json.h"
#include "m365backup/repository/compress.h"
#include "m365backup/repository/repo.h"

namespace pelkar {

namespace {

// The length of the chunk at the start of `avail` bytes: the caller has at least `max` of
// them in view unless the content ends sooner.
size_t cutLength(const unsigned char* data, size_t avail, const mbChunkParams& p) {
  // With `min` bytes or fewer left, the loop does not run and the whole rest is the last chunk:
  // 300000 bytes under kMbContentChunks come back as 300000.
  const size_t limit = std::min(p.max, avail);
  uint64_t h = 0;
  for (size_t i = p.min; i < limit; ++i) {
    // Each shift moves older bytes up and finally out. A mask of the low 20 bits therefore sees
    // only the last 20 bytes, which lets cuts fall into step again after an insertion.
    h = (h << 1) + mbGear[data[i]];
    // The matching byte belongs to the chunk, so the shortest hashed cut is min + 1 bytes, 524289
    // for content.
    if ((h & p.mask) == 0) return i + 1;
  }
  return limit;
}

}  // namespace

mbReader::Got mbBytesReader::read(char* buf, size_t cap) {
  const size_t n = std::min(cap, data_.size());
  std::memcpy(buf, data_.data(), n);
  data_.remove_prefix(n);
  // The end is reported together with the last bytes, so no extra empty read is needed.
  return {n, data_.empty()};
}

mbChunker::mbChunker(mbReader& r, const mbChunkParams& p)
    : r_(r), p_(p), buf_(std::max(p.buffer, p.max)) {
  // fill() works with the size, not the capacity, and a shelf buffer may be larger than asked for.
  buf_->resizeUninit(std::max(p.buffer, p.max));
}

void mbChunker::fill() {
  char* b = buf_->data();
  const size_t size = buf_->size();
  if (start_ > 0) {
    // Moving the unread bytes to the front overwrites chunks handed out before, which is why a
    // view lasts only until the next call. The ranges may overlap, hence memmove.
    std::memmove(b, b + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (!eof_ && end_ < size) {
    const mbReader::Got got = r_.read(b + end_, size - end_);
    // Clamped, so that a reader reporting more than it was offered cannot push end_ past the
    // buffer.
    end_ += std::min(got.n, size - end_);
    if (got.end) {
      eof_ = true;
      break;
    }
    if (got.n == 0) break;
  }
}

std::optional<std::string_view> mbChunker::NextView() {
  // With 8 MiB of buffer and a 4 MiB maximum, cuts go on without reading or moving until less than
  // 4 MiB is unread.
  if (end_ - start_ < p_.max && !eof_) fill();
  if (end_ == start_) return std::nullopt;
  const char* at = buf_->data() + start_;
  const size_t len = cutLength(reinterpret_cast<const unsigned char*>(at), end_ - start_, p_);
  start_ += len;
  return std::string_view(at, len);
}

std::optional<std::string> mbChunker::Next() {
  auto v = NextView();
  if (!v) return std::nullopt;
  return std::string(*v);
}

mbChunkPush::mbChunkPush(const mbChunkParams& p) : p_(p), buf_(std::max(p.buffer, p.max)) {
  buf_->resizeUninit(std::max(p.buffer, p.max));
}

std::string_view mbChunkPush::cut() {
  const char* at = buf_->data() + start_;
  const size_t len = cutLength(reinterpret_cast<const unsigned char*>(at), end_ - start_, p_);
  start_ += len;
  return std::string_view(at, len);
}

void mbChunkPush::compact() {
  // push() calls this with a full buffer but less than `max` unread, so start_ is above zero there
  // and the move always frees room.
  if (start_ == 0) return;
  std::memmove(buf_->data(), buf_->data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

std::vector<std::string> mbRepo::mbPutChunked(const CancelCtx& ctx, mbReader& r) {
  mbChunker ch(r, kMbContentChunks);
  std::vector<std::string> ids;
  bool hint = false;
  while (auto chunk = ch.NextView()) {
    // The first chunk decides for the whole content; later chunks reuse its hint untested. Empty
    // content gives an empty id list.
    if (ids.empty()) hint = mbIncompressible(*chunk);
    std::string id = blobID(*chunk);
    putAsync(ctx, id, *chunk, hint);
    ids.push_back(std::move(id));
  }
  return ids;
}

std::vector<std::string> mbRepo::mbPutChunked(const CancelCtx& ctx, std::string_view data) {
  // Content in memory is cut where it lies: all of its rest is in view, as the chunker's
  // top-up gives it, so the cuts are the same without copying it through a buffer.
  std::vector<std::string> ids;
  bool hint = false;
  while (!data.empty()) {
    const size_t len = cutLength(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                 kMbContentChunks);
    const std::string_view chunk = data.substr(0, len);
    data.remove_prefix(len);
    if (ids.empty()) hint = mbIncompressible(chunk);
    std::string id = blobID(chunk);
    putAsync(ctx, id, chunk, hint);
    ids.push_back(std::move(id));
  }
  return ids;
}

std::string mbRepo::PutChunk(const CancelCtx& ctx, std::string_view chunk, bool hint) {
  std::string id = blobID(chunk);
  putAsync(ctx, id, chunk, hint);
  return id;
}

std::vector<std::string> mbRepo::PutJSONText(const CancelCtx& ctx, std::string_view json) {
  mbBytesReader r(json);
  mbChunker ch(r, kMbJSONChunks);
  std::vector<std::string> ids;
  while (auto chunk = ch.NextView()) ids.push_back(PutBlobHint(ctx, *chunk, false));
  return ids;
}

// Chunks are shared between documents only where the serialized text is the same byte for byte.
std::vector<std::string> mbRepo::PutJSON(const CancelCtx& ctx, const nlohmann::json& value) {
  return PutJSONText(ctx, toJson(value));
}

std::string mbRepo::GetJSONText(const CancelCtx& ctx, const std::vector<std::string>& ids) {
  std::string out;
  // The order of the ids is the order of the text. A cut may fall inside a token, so a single blob
  // need not parse.
  for (const std::string& id : ids) out += GetBlob(ctx, id);
  return out;
}

void mbRepo::GetJSON(const CancelCtx& ctx, const std::vector<std::string>& ids,
                     nlohmann::json& dest) {
  // `dest` is assigned only after loading and parsing succeed; an exception leaves it as it was.
  dest = parseJson(GetJSONText(ctx, ids));
}

}  // namespace pelkar
