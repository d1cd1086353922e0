#pragma once
// Internal to the HTTP server (see server_state.h): the stream a handler opens with
// ResponseWriter::pushStream, whose pieces other threads push. Once its handler returned it
// stays with its connection as the rest of an answer does (PendingAnswer::stream), and the
// connection waits in its seat's set: for room to write while a piece is going out, else only
// for the client's hang-up.
//
// Who writes: a push that finds nothing going out writes its piece on the pusher's thread at
// once, without waiting, as far as the socket takes it; whatever is left, and every piece
// after it, is written by the thread that holds the connection (its seat's thread, shutdown's
// writer), woken by the seat's set for room to write. The pusher asks the set for that
// (`arm`) only when it left bytes behind, so a client that keeps up costs no wake-up of any
// thread per piece and no thread waits for it.
//
// Threads and locks: the stream's own mutex guards its pieces, the socket's writes and its
// count of waiting bytes; `arm` runs with it held and takes the connection's and its seat's
// locks, so no code holds those while it takes this one. What a seat's set reads of it while
// it parks the connection (wantsWrite, until) are atomics. The descriptor is written only
// while the stream is attached, and the connection detaches it (under the mutex) before the
// socket closes, so no write meets a reused descriptor.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/client_table.h"
#include "base/http/http.h"
#include "base/http/transport.h"

namespace pelkar::http_internal {

class PushedAnswer final : public PushedStream {
 public:
  // `header`: the answer's header block, the first thing out. `chunked`: each piece goes out
  // as one chunk and the end as the last one; otherwise the pieces go out as they are (an
  // HTTP/1.0 client reads to the connection's end). `closeAfter`: the connection closes once
  // the answer is complete instead of serving the next request.
  PushedAnswer(std::string header, bool chunked, bool closeAfter, milliseconds pieceLimit);
  ~PushedAnswer() override;

  bool push(std::string head, std::shared_ptr<const std::string> body,
            std::string_view tail) override;
  void end() override;
  bool open() const override { return open_.load(); }

  // What the thread that holds the connection learns from a write: nothing to write now,
  // bytes left for when the client reads, the stream complete (its last byte out), or the
  // socket failed.
  enum class Step { idle, wait, done, failed };

  // Binds the stream to its connection once its handler returned; from then on pushes write.
  // The waiting bytes count for `client` in `table`; `arm` asks the connection's seat's set
  // to report room to write (see above).
  void attach(int fd, std::shared_ptr<ClientTable> table, std::string client, milliseconds stall,
              std::function<void(Clock::time_point until)> arm);
  // Writes what the socket takes now; on the thread that holds the connection.
  Step write();
  // The connection goes: the stream ends for its pushers and counts no more bytes. Before
  // the socket closes.
  void detach();
  // Whether bytes wait to be written (the set waits for room to write then), and until when
  // the client has to take them: the piece limit or the stall time-out, whichever comes first;
  // kNever while nothing waits.
  bool wantsWrite() const { return wantsOut_.load(); }
  Clock::time_point until() const { return Clock::time_point(Clock::duration(until_.load())); }
  bool closesAfter() const { return closeAfter_; }

 private:
  struct Piece {
    std::string head;
    std::shared_ptr<const std::string> body;
    std::string tail;
    size_t size() const { return head.size() + (body ? body->size() : 0) + tail.size(); }
  };
  Step writeLocked();
  void begin(Piece p);
  // Sets what the set reads and counts the bytes that wait; under mu_.
  void settle();

  mutable std::mutex mu_;
  std::optional<Piece> current_, next_;
  size_t at_ = 0;  // of current_, out already
  const bool chunked_;
  const bool closeAfter_;
  const milliseconds pieceLimit_;
  bool ended_ = false;  // no further pushes; the end goes out after current_
  bool closed_ = false;
  bool attached_ = false;
  int fd_ = -1;
  milliseconds stall_{0};
  Clock::time_point pieceDeadline_ = kNever, progress_{};
  std::shared_ptr<ClientTable> table_;
  std::string client_;
  size_t counted_ = 0;
  std::function<void(Clock::time_point until)> arm_;
  std::atomic<bool> open_{true};
  std::atomic<bool> wantsOut_{true};
  std::atomic<Clock::rep> until_{kNever.time_since_epoch().count()};
};

}  // namespace pelkar::http_internal
