// One HTTP/1.1 exchange after another on a server connection, on the thread that serves it:
// what has arrived is read without waiting until a request's header (and a small body read
// ahead) is complete (pump), the framing is checked, the handler runs with the request's
// body read as it asks (RequestBody) and its answer written by ServerResponse, and the
// connection goes back to wait for its next request (serveReady). Protocol errors are
// answered here, and a connection that closes lingers so that its answer arrives. Where the
// connection waits, and the thread that leaves the pool for a long request, is pool.cpp's.

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory_resource>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "base/error.h"
#include "base/http/hijack.h"
#include "base/http/pushed_answer.h"
#include "base/http/server_state.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/text.h"

namespace pelkar {

namespace {

// The processor clock of the calling thread, which another thread may read; -1 when there is
// none.
clockid_t threadClock() {
  thread_local const clockid_t clock = [] {
    clockid_t id;
    return ::pthread_getcpuclockid(::pthread_self(), &id) == 0 ? id : clockid_t{-1};
  }();
  return clock;
}

pid_t threadId() {
  thread_local const pid_t id = static_cast<pid_t>(::syscall(SYS_gettid));
  return id;
}

bool quietNetError(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::timed_out ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
         ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == ssl::error::stream_truncated;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Appended where the header is written, which is every answer's.
void appendStatusLine(std::string& out, int status) {
  std::string text = statusText(status);
  if (text.empty()) text = fmt::format("status code {}", status);
  out += "HTTP/1.1 ";
  char digits[12];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
  out += ' ';
  out += text;
  out += "\r\n";
}

std::string statusLine(int status) {
  std::string out;
  appendStatusLine(out, status);
  return out;
}

// Every answer carries the date, which changes once a second: each thread formats it once
// a second.
const std::string& nowHttpDate() {
  thread_local std::chrono::system_clock::time_point second{};
  thread_local std::string text;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now != second || text.empty()) {
    second = now;
    text = formatHttpDate(now);
  }
  return text;
}

// The parser keeps each header field in an allocation of its own; they come from an arena
// on the serving thread's stack (see serveReady) instead of the heap.
using BodyParser = http::request_parser<http::buffer_body, std::pmr::polymorphic_allocator<char>>;
constexpr size_t kFieldArenaBytes = 4096;

// Requests whose framing two readers could take differently are refused, so that no proxy
// in front reads a body where the server reads the next request: a transfer coding other
// than plain "chunked" (501, as nothing else is decoded), a length given twice, even when
// alike, and a second Host. An expectation other than "100-continue" cannot be met (417).
// Returns the status and the message, or nothing for a request that may be served.
template <class Message>
std::optional<std::pair<int, std::string_view>> checkFraming(const Message& msg) {
  auto count = [&](http::field f) {
    auto range = msg.equal_range(f);
    return std::distance(range.first, range.second);
  };
  auto hosts = count(http::field::host);
  if (hosts > 1) return std::pair{400, "Ungültige Anfrage: mehrere Host-Kopfzeilen"};
  if (msg.version() >= 11 && hosts == 0) return std::pair{400, "Ungültige Anfrage: Host fehlt"};
  if (auto te = count(http::field::transfer_encoding); te > 0) {
    std::string_view v;
    if (te == 1) v = msg[http::field::transfer_encoding];
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!equalAsciiFold(v, "chunked")) {
      return std::pair{501, "Nicht unterstützte Transfer-Encoding"};
    }
  }
  if (auto cl = count(http::field::content_length); cl > 0) {
    std::string_view v;
    if (cl == 1) v = msg[http::field::content_length];
    bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) return std::pair{400, "Ungültige Anfrage: ungültige Content-Length"};
  }
  if (auto expect = msg.find(http::field::expect); expect != msg.end()) {
    if (!equalAsciiFold(expect->value(), "100-continue")) {
      return std::pair{417, "Erwartung nicht erfüllbar"};
    }
  }
  return std::nullopt;
}

// Before a request's answer goes out, this much of a body its handler left unread is read
// and dropped, as far as it has arrived, so that the connection can serve the next request;
// a longer rest, or one still on its way, closes it.
constexpr size_t kDiscardBeforeAnswer = 256 << 10;

// What one turn sends of a file's body at most, so that a client that reads fast does not
// keep its seat's thread from the seat's other connections.
constexpr uint64_t kFileTurn = 1 << 20;

// The body of the request being served, read only as far as its handler asks: nothing of
// it is buffered before the handler (having chosen its limit) reads it.
class RequestBody {
 public:
  // `maxHeaderBytes` also bounds one chunk line (size and extensions) and the trailer: what
  // the server holds of a body besides its data never grows past it.
  RequestBody(BodyParser& parser, ParserStream& stream, beast::flat_buffer& buf, Transport& t,
              bool expectContinue, size_t maxHeaderBytes)
      : p_(parser), stream_(stream), buf_(buf), t_(t), continue_(expectContinue) {
    size_t room = maxHeaderBytes > 0 ? maxHeaderBytes : size_t{1} << 20;
    buf_.max_size(buf_.size() + kReadRoom + room);
    onChunk_ = [this](std::uint64_t, beast::string_view ext, error_code& ec) {
      extensionBytes_ += ext.size();
      if (extensionBytes_ > extensionLimit_) ec = http::error::bad_chunk_extension;
    };
    p_.on_chunk_header(onChunk_);
  }
  ~RequestBody() { buf_.max_size(std::numeric_limits<size_t>::max()); }
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Chunk extensions, which nobody reads, count against the body limit all the same.
  void setExtensionLimit(size_t limit) { extensionLimit_ = limit; }

  bool done() const { return p_.is_done(); }
  // The status that answers a body the server refused to read on (400 for broken or
  // oversized chunk framing, 431 for an oversized trailer); 0 when none.
  int refusal() const { return refusal_; }
  // Reading failed (time-out, reset): the connection is good for nothing more.
  bool failed() const { return failed_; }
  // The client waits for "100 Continue" before it sends the body, and has not got it.
  bool continuePending() const { return continue_ && !p_.is_done(); }
  // What arrived of the body so far, read by the handler or dropped.
  uint64_t bytesRead() const { return bytesRead_; }

  // The handler's read: up to `size` bytes, 0 at the end; throws Error.
  size_t read(char* data, size_t size) {
    if (failed_) throw Error("Der Inhalt der Anfrage ist nicht vollständig angekommen");
    if (dropped_) throw Error("Der Inhalt der Anfrage ist nach Beginn der Antwort verworfen");
    return readSome(data, size);
  }

  // Reads and drops up to `most` bytes; true when the body has ended. Later reads fail, so
  // that no handler takes what is left for the whole body. A body that stops short (the
  // read time-out, the client's end of sending) does not cost the client its answer: only
  // the connection's reuse. Broken framing stays a failure, answered by its refusal.
  // Only what has arrived is read: a client that sends the rest slowly, or never, would
  // otherwise hold the request's thread up to the read time-out. Its connection ends after
  // the answer then, and the linger after it drops the rest. A TLS record cut in the middle
  // stays with the TLS layer, as when the pool reads a header.
  bool discard(size_t most) {
    if (dropped_ || failed_) return p_.is_done();
    dropped_ = true;
    NoWaitScope noWait(t_.socket());
    char scratch[16384];
    try {
      for (size_t seen = 0; !p_.is_done() && seen < most;) {
        seen += readSome(scratch, std::min(sizeof scratch, most - seen));
      }
    } catch (const Error&) {
      if (refusal_ == 0) failed_ = false;
      return false;
    }
    return p_.is_done();
  }

 private:
  size_t readSome(char* data, size_t size) {
    if (p_.is_done() || size == 0) return 0;
    error_code ec;
    if (continue_) {
      continue_ = false;
      t_.writeAll("HTTP/1.1 100 Continue\r\n\r\n", ec);
      if (ec) fail(ec);
    }
    for (;;) {
      auto& b = p_.get().body();
      b.data = data;
      b.size = size;
      b.more = true;
      try {
        http::read(stream_, buf_, p_, ec);
      } catch (const std::length_error&) {
        ec = http::error::header_limit;  // a trailer field beyond what a field may hold
      }
      if (ec == http::error::need_buffer) ec = {};
      if (ec) fail(ec);
      size_t n = size - b.size;
      bytesRead_ += n;
      if (n > 0 || p_.is_done()) return n;
    }
  }

  [[noreturn]] void fail(const error_code& ec) {
    failed_ = true;
    if (ec == http::error::buffer_overflow || ec == http::error::header_limit) {
      refusal_ = inTrailer() ? 431 : 400;
    } else if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension ||
               ec == http::error::bad_field || ec == http::error::bad_value ||
               ec == http::error::bad_line_ending) {
      refusal_ = 400;
    }
    if (ec == asio::error::timed_out) {
      throw Error("Zeitüberschreitung beim Lesen der Anfrage",
                  std::make_error_code(std::errc::timed_out));
    }
    throw Error(fmt::format("Lesen der Anfrage fehlgeschlagen: {}", ec.message()));
  }

  // Whether the unparsed rest starts after the last chunk's line, in the trailer.
  bool inTrailer() const {
    std::string_view rest(static_cast<const char*>(buf_.data().data()), buf_.size());
    if (rest.substr(0, 2) == "\r\n") rest.remove_prefix(2);
    size_t zeros = rest.find_first_not_of('0');
    if (zeros == 0 || zeros == std::string_view::npos) return false;
    size_t eol = rest.find("\r\n");
    return eol != std::string_view::npos && (rest[zeros] == ';' || rest[zeros] == '\r');
  }

  // One read of the transport beyond what the parser already holds.
  static constexpr size_t kReadRoom = 64 << 10;

  BodyParser& p_;
  ParserStream& stream_;
  beast::flat_buffer& buf_;
  Transport& t_;
  bool continue_;
  uint64_t bytesRead_ = 0;
  bool failed_ = false;
  bool dropped_ = false;
  int refusal_ = 0;
  size_t extensionBytes_ = 0;
  size_t extensionLimit_ = SIZE_MAX;
  std::function<void(std::uint64_t, beast::string_view, error_code&)> onChunk_;
};

// The writer for one request on a server connection.
class ServerResponse : public ResponseWriter {
 public:
  ServerResponse(std::shared_ptr<Connection> c, PoolControl& pool, ClientTable& clients,
                 const std::string& client, beast::flat_buffer& pending, RequestBody& request,
                 const std::atomic<bool>& stopping, bool head, bool keepAlive, unsigned version)
      : c_(std::move(c)),
        pool_(pool),
        clients_(clients),
        client_(client),
        pending_(pending),
        request_(request),
        stopping_(stopping),
        head_(head),
        keepAlive_(keepAlive),
        version_(version) {}

  bool keepAlive() const { return keepAlive_; }

  // Called when the handler takes the connection over.
  std::function<void()> onTakeOver;

  // Lets a whole buffered answer that the client does not take at once stay with the
  // connection (takeKept) instead of being written on this thread.
  void allowKeeping() { mayKeep_ = true; }
  std::unique_ptr<PendingAnswer> takeKept() { return std::move(kept_); }

  void leavePool() override {
    waited_ = true;
    pool_.release(*c_);
  }

  // Only where a kept answer may stay with its connection (bodyMayStay), and the header goes
  // out as the stream's first piece.
  std::shared_ptr<PushedStream> pushStream(milliseconds pieceLimit) override {
    if (!bodyMayStay()) return nullptr;
    Headers h = headersToSend(false, head_);
    if (h.has("Content-Length")) return nullptr;
    chunked_ = version_ >= 11;
    if (chunked_) {
      h.set("Transfer-Encoding", "chunked");
    } else {
      keepAlive_ = false;  // an HTTP/1.0 client reads to the end of the connection
    }
    std::string head = headerBlock(h, false);
    pushed_ = std::make_shared<PushedAnswer>(std::move(head), chunked_, !keepAlive_, pieceLimit);
    return pushed_;
  }
  // Only where an answer may stay with its connection (bodyMayStay).
  bool sendFile(int fd, uint64_t offset, uint64_t length) override {
    if (!bodyMayStay()) return false;
    if (parseLength(headersToSend(false, false).get("Content-Length")) != length) return false;
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (own.get() < 0) return false;
    file_.emplace();
    file_->fd = std::move(own);
    file_->offset = offset;
    file_->left = length;
    return true;
  }
  // Whether a body that others write (a pushed stream, a file) may take this answer's place:
  // where a kept answer may stay with its connection (in the pool), over plain TCP, which those
  // bytes go out on as they are, and only before anything of the answer went out. Fixes the
  // status (200 unless one was written) and says no for one without a body.
  bool bodyMayStay() {
    if (!mayKeep_ || c_->t->isTls() || started_ || hijacked_ || failed_ || head_ ||
        !body_.empty() || pushed_ || file_) {
      return false;
    }
    if (request_.failed() || !request_.done()) return false;
    if (status_ == 0) writeHeader(200);
    return bodyAllowedForStatus(status_);
  }
  void routed(std::string_view pattern) override { route_ = pattern; }
  // The pattern the router matched (empty when none said), and whether the handler said it
  // waits: it left the pool by its word, a stream or a takeover.
  std::string_view route() const { return route_; }
  bool waited() const { return waited_; }

  void setWriteLimit(milliseconds limit) override {
    c_->t->socket().writeDeadline = deadlineAfter(Clock::now(), limit);
  }

  bool started() const { return started_; }
  // What went out on the connection for this answer so far, header included.
  uint64_t bytesWritten() const { return written_; }

  // Completes the answer after the handler returned. False when nothing more could be
  // sent, also when the body was refused before the answer began: its refusal is the
  // answer then, which the caller sends.
  bool finish() {
    if (hijacked_) return false;
    if (pushed_) {
      // The stream stays with the connection and writes on from the seat's set.
      kept_ = std::make_unique<PendingAnswer>();
      kept_->stream = pushed_;
      return true;
    }
    if (!started_ && !request_.done() && !request_.continuePending()) {
      request_.discard(kDiscardBeforeAnswer);
    }
    if (request_.failed()) return false;
    if (status_ == 0) writeHeader(200);
    if (failed_) return false;
    bool allowed = bodyAllowedForStatus(status_) && !head_;
    if (!started_) {
      Headers h = takeHeadersToSend(true, head_);
      if (file_) {
        body_.clear();  // the file is the body, and its length is declared
      } else if (allowed) {
        auto declared = parseLength(h.get("Content-Length"));
        // A declared length wins: extra bytes are dropped, missing ones end the connection
        // so that the client sees the answer is short.
        if (declared && *declared < body_.size()) body_.resize(*declared);
        if (declared && *declared > body_.size()) keepAlive_ = false;
      }
      // The body goes out beside the header, not copied behind it.
      std::string head = headerBlock(h, false);
      // A file stays with the connection also when the connection ends after it, so that no
      // thread waits for a client that does not read it.
      if (mayKeep_ && (keepAlive_ || file_) && request_.done()) {
        return writeOrKeep(std::move(head), allowed);
      }
      const bool ok = writeOut(head, allowed ? std::string_view(body_) : std::string_view());
      body_.clear();
      return ok;
    }
    std::string out;
    appendBody(out);
    if (chunked_) out += "0\r\n\r\n";
    if (declared_ && sent_ < *declared_) keepAlive_ = false;
    body_.clear();
    return writeOut(out);
  }

  // After a handler failed: a 500 when nothing was sent yet. The connection closes either way.
  void failed() {
    if (pushed_) {
      pushed_->end();
      return;
    }
    keepAlive_ = false;
    if (started_ || hijacked_ || failed_) return;
    discardAnswer();
    httpError(*this, "Interner Serverfehler", 500);
  }

 protected:
  bool sendBuffered() override {
    if (pushed_) return false;  // the stream writes the answer
    if (file_) return true;     // the file goes out after the handler
    if (request_.failed()) failed_ = true;
    if (failed_) return false;
    std::string out;
    if (!started_) {
      // A streamed answer lasts as long as its source or its reader takes.
      leavePool();
      Headers h = headersToSend(false, head_);
      if (bodyAllowedForStatus(status_) && !head_) {
        declared_ = parseLength(h.get("Content-Length"));
        if (!declared_) {
          if (version_ >= 11) {
            chunked_ = true;
            h.set("Transfer-Encoding", "chunked");
          } else {
            keepAlive_ = false;  // an HTTP/1.0 client reads to the end of the connection
          }
        }
      }
      out = headerBlock(h, true);
    }
    appendBody(out);
    body_.clear();
    return writeOut(out);
  }

  // A chunk of a streaming answer goes out as its size line, the buffer, `more` and its
  // line end in one gathered write; anything else takes the joined path.
  bool sendBufferedWith(std::initializer_list<std::string_view> more) override {
    if (!started_ || !chunked_) return ResponseWriter::sendBufferedWith(more);
    if (request_.failed()) failed_ = true;
    if (failed_) return false;
    size_t size = body_.size();
    for (std::string_view p : more) size += p.size();
    if (size == 0) return true;
    const std::string line = fmt::format("{:x}\r\n", size);
    std::vector<asio::const_buffer> out;
    out.reserve(more.size() + 3);
    out.emplace_back(line.data(), line.size());
    out.emplace_back(body_.data(), body_.size());
    for (std::string_view p : more) out.emplace_back(p.data(), p.size());
    out.emplace_back("\r\n", 2);
    written_ += line.size() + size + 2;
    error_code ec;
    {
      WaitingAnswer waiting(clients_, client_, c_->t->socket(), line.size() + size + 2);
      c_->t->writeAll(out, ec);
    }
    body_.clear();
    if (ec) {
      failed_ = true;
      keepAlive_ = false;
    }
    return !ec;
  }

  std::unique_ptr<Conn> takeConnection() override;

 private:
  void appendBody(std::string& out) {
    if (head_ || !bodyAllowedForStatus(status_) || body_.empty()) return;
    if (chunked_) {
      out += fmt::format("{:x}\r\n", body_.size());
      out += body_;
      out += "\r\n";
      return;
    }
    std::string_view data = body_;
    if (declared_)
      data =
          data.substr(0, static_cast<size_t>(std::min<uint64_t>(*declared_ - sent_, data.size())));
    sent_ += data.size();
    out += data;
  }

  // `withBody`: room for the body behind it.
  std::string headerBlock(Headers& h, bool withBody) {
    started_ = true;
    // The next request starts where this body ends. A client still waiting for "100
    // Continue" may yet send its body or not, so its connection cannot be reused either.
    if (!request_.done() &&
        (request_.continuePending() || !request_.discard(kDiscardBeforeAnswer))) {
      keepAlive_ = false;
    }
    // A shutdown that began while the handler ran ends the connection after this answer.
    if (stopping_ || equalAsciiFold(h.get("Connection"), "close")) keepAlive_ = false;
    if (chunked_) h.del("Content-Length");
    if (!chunked_) h.del("Transfer-Encoding");
    size_t size = 64;
    for (const auto& [name, value] : h.fields()) size += name.size() + value.size() + 4;
    std::string out;
    out.reserve(size + (withBody && allowedBody() ? body_.size() : 0));
    appendStatusLine(out, status_);
    for (const auto& [name, value] : h.fields()) {
      if (!validHeaderName(name) || equalAsciiFold(name, "Connection")) continue;
      out += name;
      out += ": ";
      size_t from = out.size();
      out += value;
      // A line break in a value would start a field of the value's choosing. Values rarely
      // hold one, so they are searched for it before they are walked.
      if (value.find('\r') != std::string::npos || value.find('\n') != std::string::npos) {
        for (size_t i = from; i < out.size(); ++i) {
          if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
        }
      }
      out += "\r\n";
    }
    if (!h.has("Date")) {
      out += "Date: ";
      out += nowHttpDate();
      out += "\r\n";
    }
    if (!keepAlive_) {
      out += "Connection: close\r\n";
    } else if (version_ < 11) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  bool writeOut(std::string_view out) {
    if (out.empty()) return true;
    written_ += out.size();
    error_code ec;
    {
      WaitingAnswer waiting(clients_, client_, c_->t->socket(), out.size());
      c_->t->writeAll(out, ec);
    }
    if (ec) {
      failed_ = true;
      keepAlive_ = false;
    }
    return !ec;
  }

  // `head` and then `body` in one write. Over TLS joined first, as one record.
  bool writeOut(std::string_view head, std::string_view body) {
    if (body.empty()) return writeOut(head);
    if (c_->t->isTls()) {
      std::string out;
      out.reserve(head.size() + body.size());
      out += head;
      out += body;
      return writeOut(out);
    }
    written_ += head.size() + body.size();
    error_code ec;
    const std::array parts{asio::const_buffer(head.data(), head.size()),
                           asio::const_buffer(body.data(), body.size())};
    {
      WaitingAnswer waiting(clients_, client_, c_->t->socket(), head.size() + body.size());
      c_->t->writeAll(parts, ec);
    }
    if (ec) {
      failed_ = true;
      keepAlive_ = false;
    }
    return !ec;
  }

  bool allowedBody() const { return bodyAllowedForStatus(status_) && !head_; }

  // `head` and the body as far as the socket takes them now; the rest is kept.
  bool writeOrKeep(std::string head, bool withBody) {
    std::string_view body = withBody ? std::string_view(body_) : std::string_view();
    written_ += head.size() + body.size();
    if (c_->t->isTls()) {
      // The TLS layer's records of the whole answer are made at once, in memory, and go out
      // as a plain answer's bytes do, so that a client that does not read them holds no
      // thread either. Nothing else writes on the connection before they are out.
      std::string records;
      error_code ec;
      const std::array parts{asio::const_buffer(head.data(), head.size()),
                             asio::const_buffer(body.data(), body.size())};
      c_->t->captureInto(records, [&] { c_->t->writeAll(parts, ec); });
      std::string().swap(body_);
      if (ec) {
        failed_ = true;
        keepAlive_ = false;
        return false;
      }
      head = std::move(records);
      body = {};
      withBody = false;
    }
    const size_t total = head.size() + body.size();
    iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t n;
    do {
      n = ::sendmsg(c_->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      failed_ = true;
      keepAlive_ = false;
      body_.clear();
      return false;
    }
    const size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
    if (sent == total && file_) {
      switch (file_->send(c_->fd, kFileTurn)) {
        case FileBody::Step::done:
          file_.reset();
          break;
        case FileBody::Step::failed:
          failed_ = true;
          keepAlive_ = false;
          return false;
        case FileBody::Step::wait:
          break;
      }
    }
    if (sent < total || file_) {
      auto rest = std::make_unique<PendingAnswer>();
      if (sent >= head.size()) {
        rest->at = sent - head.size();
        rest->data = withBody ? std::move(body_) : std::string();
      } else if (body.empty()) {
        rest->at = sent;
        rest->data = std::move(head);
      } else {
        rest->data = head.substr(sent);
        rest->data += body;
      }
      rest->file = std::move(file_);
      file_.reset();
      rest->closeAfter = !keepAlive_;
      kept_ = std::move(rest);
    }
    body_.clear();
    return true;
  }

  std::shared_ptr<Connection> c_;
  PoolControl& pool_;
  ClientTable& clients_;
  const std::string& client_;
  beast::flat_buffer& pending_;
  RequestBody& request_;
  const std::atomic<bool>& stopping_;
  bool head_;
  bool keepAlive_;
  unsigned version_;
  bool started_ = false;
  bool chunked_ = false;
  bool mayKeep_ = false;
  std::unique_ptr<PendingAnswer> kept_;
  std::shared_ptr<PushedAnswer> pushed_;
  std::optional<FileBody> file_;
  std::string_view route_;
  bool waited_ = false;
  std::optional<uint64_t> declared_;
  uint64_t sent_ = 0;
  uint64_t written_ = 0;
};

std::unique_ptr<Conn> ServerResponse::takeConnection() {
  // Whoever takes a connection over keeps it for as long as it likes.
  leavePool();
  if (onTakeOver) onTakeOver();
  // Bytes the client sent after the request (the first WebSocket frame, say) belong to
  // the new owner.
  std::string rest(static_cast<const char*>(pending_.data().data()), pending_.size());
  pending_.consume(pending_.size());
  keepAlive_ = false;
  return takeOver(c_, std::move(rest));
}

}  // namespace

namespace http_internal {

FileBody::Step FileBody::send(int socket, uint64_t most) {
  // A socket the client reset raises SIGPIPE on the thread that sends, and sendfile has no
  // flag against it: the thread holds the signal back, and takes one that came.
  sigset_t pipe, before;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &before);
  Step step = Step::done;
  while (left > 0 && most > 0) {
    off_t at = static_cast<off_t>(offset);
    const ssize_t n =
        ::sendfile(socket, fd.get(), &at, static_cast<size_t>(std::min({left, most, kFileTurn})));
    if (n > 0) {
      offset += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
      most -= std::min(most, static_cast<uint64_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      step = Step::wait;
    } else {
      if (n < 0 && errno == EPIPE) {
        const timespec now{};
        while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
        }
      }
      step = Step::failed;
    }
    break;
  }
  if (step == Step::done && left > 0) step = Step::wait;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return step;
}

}  // namespace http_internal

// True when the answer and the linger after it wait with the connection (lingerWaiting): the
// caller parks it then instead of closing it.
bool HttpServer::State::sendProtocolError(Connection& c, int status, std::string_view message) {
  std::string body = std::string(message) + "\n";
  std::string out = statusLine(status) +
                    "Content-Type: text/plain; charset=utf-8\r\n"
                    "X-Content-Type-Options: nosniff\r\n"
                    "Date: " +
                    nowHttpDate() + "\r\n" +
                    fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size()) +
                    body;
  // The client may still be sending (a header over the limit).
  const auto until = Clock::now() + milliseconds(500);
  if (lingerWaiting(c, out, until)) return true;
  error_code ec;
  c.t->writeAll(out, ec);
  if (ec) return false;
  linger(c, until, -1);
  return false;
}

// Where a kept answer can wait (in the pool): lets `answer` and the linger after it (linger,
// until `until`) wait with the connection in its seat's set, so that a client that neither
// reads nor closes costs no thread. The caller parks the connection then. Over TLS the
// records of the answer and of the TLS layer's close are made at once, as for a kept answer.
bool HttpServer::State::lingerWaiting(Connection& c, std::string answer, Clock::time_point until) {
  if (!pooled()) return false;
  if (c.t->isTls()) {
    std::string records;
    error_code ec;
    c.t->captureInto(records, [&] {
      if (!answer.empty()) c.t->writeAll(answer, ec);
      if (!ec) c.t->closeNotify();
    });
    if (ec) return false;
    answer = std::move(records);
  }
  auto p = std::make_unique<PendingAnswer>();
  p->data = std::move(answer);
  p->deadline = until;
  p->lingerUntil = until;
  c.pending = std::move(p);
  return true;
}

// The linger of a kept answer that is out: the server's side closes, and what the client
// still sends is dropped until it closes its side.
HttpServer::State::Pump HttpServer::State::lingerOn(Connection& c) {
  PendingAnswer& p = *c.pending;
  if (!p.shut) {
    ::shutdown(c.fd, SHUT_WR);
    p.shut = true;
  }
  char scratch[16384];
  // A client that keeps sending gets a turn's worth, like a file's reader.
  for (size_t dropped = 0; dropped < kFileTurn;) {
    const ssize_t n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) {
      dropped += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Pump::wait : Pump::closed;
    }
  }
  return Pump::wait;
}

// Closing with unread data would reset the connection and could destroy the answer before
// the client reads it, so after the answer the server says it is done sending and reads
// and drops what still arrives, until the client closes, `until` or a shutdown.
void HttpServer::State::linger(Connection& c, Clock::time_point until, int interrupt) {
  DeadlineSocket& s = c.t->socket();
  c.t->closeNotify();
  ::shutdown(c.fd, SHUT_WR);
  s.closing = false;
  s.interruptFd = interrupt;
  s.readDeadline = until;
  error_code ec;
  char scratch[16384];
  while (true) {
    ssize_t n = s.read_some(asio::buffer(scratch), ec);
    if (ec || n == 0) break;
  }
}

// Serves the requests of `c` that have arrived, on the calling thread, and hands the
// connection back to wait for its next one. Returns false when the thread left the pool for
// a request and found no room to come back: it ends then.
bool HttpServer::State::serveReady(const std::shared_ptr<Connection>& c, PoolSeat* seat) {
  Transport& t = *c->t;
  DeadlineSocket& s = t.socket();
  bool hijacked = false;
  bool closeNotified = false;
  bool inPool = true;
  bool answeredOne = false;
  bool kept = false;
  try {
    beast::flat_buffer& buf = c->buf;
    ParserStream stream{t};
    while (!stopping) {
      if (!inPool) {
        // What the client sent next goes to the pool, like any request.
        Pump p = requestComplete(*c) ? Pump::ready : pump(*c);
        if (p == Pump::closed) break;
        if (p == Pump::wait) {
          park(c);
        } else {
          requeue(c);
        }
        return false;
      }
      if (!requestComplete(*c)) {
        // The next request is not here yet: the thread goes back to the pool, the
        // connection waits in the pool's set. Right after an answer a keep-alive client is
        // still reading it, so a plain connection goes there without a look that would
        // find nothing (what did arrive is reported at once); TLS may hold a record
        // already read off the socket, which the set cannot see.
        if (answeredOne && pooled() && !t.isTls()) {
          park(c);
          return true;
        }
        Pump p = pump(*c);
        if (p == Pump::closed) break;
        if (p == Pump::wait) {
          if (pooled()) {
            park(c);
            return true;
          }
          if (!waitInPlace(*c)) break;
          continue;
        }
      }
      auto t0 = Clock::now();
      // From here to the end of the answer the connection holds this thread; when that
      // takes long, the thread leaves the pool, and once done it goes back if there is room.
      struct Serving {
        State& st;
        Connection& c;
        bool& inPool;
        PoolSeat* seat;
        Seat* in = nullptr;
        // Handed to this thread outside the pool before it began (handOff).
        bool outside = false;
        Serving(State& st, const std::shared_ptr<Connection>& conn, bool& inPool, PoolSeat* seat,
                Clock::time_point since)
            : st(st), c(*conn), inPool(inPool), seat(seat) {
          {
            std::lock_guard lock(c.mu);
            c.serving = true;
            // A request handed to a thread outside the pool runs as one that left it.
            outside = c.released = std::exchange(c.handedOff, false);
            if (outside) c.releasedLong = true;
            c.servingSince = since;
            c.servingClock = threadClock();
            c.servingTid = threadId();
          }
          // A request that waits for the client (a body still arriving, an answer not read
          // yet) gives its seat up at once.
          if (seat && st.pooled()) {
            c.t->socket().beforeWait = [&st, conn = &c] { st.release(*conn); };
          }
          if (seat && st.pooled() && !outside) {
            in = &st.seats[seat->index];
            std::lock_guard lock(in->mu);
            in->serving = conn;
          }
        }
        ~Serving() {
          if (in) {
            // Not the last reference: the serving thread holds one.
            std::lock_guard lock(in->mu);
            if (in->serving.get() == &c) in->serving.reset();
          }
          bool released;
          {
            std::lock_guard lock(c.mu);
            c.serving = false;
            released = std::exchange(c.released, false);
            tSpareAfter = c.releasedLong;
          }
          // The look may give a place in the lane to a request past its handler (the end of
          // a request runs its stop's callbacks, writes the answer): no longer serving, it can
          // take none, and the one it took goes now, as its connection may never send another.
          st.leaveLane(c);
          if (released) {
            --st.outOfPool;
            inPool = st.rejoin(c, seat);
          }
        }
      } serving(*this, c, inPool, seat, t0);
      Clock::time_point readEnd = deadlineAfter(t0, opt.readTimeout);
      // The fields of a usual request fit the arena; more come from the heap.
      alignas(std::max_align_t) char fieldArena[kFieldArenaBytes];
      std::pmr::monotonic_buffer_resource fields(fieldArena, sizeof fieldArena);
      BodyParser parser(std::piecewise_construct, std::make_tuple(),
                        std::make_tuple(std::pmr::polymorphic_allocator<char>(&fields)));
      parser.header_limit(
          static_cast<std::uint32_t>(std::min<size_t>(opt.maxHeaderBytes, UINT32_MAX)));
      // The body's limit is the handler's to choose (Request::setBodyLimit); the parser
      // only ever holds one buffer of it.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      s.readDeadline = earlier(deadlineAfter(t0, opt.readHeaderTimeout), readEnd);
      error_code ec;
      try {
        http::read_header(stream, buf, parser, ec);
        c->scanned = 0;
        c->complete = 0;
        c->chunked.reset();
        if (std::exchange(c->bodyLate, false)) readEnd = Clock::now();
        c->first = false;
      } catch (const std::length_error&) {
        ec = http::error::header_limit;  // one field beyond what a field may hold
      }
      if (ec) {
        if (ec == http::error::header_limit) {
          kept = sendProtocolError(*c, 431, "Kopfzeilen der Anfrage zu groß");
          closeNotified = true;
        } else if (!quietNetError(ec)) {
          kept = sendProtocolError(*c, 400, "Ungültige Anfrage");
          closeNotified = true;
        }
        break;
      }
      auto& msg = parser.get();
      if (auto refusal = checkFraming(msg)) {
        kept = sendProtocolError(*c, refusal->first, refusal->second);
        closeNotified = true;
        break;
      }
      Headers headers;
      headers.reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
      for (const auto& f : msg) headers.add(std::string(f.name_string()), std::string(f.value()));
      // A request that moved a large body or answer leaves its buffers (the body, the parsed
      // document, the answer) freed in this thread's arena. They are asked back once the
      // request, its body and its writer below are gone, so that the trim covers them.
      struct GiveBackAfterLarge {
        bool large = false;
        ~GiveBackAfterLarge() {
          if (large) releaseFreedMemory();
        }
      } giveBack;
      std::optional<Request> req;
      try {
        req.emplace(std::string(msg.method_string()), std::string(msg.target()),
                    std::move(headers));
      } catch (const Error&) {
        kept = sendProtocolError(*c, 400, "Ungültige Anfrage");
        closeNotified = true;
        break;
      }
      s.writeDeadline = deadlineAfter(Clock::now(), opt.writeTimeout);
      s.writeStall = opt.writeStallTimeout;
      s.readDeadline = readEnd;
      RequestBody body(parser, stream, buf, t,
                       msg.version() >= 11 && !parser.is_done() &&
                           equalAsciiFold(msg[http::field::expect], "100-continue"),
                       opt.maxHeaderBytes);
      req->setBodySource([&body, &req](char* data, size_t size) {
        body.setExtensionLimit(req->bodyLimit());
        return body.read(data, size);
      });
      req->setBodyLimit(opt.maxBodyBytes > 0 ? opt.maxBodyBytes : SIZE_MAX);
      req->setRemoteAddr(c->remote);
      req->setTls(t.isTls());
      // Held to the end of the answer, so that answers a client does not read count too.
      const std::string client = clientOf(*c, req->headers());
      auto inFlight = ClientTable::enter(clients, client, &ClientTable::Count::requests,
                                         opt.maxRequestsPerClient);
      if (!inFlight) {
        kept = sendProtocolError(*c, 429, "Zu viele gleichzeitige Anfragen von dieser Adresse");
        closeNotified = true;
        break;
      }
      // A client with its share of answers unread gets no further one made until it reads,
      // within the time its waiting writes have to make progress; meanwhile the request
      // waits off the pool, counted in the client's requests.
      if (!clients->waitForRoom(client, Clock::now(), stopping)) {
        release(*c);
        if (!clients->waitForRoom(client, deadlineAfter(Clock::now(), roomPatience()), stopping)) {
          kept = sendProtocolError(*c, 503, "Zu viele nicht abgeholte Antworten für diese Adresse");
          closeNotified = true;
          break;
        }
      }
      std::stop_source stop;
      const uint64_t kind = requestKind(msg.method_string(), msg.target());
      {
        std::lock_guard lock(c->mu);
        c->request = stop;
        c->kind = kind;
        ++c->requestNo;
        c->running = true;
        c->pipelined = buf.size() > 0;
      }
      // Set before the check: either shutdown's round of stop requests finds this request,
      // or this check sees that shutdown began.
      if (stopping) stop.request_stop();
      wakeWatcher();
      req->setStopToken(stop.get_token());
      ServerResponse w(c, *this, *clients, client, buf, body, stopping, req->method() == "HEAD",
                       msg.keep_alive(), msg.version());
      if (pooled()) w.allowKeeping();
      // A link taken over keeps its client's place only where the listener says so.
      if (!opt.takenOverCountsPerClient)
        w.onTakeOver = [&] {
          inFlight.reset();
          c->clientSlot.reset();
        };
      {
        struct Running {
          Connection& c;
          ~Running() {
            std::lock_guard lock(c.mu);
            c.running = false;
          }
        } running{*c};
        // A request of a long kind runs in the lane of long requests (pool.cpp), which it
        // leaves once its handler is done.
        enterLane(*c, kind, seat, stop.get_token());
        struct InLane {
          State& st;
          Connection& c;
          uint64_t kind;
          ~InLane() { st.laneDone(c, kind); }
        } inLane{*this, *c, kind};
        try {
          handler(w, *req);
        } catch (const std::exception& e) {
          // A body that did not arrive is the client's failure, and there is no one to
          // answer; anything else is the handler's.
          if (!body.failed()) logf("http: Fehler bei der Anfrage von {}: {}", c->remote, e.what());
          w.failed();
        } catch (...) {
          logf("http: Fehler bei der Anfrage von {}", c->remote);
          w.failed();
        }
      }
      // A route whose handler waited is served outside the pool from its next request on;
      // one that was and did not wait is served in it again.
      if (!w.route().empty() && (w.waited() || serving.outside)) {
        learnWaiting(w.route(), w.waited());
      }
      // Work the handler left behind with the token learns that its request is over.
      stop.request_stop();
      if (w.hijacked()) {
        hijacked = true;
        break;
      }
      bool answered = w.finish();
      giveBack.large = body.bytesRead() + w.bytesWritten() >= kLargeTransferBytes;
      if (auto rest = w.takeKept()) {
        // What the client did not take goes out from the seat's set as it reads; its next
        // request waits behind it.
        rest->request = std::move(*inFlight);
        rest->table = clients;
        rest->client = client;
        rest->deadline = s.writeDeadline;
        rest->stall = opt.writeStallTimeout;
        rest->progress = Clock::now();
        rest->counted = rest->data.size() - rest->at;
        clients->addAnswerBytes(client, static_cast<ptrdiff_t>(rest->counted));
        const std::shared_ptr<PushedAnswer> stream = rest->stream;
        c->pending = std::move(rest);
        if (stream) {
          // From now on its pushes write, and ask the seat's set for room when the client lags.
          stream->attach(
              c->fd, clients, client, opt.writeStallTimeout,
              [this, conn = c.get()](Clock::time_point until) { armStream(*conn, until); });
        }
        kept = true;
        break;
      }
      if (body.refusal() != 0 && !w.started()) {
        kept = sendProtocolError(*c, body.refusal(),
                                 body.refusal() == 431 ? "Trailer der Anfrage zu groß"
                                                       : "Ungültiger Inhalt der Anfrage");
        closeNotified = true;
        break;
      }
      if (!answered || !w.keepAlive()) {
        // The rest of a body the handler did not want is dropped within the read time-out,
        // so that the client gets to read the answer.
        if (answered && !body.done() && !body.continuePending()) {
          kept = lingerWaiting(*c, {}, readEnd);
          if (!kept) linger(*c, readEnd, wakeFd);
          closeNotified = true;
        }
        break;
      }
      answeredOne = true;
    }
  } catch (const std::exception& e) {
    logf("http: Verbindung zu {}: {}", c->remote, e.what());
  } catch (...) {
  }
  if (kept) {
    park(c);
    return inPool;
  }
  if (!hijacked) {
    if (!closeNotified) {
      try {
        t.closeNotify();
      } catch (...) {
      }
    }
    c->close();
  }
  {
    std::lock_guard lock(mu);
    conns.erase(c);
  }
  cv.notify_all();
  return inPool;
}

namespace {

// Where the header at the start of `data` ends (past its blank line), or npos.
size_t headerEnd(std::string_view data, size_t from) {
  size_t crlf = data.find("\r\n\r\n", from), lf = data.find("\n\n", from);
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
    return crlf + 4;
  }
  return lf == std::string_view::npos ? lf : lf + 2;
}

}  // namespace

// Whether the waiting request can be served without waiting for the client: its header
// is complete and so is the body read ahead for it (see read_ahead.h). A larger body, or one
// behind an expectation, is read while its handler runs.
bool HttpServer::State::requestComplete(Connection& c) {
  std::string_view data(static_cast<const char*>(c.buf.data().data()), c.buf.size());
  if (c.complete == 0) {
    if (!headerComplete(c)) return false;
    size_t end = headerEnd(data, 0);
    BodyAhead body = bodyAhead(data.substr(0, end), opt.readAheadBodyBytes);
    c.complete = end + body.length;
    if (body.kind == BodyAhead::Kind::chunked) {
      c.chunked = std::make_unique<ChunkedAhead>(end, opt.readAheadBodyBytes, opt.maxHeaderBytes);
    }
  }
  if (c.bodyLate) return true;
  if (c.chunked) {
    switch (c.chunked->look(data)) {
      case ChunkedAhead::Verdict::more:
        return false;
      case ChunkedAhead::Verdict::complete:
        c.complete = c.chunked->length();
        break;
      case ChunkedAhead::Verdict::handler:
        break;  // the header alone, as for a body too long to read ahead
    }
    c.chunked.reset();
  }
  return c.buf.size() >= c.complete;
}

bool HttpServer::State::headerComplete(Connection& c) {
  std::string_view data(static_cast<const char*>(c.buf.data().data()), c.buf.size());
  size_t from = c.scanned > 3 ? c.scanned - 3 : 0;
  // A bare line feed ends a header for the parser too (it refuses it).
  if (data.find("\r\n\r\n", from) != std::string_view::npos ||
      data.find("\n\n", from) != std::string_view::npos) {
    return true;
  }
  c.scanned = data.size();
  return false;
}

// Reads what has arrived without waiting, finishing a TLS handshake first, until a
// request's header is complete (or too long, which the parser then answers).
HttpServer::State::Pump HttpServer::State::pump(Connection& c) {
  Transport& t = *c.t;
  DeadlineSocket& s = t.socket();
  NoWaitScope noWait(s);
  s.interruptFd = -1;
  // Only a handshake writes here: a few kilobytes a client that reads takes at once.
  s.writeDeadline = Clock::now() + std::chrono::seconds(1);
  if (c.pending) {
    const bool last = c.pending->closeAfter;
    if (Pump p = writeKept(c); p != Pump::ready) return p;
    if (last) {
      endSending(c);
      return Pump::closed;
    }
  }
  error_code ec;
  if (t.isTls() && !c.handshaken) {
    t.handshake(ec);
    if (ec == asio::error::would_block) return Pump::wait;
    if (ec) {
      if (!quietNetError(ec))
        logf("http: TLS-Handshake mit {} fehlgeschlagen: {}", c.remote, ec.message());
      return Pump::closed;
    }
    c.handshaken = true;
  }
  char scratch[16384];
  const size_t most = mostUnread();
  while (!requestComplete(c)) {
    if (c.complete == 0 && c.buf.size() >= most) return Pump::ready;
    size_t n = t.readSome(scratch, sizeof scratch, ec);
    if (ec == asio::error::would_block) return Pump::wait;
    if (ec || n == 0) return c.buf.size() > 0 && !stopping ? Pump::ready : Pump::closed;
    takeIn(c, scratch, n);
  }
  return Pump::ready;
}

// Adds what was read of the connection's next request to its buffer.
void HttpServer::State::takeIn(Connection& c, const char* data, size_t n) {
  if (c.buf.size() == 0) {
    c.requestStart = Clock::now();
    if (c.buf.capacity() == 0) takeSpare(c.buf);
  }
  auto dst = c.buf.prepare(n);
  std::memcpy(dst.data(), data, n);
  c.buf.commit(n);
}

// What a connection's buffer holds at most before its header is complete: one byte beyond
// the header's limit, which tells that it is too long.
size_t HttpServer::State::mostUnread() const {
  return (opt.maxHeaderBytes > 0 ? opt.maxHeaderBytes : size_t{1} << 20) + 1;
}

// Writes what the socket takes now of the answer kept with `c`: ready once all of it is out.
HttpServer::State::Pump HttpServer::State::writeKept(Connection& c) {
  PendingAnswer& p = *c.pending;
  if (p.stream) return writeStream(c);
  while (p.at < p.data.size()) {
    ssize_t n =
        ::send(c.fd, p.data.data() + p.at, p.data.size() - p.at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p.at += static_cast<size_t>(n);
      p.progress = Clock::now();
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Pump::wait;
    } else {
      return Pump::closed;
    }
  }
  if (p.file) {
    const uint64_t left = p.file->left;
    const FileBody::Step step = p.file->send(c.fd, kFileTurn);
    if (p.file->left < left) p.progress = Clock::now();
    if (step == FileBody::Step::failed) return Pump::closed;
    if (step == FileBody::Step::wait) return Pump::wait;
  }
  if (p.lingerUntil) return lingerOn(c);
  c.pending.reset();
  return Pump::ready;
}

// Ends a connection's sending once its last answer is out. A close with unread bytes (a next
// request sent ahead) would reset the connection and could destroy the end of the answer
// before the client has it.
void HttpServer::State::endSending(Connection& c) {
  ::shutdown(c.fd, SHUT_WR);
  char scratch[16384];
  for (int i = 0; i < 16 && ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
}

// Writes what the socket takes now of the stream kept with `c`: ready once it has ended and
// its last byte is out. While it lasts the connection hears only the client's hang-up: what
// the client sends meanwhile is kept for after the stream, and the end of its sending ends it.
HttpServer::State::Pump HttpServer::State::writeStream(Connection& c) {
  PushedAnswer& stream = *c.pending->stream;
  switch (stream.write()) {
    case PushedAnswer::Step::done: {
      const bool close = stream.closesAfter();
      c.pending.reset();
      return close ? Pump::closed : Pump::ready;
    }
    case PushedAnswer::Step::failed:
      return Pump::closed;
    case PushedAnswer::Step::idle:
    case PushedAnswer::Step::wait:
      break;
  }
  char scratch[16384];
  const size_t most = mostUnread();
  for (;;) {
    const ssize_t n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Pump::wait;
    if (n <= 0 || c.buf.size() + static_cast<size_t>(n) > most) return Pump::closed;
    takeIn(c, scratch, static_cast<size_t>(n));
  }
}

// The first request's header (and handshake) must arrive within the header and read
// limits from the connection's start; a later one within the idle limit, and once it has
// begun, within those limits from its first byte.
Clock::time_point HttpServer::State::waitDeadline(const Connection& c) const {
  if (c.pending) return c.pending->until();
  if (c.first || c.buf.size() > 0) {
    auto from = c.first ? c.acceptedAt : c.requestStart;
    // A header that is complete waits only for the body read ahead for it.
    if (c.complete > 0) return deadlineAfter(from, opt.readTimeout);
    return earlier(deadlineAfter(from, opt.readHeaderTimeout),
                   deadlineAfter(from, opt.readTimeout));
  }
  milliseconds idle = opt.idleTimeout.count() > 0 ? opt.idleTimeout : opt.readTimeout;
  return deadlineAfter(Clock::now(), idle);
}

bool HttpServer::State::waitInPlace(Connection& c) {
  auto deadline = waitDeadline(c);
  for (;;) {
    int timeout = -1;
    if (deadline != kNever) {
      auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd p{c.fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace pelkar
