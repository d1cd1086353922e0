#pragma once
// The HTTP types every handler sees: the request, the response writer and the handler form,
// with the default behaviours of Go's net/http (status 200 when none is set, a plain-text
// content type for a body written without one, "Content-Length" for buffered answers, no
// body for HEAD). The server lives in base/http/server.h, the route mux in base/http/mux.h and the
// static file server in base/http/files.h.
//
// A Request and a ResponseWriter belong to the one thread that runs the handler; they are
// not safe for concurrent use. The request's stop token is the exception: it may be handed
// to and watched from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/url.h"

namespace pelkar {

// Header fields in the order they were added; names compare without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  std::string get(std::string_view name) const;  // the first value, "" when absent
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string name, std::string value);  // replaces every earlier value
  void add(std::string name, std::string value);
  void del(std::string_view name);
  void reserve(size_t fields) { fields_.reserve(fields); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, as header names and methods are compared.
bool equalAsciiFold(std::string_view a, std::string_view b);

// One parsed request. The server builds it; tests and wrappers may build their own.
class Request {
 public:
  Request() = default;
  // `target` is the request target as it appeared on the request line: an absolute path
  // with an optional query ("/a%20b?x=1"), an absolute URL or "*". Throws Error for
  // anything else and for a path with an invalid "%" escape.
  Request(std::string method, std::string target, Headers headers = {}, std::string body = {});

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  const std::string& path() const { return path_; }        // unescaped ("/a b")
  const std::string& rawPath() const { return rawPath_; }  // as sent ("/a%20b")
  const std::string& rawQuery() const { return rawQuery_; }
  const Values& queryValues() const { return query_; }
  std::string query(std::string_view name) const;  // the first value, "" when absent

  const Headers& headers() const { return headers_; }
  std::string header(std::string_view name) const { return headers_.get(name); }
  std::string host() const { return headers_.get("Host"); }
  // The value of the first cookie named `name` in the "Cookie" headers, surrounding double
  // quotes removed; "" when there is none.
  std::string cookie(std::string_view name) const;

  // The body. A request from the server reads it from the connection on the first call
  // (on the handler's thread, within the server's read time-out; an "Expect: 100-continue"
  // is answered then), keeping at most bodyLimit() bytes: what follows is read and dropped,
  // never buffered, and bodyTruncated() says so. Throws Error when the connection fails
  // before the body ended (later calls give what arrived, marked truncated). Read it before the
  // answer starts: once the answer's header goes out, the server drops what is left (a later first
  // call throws Error). A handler that never calls it leaves the body to the server, which drops a
  // short one and closes the connection after a long one.
  const std::string& body() const;
  // The body as body() gives it, moved out of the request, which holds none afterwards: a
  // handler that keeps the bytes (a picture passed on) takes them without a copy.
  std::string takeBody();
  // The most of the body that body() keeps: the server's default (its maxBodyBytes) until a
  // wrapper or the handler sets its own, which must happen before the body is read (after
  // that, Error). The route table sets the JSON limit for every route; a route that takes
  // larger bodies (uploads) raises it. Limits a request built elsewhere the same way.
  size_t bodyLimit() const { return bodyLimit_; }
  void setBodyLimit(size_t limit);
  // Whether the body went on past bodyLimit(); reads the body first if needed.
  bool bodyTruncated() const;

  // Where a server request's body comes from: each call fills up to `size` bytes and
  // returns how many, 0 at the end of the body; throws Error on failure. Set by the server.
  using BodySource = std::function<size_t(char* data, size_t size)>;
  void setBodySource(BodySource source) { source_ = std::move(source); }

  // The peer as "ip:port" ("203.0.113.5:41234", "[2001:db8::1]:41234").
  const std::string& remoteAddr() const { return remoteAddr_; }
  void setRemoteAddr(std::string addr) { remoteAddr_ = std::move(addr); }
  bool tls() const { return tls_; }
  void setTls(bool on) { tls_ = on; }

  // Asks the handler to end: the server requests it when it begins to shut down, when the
  // client goes away (resets the connection, or closes it with no further pipelined
  // request left to answer) and when the handler has returned.
  // A handler that waits (long polling, a taken-over connection) waits with it, e.g.
  // condition_variable_any::wait_for(lock, r.stopToken(), ...), and returns soon after;
  // one blocked in Conn::read can end that read with a std::stop_callback that closes the
  // Conn. A Request built elsewhere has a token that is never requested unless it is set.
  const std::stop_token& stopToken() const { return stop_; }
  void setStopToken(std::stop_token token) { stop_ = std::move(token); }

  // The value of a "{name}" wildcard of the matched pattern ("" when there is none); the
  // mux sets them, already unescaped.
  std::string pathValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value);

 private:
  std::string method_, target_, path_, rawPath_, rawQuery_;
  Values query_;
  Headers headers_;
  mutable std::string body_;
  mutable BodySource source_;
  size_t bodyLimit_ = SIZE_MAX;
  mutable bool bodyRead_ = false;
  mutable bool truncated_ = false;
  std::string remoteAddr_;
  bool tls_ = false;
  std::stop_token stop_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
};

// The raw connection a handler takes over with ResponseWriter::hijack (WebSocket upgrade,
// long polling): plain TCP or TLS, with bytes the server had already read delivered first.
// One thread may read while another writes, over TLS as over plain TCP; reads must not
// overlap each other, nor writes each other.
// close() may be called from any thread to end a blocked read or write. Its holder may keep
// it after the handler returned, also past the server's end; destroying it closes it.
class Conn {
 public:
  virtual ~Conn() = default;
  // Blocks until at least one byte arrived; returns 0 at the end of the stream. Throws
  // Error on failure, with std::errc::timed_out when the read time-out passed.
  virtual size_t read(char* buf, size_t size) = 0;
  virtual void write(std::string_view data) = 0;  // all of it, or throws Error
  virtual void close() = 0;                       // idempotent
  // Limits for each later read or write call; zero (the start value) waits without limit.
  virtual void setReadTimeout(std::chrono::milliseconds timeout) = 0;
  virtual void setWriteTimeout(std::chrono::milliseconds timeout) = 0;
  virtual const std::string& remoteAddr() const = 0;
  virtual bool tls() const = 0;
};

// A streamed answer whose pieces any thread hands in and the server writes without a thread of
// its own (ResponseWriter::pushStream): each piece goes out from the caller's thread as far as
// the client's socket takes it at once, the rest from the server's sets as the client reads.
// Only the newest piece not yet begun is kept: one pushed while another waits replaces it, so
// a client that reads slowly gets fewer pieces, never more bytes than two of them waiting.
// A piece that the client lets wait past the stream's piece limit or the server's write stall
// time-out ends the connection. Safe for concurrent use; pieces of concurrent pushes go out
// whole, in the order their pushes took.
class PushedStream {
 public:
  virtual ~PushedStream() = default;
  // Queues one piece: `head`, the bytes of `body` (kept, not copied, until they are out) and
  // `tail`, written as one. False once the stream has ended: its client went away, the server
  // shut down, or end() was called; the piece is dropped then.
  virtual bool push(std::string head, std::shared_ptr<const std::string> body,
                    std::string_view tail) = 0;
  // Ends the answer once the piece going out is complete; a piece waiting behind it is
  // dropped. The connection then serves the client's next request. Idempotent.
  virtual void end() = 0;
  // Whether pieces may still be pushed.
  virtual bool open() const = 0;
};

// Builds the answer to one request. Headers are fixed by the first writeHeader (or the
// first write, which implies status 200); changing header() afterwards has no effect. The
// body is buffered and sent with "Content-Length" when the handler returns; flush() sends
// what is buffered at once and switches to streaming (chunked unless the handler set
// "Content-Length"), for long answers.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  Headers& header() {
    // writeHeader moved the headers into the answer; one who looks at them afterwards gets
    // a copy, whose changes have no effect.
    if (headerFixed_) {
      header_ = fixed_;
      headerFixed_ = false;
    }
    return header_;
  }
  void writeHeader(int status);  // the first call wins
  // Returns false once the client connection has failed; the data is then discarded.
  // A body for a status that allows none (1xx, 204, 304) is discarded too.
  bool write(std::string_view data);
  // The same as one write of the pieces joined, without joining them: once the answer
  // streams, pieces that fill a chunk go out in one send, never copied into the buffer.
  bool write(std::initializer_list<std::string_view> pieces);
  // The same as write(data), taking the text over instead of copying it when it is the first
  // of a buffered answer: a large answer then needs one buffer of its size, not two, and the
  // process maps and unmaps half the memory for it.
  bool writeOwned(std::string data);
  bool flush();
  // Hands the connection to the handler; the server neither answers nor closes it after
  // the handler returns. Only before anything was written (else Error); a writer that
  // cannot hand one over (a recorder) throws Error too.
  std::unique_ptr<Conn> hijack();
  // Gives what this answer still writes `limit` from now, in place of the server's general
  // write limit, so that a stream of hours can renew it part by part while a stalled reader
  // is still cut off. A writer without a connection ignores it.
  virtual void setWriteLimit(std::chrono::milliseconds limit) { (void)limit; }
  // Says that the handler is about to wait for long (a long poll, a job, a stream): the
  // server runs requests on a bounded pool of threads, and this call lets another thread
  // take this one's place there while the request lasts, so that handlers that wait never
  // keep short requests waiting. The server does the same on its own for a request that
  // has run a quarter of a second, on hijack() and on the first flush(); a handler that
  // knows it will wait says so to spare the others that quarter. Idempotent; a writer
  // without a server ignores it.
  virtual void leavePool() {}
  // Starts a streamed answer with the headers set so far that the handler may return from:
  // its pieces are pushed from any thread (PushedStream) and written by the server without a
  // thread waiting for the client. `pieceLimit` bounds how long one piece may take to go out.
  // Nothing (and nothing sent) when this writer cannot do that (TLS, a HEAD request, an answer
  // already begun, a writer without a server): the handler streams on its own thread then.
  // Once it returned a stream, the handler writes nothing more itself.
  virtual std::shared_ptr<PushedStream> pushStream(std::chrono::milliseconds pieceLimit) {
    (void)pieceLimit;
    return nullptr;
  }
  // Makes the answer's body `length` bytes of the open file `fd` from `offset`, which the
  // server sends from the file as the client reads, without a thread waiting for the client
  // and without the bytes in memory. Only for an answer whose "Content-Length" is `length`
  // and whose body is still empty; the writer keeps a descriptor of its own. False, with
  // nothing taken, where it cannot (TLS, a HEAD request, an answer already begun, a writer
  // without a server): the handler writes the bytes itself then. Once it returned true, the
  // handler writes nothing more.
  virtual bool sendFile(int fd, uint64_t offset, uint64_t length) {
    (void)fd, (void)offset, (void)length;
    return false;
  }
  // Told by the router which pattern the request matched, before its handler runs; the
  // text stays valid while the handler runs. The server learns from it which routes wait
  // (leavePool, a stream, a takeover) and serves their next requests outside its pool from
  // the start.
  virtual void routed(std::string_view pattern) { (void)pattern; }

  int status() const { return status_; }  // 0 until writeHeader
  bool hijacked() const { return hijacked_; }

 protected:
  ResponseWriter() = default;
  // Sends the fixed headers (first call) and the buffered body; called by flush().
  virtual bool sendBuffered() = 0;
  // Sends the buffered body followed by `more` as one piece of a streaming answer; the
  // default appends `more` to the buffer and calls sendBuffered.
  virtual bool sendBufferedWith(std::initializer_list<std::string_view> more);
  virtual std::unique_ptr<Conn> takeConnection() = 0;
  // The fixed headers plus the defaults: a plain-text "Content-Type" when a body is being
  // sent without one and, for a complete answer, "Content-Length".
  Headers headersToSend(bool complete, bool head) const;
  // The same, for the writer that sends them and needs the fixed headers no more: taken
  // over, not copied.
  Headers takeHeadersToSend(bool complete, bool head);
  // Forgets the status, headers and body written so far, for an answer not yet sent that
  // is to be written anew.
  void discardAnswer() {
    header_ = Headers();
    headerFixed_ = false;
    body_.clear();
    status_ = 0;
  }

  Headers header_;
  Headers fixed_;             // header_ as it was at writeHeader
  bool headerFixed_ = false;  // header_ went into fixed_ and was not given out since
  std::string body_;          // written but not yet sent
  int status_ = 0;
  bool streaming_ = false;
  bool failed_ = false;
  bool hijacked_ = false;

 private:
  Headers withDefaults(Headers h, bool complete, bool head) const;
};

// Whether a response with this status may carry a body (not 1xx, 204, 304).
bool bodyAllowedForStatus(int status);

// A writer that records the answer, for tests of handlers (Go's httptest recorder).
class ResponseRecorder : public ResponseWriter {
 public:
  int code() const { return status_ == 0 ? 200 : status_; }
  // What would be sent: the fixed headers with the content-type default (no length).
  Headers headers() const { return status_ == 0 ? header_ : headersToSend(false, false); }
  const std::string& body() const { return body_; }
  bool flushed() const { return flushed_; }

 protected:
  bool sendBuffered() override;
  std::unique_ptr<Conn> takeConnection() override;

 private:
  bool flushed_ = false;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The standard reason phrase ("Not Found"), "" for an unknown status.
std::string statusText(int status);

// http.Error: a plain-text answer `message` plus a line feed, with "nosniff".
void httpError(ResponseWriter& w, std::string_view message, int status);
// The mux's and the file server's 404: "404 page not found".
void notFound(ResponseWriter& w);
// http.Redirect: `url` may be relative to the request's path; a GET gets a short HTML body.
void redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"). Parsing also takes the RFC 850 and asctime
// forms, as HTTP requires; nothing for anything else.
std::string formatHttpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view s);

}  // namespace pelkar
