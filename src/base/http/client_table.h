#pragma once
// What each client of the HTTP server holds of it: its connections, its requests in flight
// and the bytes of its answers that wait for it to read them (ClientTable), a write's bytes
// counted there while the client lets it wait (WaitingAnswer), and the rest of a buffered
// answer that stays with its connection (PendingAnswer). Internal to the server (see
// server_state.h); the trusted proxies and the client a request counts for (clientOf) are
// in client_table.cpp.
//
// Threads and locks: the table is shared by every thread of the server and by the
// connections a handler took over, which may outlive the server; its own mutex guards it and
// is held only for a lookup, never while anything waits, except waitForRoom's wait on its
// condition. A WaitingAnswer and a PendingAnswer belong to the thread that writes their
// answer. Promises: each Slot gives its count back exactly once when it goes, and every byte
// counted as waiting is taken off again when its write ends or its connection goes.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/http/transport.h"
#include "base/memory.h"
#include "base/unique_fd.h"

namespace pelkar::http_internal {

// What each client address holds of the server: its connections and its requests in
// flight (from the header to the end of the answer). An IPv6 client is counted by its /64,
// the network one subscriber usually gets. Shared with the slots it hands out, which a
// connection taken over by a handler may keep beyond the server's end.
//
// It also keeps the bytes of answers that wait for their client to read them: those of a
// write that found the client's side full, from then to the write's end. A client that has
// its share of them waiting, or any of them while the server has its total waiting, gets no
// further request started until it reads (waitForRoom), so that answers nobody reads
// cannot fill the memory however many requests ask for them.
class ClientTable {
 public:
  struct Count {
    size_t connections = 0, requests = 0;
    size_t answerBytes = 0;
  };
  class Slot {
   public:
    Slot() = default;
    Slot(std::shared_ptr<ClientTable> table, std::string key, size_t Count::*what)
        : table_(std::move(table)), key_(std::move(key)), what_(what) {}
    Slot(Slot&& o) noexcept = default;
    Slot& operator=(Slot&& o) noexcept {
      reset();
      table_ = std::move(o.table_);
      key_ = std::move(o.key_);
      what_ = o.what_;
      return *this;
    }
    ~Slot() { reset(); }
    void reset() {
      if (auto t = std::exchange(table_, nullptr)) t->leave(key_, what_);
    }

   private:
    std::shared_ptr<ClientTable> table_;
    std::string key_;
    size_t Count::*what_ = nullptr;
  };

  static std::string keyOf(asio::ip::address a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    if (a.is_v4()) return a.to_string();
    auto bytes = a.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }

  // A slot for one more of `what` for `key`, or none when the key holds `most` (zero: no cap).
  static std::optional<Slot> enter(const std::shared_ptr<ClientTable>& table,
                                   const std::string& key, size_t Count::*what, size_t most) {
    {
      std::lock_guard lock(table->mu_);
      Count& n = table->counts_[key];
      if (most > 0 && n.*what >= most) return std::nullopt;
      ++(n.*what);
    }
    return Slot(table, key, what);
  }

  // The limits on answer bytes that wait for their clients; zero means none.
  void setAnswerLimits(size_t perClient, size_t total) {
    std::lock_guard lock(mu_);
    answerShare_ = perClient;
    answerTotal_ = total;
    // The heap is given back once the waiting bytes of a burst have gone out.
    highMark_ = std::max<size_t>(std::min(total > 0 ? total / 4 : kHighMark, kHighMark), 1);
  }

  // Counts `bytes` more (or, negative, fewer) waiting for `key`.
  void addAnswerBytes(const std::string& key, ptrdiff_t bytes) {
    bool trim = false;
    {
      std::lock_guard lock(mu_);
      Count& n = counts_[key];
      n.answerBytes = static_cast<size_t>(static_cast<ptrdiff_t>(n.answerBytes) + bytes);
      answerBytes_ = static_cast<size_t>(static_cast<ptrdiff_t>(answerBytes_) + bytes);
      anyWaiting_.store(answerBytes_ > 0, std::memory_order_relaxed);
      if (answerBytes_ >= highMark_) aboveHighMark_ = true;
      if (bytes < 0) {
        if (aboveHighMark_ && answerBytes_ <= highMark_ / 4) {
          aboveHighMark_ = false;
          trim = true;
        }
        if (n.connections == 0 && n.requests == 0 && n.answerBytes == 0) counts_.erase(key);
      }
    }
    if (bytes < 0) room_.notify_all();
    if (trim) releaseFreedMemory();
  }

  size_t answerBytes() {
    std::lock_guard lock(mu_);
    return answerBytes_;
  }

  // Waits until `key` may have one more answer made: it has less than its share waiting,
  // and nothing at all while the server has its total waiting. False when `until` passed
  // or the server began to stop first.
  bool waitForRoom(const std::string& key, Clock::time_point until,
                   const std::atomic<bool>& stopping) {
    // The usual case, no answer waiting anywhere, takes no lock.
    if (!anyWaiting_.load(std::memory_order_relaxed)) return true;
    std::unique_lock lock(mu_);
    auto roomFor = [&] {
      auto it = counts_.find(key);
      size_t mine = it == counts_.end() ? 0 : it->second.answerBytes;
      if (answerShare_ > 0 && mine >= answerShare_) return false;
      return answerTotal_ == 0 || mine == 0 || answerBytes_ < answerTotal_;
    };
    while (!roomFor()) {
      if (stopping || Clock::now() >= until) return false;
      // In slices, so that a shutdown, which tells no table, is seen soon.
      room_.wait_until(lock, earlier(until, Clock::now() + milliseconds(50)));
    }
    return true;
  }

 private:
  static constexpr size_t kHighMark = 32u << 20;

  void leave(const std::string& key, size_t Count::*what) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(key);
    if (it == counts_.end()) return;
    --(it->second.*what);
    if (it->second.connections == 0 && it->second.requests == 0 && it->second.answerBytes == 0) {
      counts_.erase(it);
    }
  }

  std::mutex mu_;
  std::condition_variable room_;
  std::unordered_map<std::string, Count> counts_;
  size_t answerShare_ = 0, answerTotal_ = 0, answerBytes_ = 0;
  std::atomic<bool> anyWaiting_{false};
  size_t highMark_ = kHighMark;
  bool aboveHighMark_ = false;
};

// The bytes of one write of an answer, counted as waiting for the client once the write
// finds the client's side full, until the write ends.
class WaitingAnswer {
 public:
  WaitingAnswer(ClientTable& table, const std::string& key, DeadlineSocket& socket, size_t bytes)
      : table_(table), key_(key), socket_(socket), bytes_(bytes) {
    socket_.onWait = this;
  }
  ~WaitingAnswer() {
    socket_.onWait = nullptr;
    if (counted_) table_.addAnswerBytes(key_, -static_cast<ptrdiff_t>(bytes_));
  }
  WaitingAnswer(const WaitingAnswer&) = delete;
  WaitingAnswer& operator=(const WaitingAnswer&) = delete;

  void waiting() {
    if (counted_) return;
    counted_ = true;
    table_.addAnswerBytes(key_, static_cast<ptrdiff_t>(bytes_));
  }

 private:
  ClientTable& table_;
  const std::string& key_;
  DeadlineSocket& socket_;
  size_t bytes_;
  bool counted_ = false;
};

// The rest of a buffered answer that the client did not take at once. It stays with the
// connection, which waits in its seat's set for room to write as it waits for a request, so
// that a client that does not read costs its socket and these bytes, not a thread. It keeps
// the request's place among its client's requests and counts as waiting answer bytes until
// it is out or the connection ends.
class PushedAnswer;

// A body sent from an open file (ResponseWriter::sendFile): the writer's own descriptor, the
// offset of its next byte and how many are left.
struct FileBody {
  UniqueFd fd{-1};
  uint64_t offset = 0;
  uint64_t left = 0;
  enum class Step { done, wait, failed };
  // Sends what `socket` takes now, at most `most` bytes: done once all is out; failed when
  // the socket fails or the file ends before its length (it shrank).
  Step send(int socket, uint64_t most);
};

struct PendingAnswer {
  std::string data;
  // A stream whose pieces other threads push (pushed_answer.h): it writes them itself, and
  // the answer is out once the stream has ended and written its last byte.
  std::shared_ptr<PushedAnswer> stream;
  size_t at = 0;
  ClientTable::Slot request;
  std::shared_ptr<ClientTable> table;
  std::string client;
  size_t counted = 0;
  Clock::time_point deadline = kNever;  // the request's write limit
  Clock::time_point progress{};         // when the client last took a byte
  milliseconds stall{0};
  // The body from a file, behind `data`. Its bytes wait in the file, not in memory, so they
  // do not count as waiting answer bytes.
  std::optional<FileBody> file;
  // The connection ends once the answer is out (the client said so, or shutdown began).
  bool closeAfter = false;
  // Or, set, it ends once the client has closed its side or at this time, whichever comes
  // first: the server closes its own side after the answer and drops what still arrives,
  // since a close with unread bytes would reset the connection and could destroy the
  // answer before the client has it. `shut` once the server's side is closed.
  std::optional<Clock::time_point> lingerUntil;
  bool shut = false;
  PendingAnswer() = default;
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  ~PendingAnswer();
  Clock::time_point until() const;
};

}  // namespace pelkar::http_internal
