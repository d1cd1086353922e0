#include "remote/gateway/recording.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/crypto.h"
#include "base/crypto_stream.h"
#include "base/error.h"
#include "base/fs.h"
#include "remote/gateway/state.h"

namespace pelkar {
namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

void recPutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(char((v >> (8 * i)) & 0xff));
}

uint64_t recGetBE(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | uint8_t(p[i]);
  return v;
}

std::string aadOf(std::string_view sid) {
  return "rec|" + std::string(sid);
}

// Above this the sealed frame's room is given back after the write: one rare large frame
// should not stay in memory for the rest of the session.
constexpr size_t kKeepRoom = 4u << 20;

// One record in three pieces, so that a writer can send them without joining them: `head`
// the length, the nonce and the sealed time stamp; `sealed` the sealed frame (its room is
// reused); `tag` the tag.
void sealRecord(std::string_view key, std::string_view aad, uint64_t ms, std::string_view frame,
                std::string& head, std::string& sealed, std::string& tag) {
  const std::string nonce = randomBytes(kNonce);
  AesGcmSealer sealer(key, nonce, aad);
  std::string stamp;
  recPutBE(stamp, ms, 8);
  std::string sealedStamp;
  sealer.update(stamp, sealedStamp);
  sealer.update(frame, sealed);
  tag = sealer.finish();
  head.clear();
  recPutBE(head, kNonce + sealedStamp.size() + sealed.size() + tag.size(), 4);
  head += nonce;
  head += sealedStamp;
}

}  // namespace

rgwRecFile::rgwRecFile(int fd, std::string sessionKey, std::string_view sid)
    : fd_(fd), key_(std::move(sessionKey)), aad_(aadOf(sid)) {}

rgwRecFile::~rgwRecFile() {
  finish();
  if (fd_ >= 0) ::close(fd_);
}

size_t recRecordSize(size_t frameSize) {
  // Length, nonce, sealed time stamp, the frame and the tag.
  return 4 + kNonce + 8 + frameSize + kTag;
}

void rgwRecFile::seal(uint64_t ms, std::string_view frame, Sealed& out) const {
  out.frameSize = frame.size();
  sealRecord(key_, aad_, ms, frame, out.head, out.body, out.tag);
}

bool rgwRecFile::write(const Sealed& r) {
  std::lock_guard lock(fileMu_);
  iovec parts[3] = {{const_cast<char*>(r.head.data()), r.head.size()},
                    {const_cast<char*>(r.body.data()), r.body.size()},
                    {const_cast<char*>(r.tag.data()), r.tag.size()}};
  const size_t total = r.head.size() + r.body.size() + r.tag.size();
  ssize_t n;
  do {
    n = ::writev(fd_, parts, 3);
  } while (n < 0 && errno == EINTR);
  if (n == ssize_t(total)) return true;
  // A piece of a record (a full disk) would be read as the start of one, and every record
  // after it would be lost with it. Should the cut fail too, readers stop at the piece.
  if (n > 0) {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end >= n) (void)!::ftruncate(fd_, end - n);
  }
  return false;
}

void rgwRecFile::giveBack(Sealed& r) {
  if (r.body.capacity() > kKeepRoom) std::string().swap(r.body);
}

size_t rgwRecFile::append(uint64_t ms, std::string_view frame) {
  std::lock_guard lock(appendMu_);
  seal(ms, frame, direct_);
  const bool ok = write(direct_);
  giveBack(direct_);
  return ok ? recRecordSize(frame.size()) : 0;
}

size_t rgwRecFile::appendLater(uint64_t ms, rgwFrame frame) {
  const size_t size = recRecordSize(frame->size());
  std::unique_lock lock(qmu_);
  if (!finished_ && !started_) {
    try {
      sealer_ = std::thread([this] { sealLoop(); });
      started_ = true;
      try {
        writer_ = std::thread([this] { writeLoop(); });
      } catch (const std::system_error&) {
        sealerWrites_ = true;  // one thread does both, in the same order
      }
    } catch (const std::system_error&) {
      // Without a thread of its own the file is written as before, by the caller.
    }
  }
  if (started_ && !finished_) {
    room_.wait(lock, [&] {
      return finished_ || queue_.empty() || queuedBytes_ + frame->size() <= kRecQueueBytes;
    });
  }
  // A frame that meets the end while the sealer still drains the queue joins it, so it is
  // written in its place and before finish() returns.
  if (started_ && !sealingDone_) {
    queuedBytes_ += frame->size();
    queue_.emplace_back(ms, std::move(frame));
    lock.unlock();
    queued_.notify_one();
    return size;
  }
  // Later, or without threads, the caller writes it, after every record queued before it.
  drained_.wait(lock, [&] { return !started_ || writingDone_; });
  lock.unlock();
  if (append(ms, *frame) == 0) failed_ += int64_t(size);
  return size;
}

void rgwRecFile::sealLoop() {
  std::unique_lock lock(qmu_);
  for (;;) {
    queued_.wait(lock, [&] { return finished_ || !queue_.empty(); });
    // What was queued before the end is still written, in order.
    if (queue_.empty()) break;
    const bool alone = sealerWrites_;
    // At most two records are sealed and not yet written, and their buffers are reused.
    if (!alone) slotFree_.wait(lock, [&] { return slots_ > 0; });
    std::pair<uint64_t, rgwFrame> next = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= next.second->size();
    Sealed r;
    if (!spare_.empty()) {
      r = std::move(spare_.back());
      spare_.pop_back();
    }
    if (!alone) --slots_;
    lock.unlock();
    room_.notify_one();
    const size_t size = recRecordSize(next.second->size());
    bool sealed = true;
    try {
      seal(next.first, *next.second, r);
    } catch (const std::exception&) {
      sealed = false;  // the cipher failed or memory ran out: this record is lost
    }
    next.second.reset();  // its buffer goes back to the worker's link once the viewer is done
    if (sealed && !alone) {
      lock.lock();
      sealed_.push_back(std::move(r));
      lock.unlock();
      sealedCv_.notify_one();
      lock.lock();
      continue;
    }
    if (!sealed || !write(r)) failed_ += int64_t(size);
    giveBack(r);
    lock.lock();
    spare_.push_back(std::move(r));
    if (!alone) ++slots_;
  }
  sealingDone_ = true;
  if (sealerWrites_) writingDone_ = true;
  lock.unlock();
  sealedCv_.notify_all();
  drained_.notify_all();
}

void rgwRecFile::writeLoop() {
  std::unique_lock lock(qmu_);
  for (;;) {
    sealedCv_.wait(lock, [&] { return sealingDone_ || !sealed_.empty(); });
    if (sealed_.empty()) break;
    Sealed r = std::move(sealed_.front());
    sealed_.pop_front();
    lock.unlock();
    if (!write(r)) failed_ += int64_t(recRecordSize(r.frameSize));
    giveBack(r);
    lock.lock();
    spare_.push_back(std::move(r));
    ++slots_;
    slotFree_.notify_one();
  }
  writingDone_ = true;
  lock.unlock();
  drained_.notify_all();
}

int64_t rgwRecFile::finish() {
  {
    std::lock_guard lock(qmu_);
    finished_ = true;
  }
  queued_.notify_all();
  room_.notify_all();
  std::lock_guard join(joinMu_);
  if (sealer_.joinable()) sealer_.join();
  if (writer_.joinable()) writer_.join();
  return takeFailed();
}

std::string recPath(const rgw& g, std::string_view sid) {
  const size_t slash = sid.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? sid : sid.substr(slash + 1);
  // "." and ".." as the last element would name the folder itself or its parent.
  if (base.empty() || base == "." || base == "..") base = "_";
  return joinPath(g.path("rec"), std::string(base) + ".rec");
}

std::string recSessionKey(std::string_view recKey, std::string_view sid) {
  return hkdfSha256(recKey, "", aadOf(sid), 32);
}

std::string recRecord(std::string_view sessionKey, std::string_view sid, uint64_t ms,
                      std::string_view frame) {
  std::string head, sealed, tag;
  sealRecord(sessionKey, aadOf(sid), ms, frame, head, sealed, tag);
  return head + sealed + tag;
}

void recOpen(rgw& g, rgwSession& s) {
  std::string sid;
  {
    std::lock_guard lock(g.mu);
    if (!s.Record || s.rec) return;
    sid = s.ID;
  }
  const int fd = ::open(recPath(g, sid).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  auto f = std::make_shared<rgwRecFile>(fd, recSessionKey(g.recKey, sid), sid);
  std::lock_guard lock(g.mu);
  // The session may have ended meanwhile; then the file stays closed.
  if (s.State == "ended" || s.rec) return;
  s.rec = std::move(f);
  s.recKeyed = false;
}

void recWrite(rgw& g, rgwSession& s, std::string_view frame) {
  std::shared_ptr<rgwRecFile> f;
  Time started;
  {
    std::lock_guard lock(g.mu);
    f = s.rec;
    started = s.Started;
  }
  if (!f) return;
  const int64_t ns = since(started, g.now()).count();
  const uint64_t ms = ns > 0 ? uint64_t(ns / 1'000'000) : 0;
  const size_t n = f->append(ms, frame);
  if (n == 0) return;
  std::lock_guard lock(g.mu);
  s.RecBytes += int64_t(n);
  s.changed();
}

void recWriteLater(rgw& g, rgwSession& s, rgwFrame frame) {
  std::shared_ptr<rgwRecFile> f;
  Time started;
  {
    std::lock_guard lock(g.mu);
    f = s.rec;
    if (!f) return;
    started = s.Started;
    s.RecBytes += int64_t(recRecordSize(frame->size())) - f->takeFailed();
    s.changed();
  }
  const int64_t ns = since(started, g.now()).count();
  f->appendLater(ns > 0 ? uint64_t(ns / 1'000'000) : 0, std::move(frame));
}

recReader::recReader(const std::string& path, std::string sessionKey, std::string sid)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
      key_(std::move(sessionKey)),
      aad_(aadOf(sid)) {
  if (fd_ < 0) {
    const int e = errno;
    throw Error(path + ": " + std::strerror(e), std::error_code(e, std::generic_category()));
  }
}

recReader::~recReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool recReader::readFull(char* p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd_, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

recReader::Step recReader::next(uint64_t& ms, std::string& frame) {
  char head[4];
  if (!readFull(head, 4)) return Step::End;
  const uint64_t len = recGetBE(head, 4);
  if (len < kRecMinLen || len > kRecMaxLen) return Step::End;
  std::string body(len, '\0');
  if (!readFull(body.data(), len)) return Step::End;
  std::string plain;
  try {
    plain = aesGcmOpen(key_, std::string_view(body).substr(0, kNonce),
                       std::string_view(body).substr(kNonce), aad_);
  } catch (const std::exception&) {
    return Step::Damaged;
  }
  if (plain.size() < 9) return Step::Damaged;
  ms = recGetBE(plain.data(), 8);
  frame.assign(plain, 8);
  return Step::Record;
}

}  // namespace pelkar
