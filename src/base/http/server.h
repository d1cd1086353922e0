#pragma once
// The HTTP/1.1 server: keep-alive, time-outs, optional TLS, a cap on requests handled at
// once, a limit on request bodies and graceful shutdown.
//
// Requests run on a pool of threads whose size follows the processors the process may use
// (one for each, at least two), not the number of connections. A new connection goes to one of
// the pool's seats in turn, whose thread waits in a set of its own for the connections of
// the seat whose next request is arriving, reads what has come without waiting and, once a
// header is complete, runs its handler on the same thread, blocking, as long as the request
// lasts (and the next ones already received); then the connection waits in the set again.
// A connection whose request has waited there for about a millisecond while the seat's
// thread was elsewhere (a handler, or a busy machine's scheduler) moves to a seat whose
// thread waits for work. A connection that waits for its next request, or whose header is
// still arriving, holds no thread. A handler that runs or waits for long does not keep the
// pool from short requests: its thread leaves the pool and its seat when the handler says so
// (leavePool), takes the connection over (hijack), starts streaming (flush), would wait for
// the client (a body still arriving, an answer not taken yet), has run two
// milliseconds while a request waits in its seat that no thread of the pool is free to take
// and computed or slept meanwhile (a thread that only waits for a processor keeps its seat, as
// another would wait just the same), has used two milliseconds of processor time, or has run
// HttpServerOptions::leavePoolAfter in any case. Another thread takes the seat: one that waits
// as a spare, else a new one; and once that request ends, the thread takes a free seat or, when
// it left for a long request, waits as a spare (spareThreadWait), then ends. So a short request
// waits for a long one a few milliseconds at most. A route whose handler said it waits (the
// router names the pattern, ResponseWriter::routed) has its further requests handed to a spare
// or new thread before they begin, so that the seat's thread stays and serves on instead of
// the seats passing from thread to thread; one handed over that did not wait ends that.
//
// Requests that compute long run in a lane of their own beside the pool, at most
// longRequestsAtOnce at once. One that has used its two milliseconds of processor time in the
// pool enters it at once (past the bound if need be: it runs already) and makes its kind, its
// method and path without the query, long; the next requests of a long kind give their seat
// up before their handler runs and wait for a place in their order of arrival, on a thread
// that sleeps meanwhile, while short requests go on being served. A place is given up when
// the handler returns or waits (for its client, leavePool, hijack, flush), and a request of a
// long kind whose handler used less than the budget makes its kind short again; one whose
// client hangs up or whose server shuts down while it waits goes to its handler at once.
// Threads outside the pool are bounded by the cap on requests handled at once
// (maxConnections). The pool's threads run in short turns of the scheduler and those outside
// it in the default ones, so that a pool thread woken for a request gets a processor at once
// when long requests keep them all busy.
//
// A request's header is thus read before its handler runs, and so is a small body announced
// by its Content-Length or sent in chunks (readAheadBodyBytes): a client that trickles a
// sign-in's body holds a socket, not a thread. A larger body is read only when the handler asks
// for it (Request::body), up to the limit the handler chose from its route (Request::setBodyLimit).
// What lies beyond that limit, or a body the handler never asked for, is read and dropped, never
// buffered: up to 256 KiB of it before the answer, as far as it has arrived, so that the connection
// serves the next request; a longer rest, or one still on its way, after the answer, within the
// read time-out, before the connection closes.
// Exceptions escaping a handler are logged and answered 500 when nothing was sent yet; none leaves
// a server thread.
//
// What the client does not take at once of a buffered answer (over TLS, of its records) stays
// with the connection, which waits in its seat's set for room to write and is written on from
// there as the client reads: an answer nobody reads costs a socket and its bytes, not a thread.
// Shutdown gives such answers its grace, as they belong to finished requests. A file's download
// (ResponseWriter::sendFile; plain TCP only) is kept the same way and sent from the file,
// without its bytes in memory; the linger after a refusal or after a body left unread (the
// server's side closed, what still arrives dropped until the client closes) waits in the seat's
// set too. A stream whose pieces other threads push (ResponseWriter::pushStream; plain TCP only)
// holds no thread either: each push writes on its own thread what the socket takes at once, and
// the connection's seat writes the rest as the client reads, the newest piece not yet begun
// replacing an older one. A streamed answer that flushes, and a pushed stream or a file over
// TLS, are written by their request's thread, off the pool by then (see above), within the
// client's share of requests in flight and a short write time-out (writeStallTimeout: a write
// that takes no byte for that long ends the connection). The bytes of such answers are bounded
// per client and per server (maxAnswerBytesPerClient, maxAnswerBytes): a client with its share
// unread gets no further request started until it reads. The heap is trimmed once such bytes
// have gone after a high mark. docs/http-pool.md says why and what each listener sets.
//
// Handler lifetime: every handler call runs on a thread of the server that it joins
// in shutdown, so once shutdown (or the destructor) has returned no handler of this server
// runs and the owner may destroy what its handlers use. Handlers that wait are expected
// to watch Request::stopToken(): it is requested when shutdown begins and when the client
// hangs up (one watcher thread per server notices that while the handler runs; on a busy
// server it takes up a request up to a tenth of a second after its start, so a hang-up
// reaches a young request that much later).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/net.h"

namespace pelkar {

// A certificate chain and its private key, both PEM: either two files or the text itself.
// The files are read when the server starts.
struct TlsConfig {
  std::string certFile, keyFile;
  std::string certPem, keyPem;

  static TlsConfig files(std::string cert, std::string key) {
    return TlsConfig{std::move(cert), std::move(key), {}, {}};
  }
  static TlsConfig pem(std::string cert, std::string key) {
    return TlsConfig{{}, {}, std::move(cert), std::move(key)};
  }
};

struct HttpServerOptions {
  // "host:port", "[v6]:port" or ":port" (every interface); port 0 picks a free port.
  std::string listen = ":8080";

  // Zero means no limit. The header and read limits run from the first byte of a request
  // (the read limit covers the body as well); the write limit from the end of its header;
  // the idle limit is the longest wait for the next request on a kept-alive connection.
  std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds readTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(120);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  // A write of an answer that the client lets wait this long without taking a byte ends the
  // connection, whatever the write limit says; zero means only the write limit counts.
  // Unlike the write limit it never cuts off a long answer that a client keeps reading.
  std::chrono::milliseconds writeStallTimeout = std::chrono::seconds(30);

  // At most this many requests are handled at once (the pool's threads and those that left
  // it together); a further request that has arrived waits until one of them ends.
  // Connections that wait for their next request, or whose header is still arriving, do not
  // count and hold no thread; when the process runs out of descriptors, the one idle longest
  // is closed for a new client. Connections taken over by a handler count as long as their
  // handler runs. Zero means no cap.
  size_t maxConnections = 1024;
  // Each client address (an IPv6 one by its /64) holds at most this many connections, and
  // this many requests from their header to the end of their answer, so that a few
  // addresses cannot take the whole of maxConnections: a connection beyond its share is
  // closed on arrival, a request beyond it answered 429 and its connection closed. Zero
  // means no cap.
  size_t maxConnectionsPerClient = 512;
  size_t maxRequestsPerClient = 128;
  // Bytes of answers that wait for their client to read them (kept with their connection,
  // or of a thread's write that found the client's side full): a client with this many waiting, or
  // with any while the server has maxAnswerBytes waiting, gets no further request started until it
  // reads, up to writeStallTimeout (then 503). Zero means no limit. Reverse proxies the
  // installation trusts: a request that comes from one of these networks counts for the caps per
  // client under the address its X-Forwarded-For names (the first from the right that none of them
  // wrote), and their connections are not capped per address, as they carry many clients. Nobody
  // else's header counts. Empty: none.
  std::vector<IPNet> trustedProxies;
  // Whether a connection taken over by a handler (a WebSocket link) still counts for its
  // client's connections and requests. A listener whose long-lived links come from many
  // devices behind one address says no: its caps then bound what is still being asked and
  // answered, not the links.
  bool takenOverCountsPerClient = true;
  size_t maxAnswerBytesPerClient = 16u << 20;
  size_t maxAnswerBytes = 128u << 20;
  // A request that has run this long leaves the pool even when nothing waits behind it
  // (see the header's note on the pool); zero means only then.
  std::chrono::milliseconds leavePoolAfter = std::chrono::milliseconds(250);
  // Requests that compute long run outside the pool, at most this many at once; further ones
  // wait for a place in their order of arrival while short requests go on being served (see
  // the header's note on the pool). Zero: two for each thread of the pool.
  size_t longRequestsAtOnce = 0;
  // A body of at most this many bytes, announced by its Content-Length or sent in chunks, is
  // read before the handler runs, by the pool's sets as it arrives (within the read time-out),
  // so that a client that sends it slowly holds a socket and its bytes, not a thread. Longer
  // bodies (a chunked one once its data, or twice that of framing, pass this), and those
  // behind "Expect: 100-continue", are read as the handler asks.
  size_t readAheadBodyBytes = 64u << 10;
  // A thread that left the pool and finds no seat free when its request ends waits this long
  // as a spare (at most 256 of them at once) until a seat needs a thread, then serves there;
  // zero: it ends at once.
  std::chrono::milliseconds spareThreadWait = std::chrono::seconds(10);
  // The body limit of a request whose handler sets none; zero means none.
  size_t maxBodyBytes = 32u << 20;
  size_t maxHeaderBytes = 1u << 20;  // larger headers are answered 431

  // TLS 1.2 is the lowest version accepted.
  std::optional<TlsConfig> tls;
};

class HttpServer {
 public:
  HttpServer(Handler handler, HttpServerOptions options = {});
  // Shuts down without grace when still running, with the same wait for handlers.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Loads the TLS pair, binds the address and starts serving on a thread of its own.
  // Throws Error when the certificate or key cannot be loaded or the address cannot be
  // bound; nothing is bound then. Call once.
  void start();

  // The bound address as "ip:port" ("[::]:8080", "127.0.0.1:41234"), and its port.
  std::string address() const;
  uint16_t port() const;
  bool tls() const;
  // The bytes of answers that wait for their clients to read them (see maxAnswerBytes).
  size_t answerBytesWaiting() const;

  // Stops accepting, closes idle connections, requests the stop token of every running
  // request and lets running requests finish within `grace`, as well as the writing of
  // answers kept for clients that read slowly (a client that reads within the grace gets
  // the whole answer, and then the connection closes); then cuts the connections
  // still open off (their reads and writes fail at once) and waits until every handler
  // call has returned and every connection thread has ended. A handler that ignores both
  // its token and its cut-off connection therefore holds shutdown up until it returns
  // (the log says so after a few seconds); it is never left running behind the owner's
  // back. A connection taken over with hijack counts as a running request as long as
  // its handler runs; a Conn kept after the handler returned is its holder's to close.
  // Returns true when every connection ended within the grace period. Safe to call more
  // than once and from several threads; every call returns only when all has ended.
  // Must not be called from a handler of this server (it would wait for itself): that
  // throws Error.
  bool shutdown(std::chrono::milliseconds grace);

 private:
  friend std::string serveExchange(const Handler&, std::string_view, const HttpServerOptions&);
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelkar
