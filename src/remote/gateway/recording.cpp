#include "remote/gateway/recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "remote/gateway/state.h"

namespace pelkar {
namespace {

constexpr size_t kNonce = 12;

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

}  // namespace

rgwRecFile::~rgwRecFile() {
  if (fd_ >= 0) ::close(fd_);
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
  std::string plain;
  plain.reserve(8 + frame.size());
  recPutBE(plain, ms, 8);
  plain.append(frame);
  const std::string nonce = randomBytes(kNonce);
  const std::string sealed = aesGcmSeal(sessionKey, nonce, plain, aadOf(sid));
  std::string out;
  out.reserve(4 + kNonce + sealed.size());
  recPutBE(out, kNonce + sealed.size(), 4);
  out += nonce;
  out += sealed;
  return out;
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
  auto f = std::make_shared<rgwRecFile>(fd);
  std::lock_guard lock(g.mu);
  // The session may have ended meanwhile; then the file stays closed.
  if (s.State == "ended" || s.rec) return;
  s.rec = std::move(f);
  s.recKeyed = false;
}

void recWrite(rgw& g, rgwSession& s, std::string_view frame) {
  std::shared_ptr<rgwRecFile> f;
  Time started;
  std::string sid;
  {
    std::lock_guard lock(g.mu);
    f = s.rec;
    started = s.Started;
    sid = s.ID;
  }
  if (!f) return;
  const int64_t ns = since(started, g.now()).count();
  const uint64_t ms = ns > 0 ? uint64_t(ns / 1'000'000) : 0;
  const std::string rec = recRecord(recSessionKey(g.recKey, sid), sid, ms, frame);
  ssize_t n;
  do {
    n = ::write(f->fd(), rec.data(), rec.size());
  } while (n < 0 && errno == EINTR);
  if (n != ssize_t(rec.size())) return;
  std::lock_guard lock(g.mu);
  s.RecBytes += int64_t(rec.size());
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
