#pragma once
// An in-memory connection for the RFB fuzz targets: reads serve what a source function hands
// out piece by piece (nothing more: the end of the stream), writes are kept for the source to
// look at. Reads and writes may come from two threads.

#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/http/http.h"

namespace pelkar::fuzz {

class MemConn : public Conn {
 public:
  // `next` is asked for more whenever what it gave is used up; "" ends the stream.
  explicit MemConn(std::function<std::string(const std::string& written)> next)
      : next_(std::move(next)) {}

  size_t read(char* buf, size_t size) override {
    std::lock_guard lock(mu_);
    if (closed_) throw Error("geschlossen", std::make_error_code(std::errc::operation_canceled));
    if (pos_ == in_.size()) {
      in_ = next_(written_);
      pos_ = 0;
      if (in_.empty()) return 0;
    }
    const size_t n = std::min(size, in_.size() - pos_);
    in_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }
  void write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_) throw Error("geschlossen", std::make_error_code(std::errc::operation_canceled));
    // Only the handshake's writes matter to the sources; later ones are counted, not kept.
    if (written_.size() < 4096) written_.append(data.substr(0, 4096 - written_.size()));
  }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setWriteTimeout(std::chrono::milliseconds) override {}
  const std::string& remoteAddr() const override { return addr_; }
  bool tls() const override { return false; }

 private:
  std::function<std::string(const std::string&)> next_;
  std::mutex mu_;
  std::string in_, written_;
  size_t pos_ = 0;
  bool closed_ = false;
  std::string addr_ = "127.0.0.1:5900";
};

// The whole of `data` once, then the end of the stream.
inline std::function<std::string(const std::string&)> once(std::string data) {
  return [data = std::move(data), given = false](const std::string&) mutable {
    if (given) return std::string();
    given = true;
    return data;
  };
}

}  // namespace pelkar::fuzz
