// Framing of wsConn: writing whole frames, reading and reassembling messages. The handshakes
// are in websocket_handshake.cpp.
#include <cstring>

#include "base/crypto.h"
#include "base/error.h"
#include "base/http/websocket.h"

namespace pelkar {
namespace {

using std::chrono::milliseconds;

// The write limit counts for each piece of a frame, not for the whole frame: a picture or a
// file of megabytes over a slow link goes out as long as it moves at all (a piece in the
// limit is about 13 KB/s), while a peer that stopped reading is still cut off.
constexpr milliseconds kWriteLimit{20'000};
constexpr size_t kWritePiece = 256 * 1024;
constexpr milliseconds kCloseLimit{1'000};
// How much a payload read asks the network for at first; later reads ask for as much as
// arrived so far, so a frame that announces 24 MiB costs memory only as its bytes come.
constexpr size_t kFirstChunk = 256 * 1024;
constexpr size_t kReadAhead = 16 * 1024;

// XORs p[0..n) with the mask, byte i of the frame's payload at `pos` + i.
void unmask(char* p, size_t n, const unsigned char key[4], size_t pos) {
  unsigned char k[8];
  for (size_t i = 0; i < 8; ++i) k[i] = key[(pos + i) & 3];
  uint64_t word;
  std::memcpy(&word, k, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= word;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] = char(p[i] ^ k[i & 7]);
}

Error tooLarge() {
  return Error("Nachricht zu groß");
}

}  // namespace

wsConn::wsConn(std::unique_ptr<Conn> c, bool client, std::string pending)
    : c_(std::move(c)), rbuf_(std::move(pending)), client_(client) {}

wsConn::~wsConn() {
  if (c_) c_->close();
}

void wsConn::SetReadDeadline(std::chrono::system_clock::time_point t) {
  readDeadline_ = t;
}

size_t wsConn::readSome(char* buf, size_t size) {
  if (readDeadline_ != std::chrono::system_clock::time_point{}) {
    auto left = std::chrono::ceil<milliseconds>(readDeadline_ - std::chrono::system_clock::now());
    if (left.count() <= 0) {
      throw Error("Zeitüberschreitung beim Lesen", std::make_error_code(std::errc::timed_out));
    }
    c_->setReadTimeout(left);
  } else {
    c_->setReadTimeout(milliseconds(0));
  }
  const size_t n = c_->read(buf, size);
  if (n == 0) throw Error("Verbindung vom Gegenüber beendet");
  return n;
}

void wsConn::fill(size_t n) {
  if (rpos_ > 0 && rpos_ == rbuf_.size()) {
    rbuf_.clear();
    rpos_ = 0;
  }
  while (rbuf_.size() - rpos_ < n) {
    if (rpos_ > 0) {
      rbuf_.erase(0, rpos_);
      rpos_ = 0;
    }
    const size_t have = rbuf_.size();
    rbuf_.resize(have + kReadAhead);
    size_t got = 0;
    try {
      got = readSome(rbuf_.data() + have, kReadAhead);
    } catch (...) {
      rbuf_.resize(have);
      throw;
    }
    rbuf_.resize(have + got);
  }
}

void wsConn::readPayload(std::string& out, size_t start, size_t len) {
  const size_t end = start + len;
  // Bytes already read ahead first.
  const size_t ahead = std::min(len, rbuf_.size() - rpos_);
  if (out.size() < start + ahead) out.resize(start + ahead);
  std::memcpy(out.data() + start, rbuf_.data() + rpos_, ahead);
  rpos_ += ahead;
  size_t have = start + ahead;
  while (have < end) {
    // Room is made as the bytes come, so that a length the peer only claims costs nothing.
    const size_t chunk = std::max(kFirstChunk, have - start);
    const size_t target = std::min(end, have + chunk);
    if (out.size() < target) out.resize(target);
    try {
      have += readSome(out.data() + have, target - have);
    } catch (...) {
      out.resize(start);
      throw;
    }
  }
  out.resize(end);
}

wsMessage wsConn::Read(std::string room) {
  for (;;) {
    fill(2);
    const auto b0 = static_cast<unsigned char>(rbuf_[rpos_]);
    const auto b1 = static_cast<unsigned char>(rbuf_[rpos_ + 1]);
    rpos_ += 2;
    uint64_t len = b1 & 0x7f;
    if (len >= 126) {
      const size_t width = len == 126 ? 2 : 8;
      fill(width);
      len = 0;
      for (size_t i = 0; i < width; ++i)
        len = (len << 8) | static_cast<unsigned char>(rbuf_[rpos_ + i]);
      rpos_ += width;
    }
    const uint64_t collected = collecting_ ? msg_.size() : 0;
    if (len > kWsMaxMessage || collected + len > kWsMaxMessage) throw tooLarge();
    const bool masked = (b1 & 0x80) != 0;
    if (!client_ && !masked) throw Error("Client-Frame nicht maskiert");
    unsigned char key[4] = {0, 0, 0, 0};
    if (masked) {
      fill(4);
      std::memcpy(key, rbuf_.data() + rpos_, 4);
      rpos_ += 4;
    }
    const uint8_t op = b0 & 0x0f;
    const bool fin = (b0 & 0x80) != 0;

    if (op == kWsContinuation) {
      if (!collecting_) {
        msg_.clear();
        msgOp_ = kWsContinuation;
        collecting_ = true;
      }
      const size_t at = msg_.size();
      readPayload(msg_, at, size_t(len));
      if (masked) unmask(msg_.data() + at, size_t(len), key, 0);
      if (!fin) continue;
      collecting_ = false;
      wsMessage m{msgOp_, std::move(msg_)};
      msg_.clear();
      return m;
    }

    // A data message overwrites the bytes of the room it was given: what they already cover
    // is not filled before the read.
    std::string payload;
    if (op == kWsText || op == kWsBinary) payload = std::move(room);
    readPayload(payload, 0, size_t(len));
    if (masked) unmask(payload.data(), payload.size(), key, 0);
    switch (op) {
      case kWsClose:
        return wsMessage{kWsClose, {}};
      case kWsPing:
        try {
          writeFrame(kWsPong, payload);
        } catch (const std::exception&) {
          // The next read sees a broken connection for itself.
        }
        continue;
      case kWsPong:
        continue;
      case kWsText:
      case kWsBinary:
        if (fin) {
          collecting_ = false;
          msg_.clear();
          return wsMessage{op, std::move(payload)};
        }
        msg_ = std::move(payload);
        msgOp_ = op;
        collecting_ = true;
        continue;
      default:
        throw Error("unbekannter Opcode");
    }
  }
}

void wsConn::writeFrame(uint8_t op, std::string_view data) {
  std::lock_guard lock(wmu_);
  if (closed_) throw Error("Verbindung geschlossen");
  char head[14];
  size_t n = 0;
  head[n++] = char(0x80 | (op & 0x0f));
  const unsigned char maskBit = client_ ? 0x80 : 0;
  const uint64_t len = data.size();
  if (len < 126) {
    head[n++] = char(maskBit | len);
  } else if (len <= 0xffff) {
    head[n++] = char(maskBit | 126);
    head[n++] = char(len >> 8);
    head[n++] = char(len);
  } else {
    head[n++] = char(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) head[n++] = char(len >> shift);
  }
  try {
    if (!client_) {
      writePieces(std::string_view(head, n));
      writePieces(data);
      return;
    }
    // The client copies the payload once to mask it, and then sends header and payload in
    // one go since they share the buffer anyway.
    const std::string keyBytes = randomBytes(4);
    unsigned char key[4];
    std::memcpy(key, keyBytes.data(), 4);
    std::string frame;
    frame.reserve(n + 4 + data.size());
    frame.append(head, n);
    frame.append(keyBytes);
    frame.append(data);
    unmask(frame.data() + n + 4, data.size(), key, 0);
    writePieces(frame);
  } catch (...) {
    // Part of the frame may be out: whatever came next would be read as the rest of it, so
    // the link is over. Its reader ends too, and later writes fail plainly.
    closed_ = true;
    c_->close();
    throw;
  }
}

void wsConn::writePieces(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, kWritePiece);
    c_->setWriteTimeout(kWriteLimit);
    c_->write(piece);
    bytes.remove_prefix(piece.size());
  }
}

void wsConn::Close() {
  {
    std::lock_guard lock(wmu_);
    if (!closed_) {
      closed_ = true;
      try {
        c_->setWriteTimeout(kCloseLimit);
        if (client_) {
          std::string frame("\x88\x80", 2);
          frame += randomBytes(4);
          c_->write(frame);
        } else {
          c_->write(std::string_view("\x88\x00", 2));
        }
      } catch (const std::exception&) {
        // The peer is gone or stalled; closing is all that is left.
      }
    }
  }
  c_->close();
}

}  // namespace pelkar
