#pragma once
// A small SMTP client on our own line layer: one mail to one server, with implicit TLS or
// STARTTLS, AUTH PLAIN, BODY=8BITMIME and SMTPUTF8 where the server offers them, and a time
// limit on every wait. The line layer (SmtpLines) is shared with the receiving side.
//
// TLS always verifies the peer against OpenSSL's default trust paths (SSL_CERT_FILE and
// SSL_CERT_DIR apply), checks the host name or IP address, sends SNI for names and accepts
// TLS 1.2 or newer only.
//
// Errors are Error with a German text; a refusal carries the server's reply ("RCPT TO
// abgelehnt: 550 5.1.1 …"). The password never appears in an error text.

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

struct TlsConfig;

// Time limits of one delivery. Each reply wait ends at its own limit or at the end of the
// whole mail, whichever comes first.
struct SmtpLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(15);
  std::chrono::milliseconds reply = std::chrono::seconds(30);  // greeting + TLS count as one
  std::chrono::milliseconds afterData = std::chrono::seconds(60);
  std::chrono::milliseconds whole = std::chrono::seconds(90);
};

struct SmtpServer {
  std::string host;  // name or address, without brackets
  int port = 587;
  bool implicitTls = false;  // TLS from the first byte (port 465)
  // Without STARTTLS on offer, a plain connection may go on only when no credentials are set.
  std::string user;  // empty: no AUTH
  std::string pass;
  std::string heloName = "localhost";
};

struct SmtpEnvelope {
  std::string from;             // bare address for MAIL FROM
  std::vector<std::string> to;  // bare addresses for RCPT TO, in order
};

// Delivers `message` (header and body with CR LF line ends, not yet dot-stuffed) and closes
// the connection on every way out. Throws Error.
void smtpSend(const SmtpServer& server, const SmtpEnvelope& env, std::string_view message,
              const SmtpLimits& limits = {});

// One reply of the server: its code and its lines' texts.
struct SmtpReply {
  int code = 0;
  std::vector<std::string> lines;
  std::string text() const;  // "250 first line second line"
};

// A server's certificate and key loaded once, for the server side of STARTTLS; TLS 1.2 or
// newer. Shared by every connection.
class SmtpServerTls {
 public:
  // Reads the files of `cfg`. Throws Error naming the file that does not load.
  explicit SmtpServerTls(const TlsConfig& cfg);
  ~SmtpServerTls();
  SmtpServerTls(const SmtpServerTls&) = delete;
  SmtpServerTls& operator=(const SmtpServerTls&) = delete;

 private:
  friend class SmtpLines;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The line layer over one TCP connection, optionally upgraded to TLS. Every read and write
// waits at most until the deadline given; a wait that ends there throws SmtpTimeout. Lines
// are capped (kMaxLine bytes, replies kMaxReplyLines lines).
class SmtpLines {
 public:
  static constexpr size_t kMaxLine = 2048;
  static constexpr size_t kMaxReplyLines = 100;
  using Clock = std::chrono::steady_clock;

  struct Timeout {};  // thrown when a deadline passes

  SmtpLines();
  ~SmtpLines();
  SmtpLines(const SmtpLines&) = delete;
  SmtpLines& operator=(const SmtpLines&) = delete;

  // Resolves and connects to host:port. Throws Error (unreachable) or Timeout.
  void connect(const std::string& host, int port, Clock::time_point deadline);
  // TLS handshake as client for `host`; fails when data is still buffered from before
  // (a reply sent ahead of the handshake would be taken as protected).
  void startTls(const std::string& host, Clock::time_point deadline);
  bool tls() const;
  // Server side: the TLS handshake as server. What the client sent before it is dropped, so
  // that nothing written ahead of the handshake is later taken as protected.
  void acceptTls(const SmtpServerTls& tls, Clock::time_point deadline);
  // From now on every wait also ends, as at its deadline, once `stop` is requested: a
  // server's connections end at its shutdown rather than at their own deadlines.
  void stopOn(std::stop_token stop);
  // The peer's address as "host:port" ("[v6]:port"); "" when unknown.
  std::string remoteAddress() const;
  // The server side over a connected stream socket the caller made itself (a socketpair, for
  // a dialogue without the network); owns `fd` from now on, also when this throws Error.
  // Such a socket has no peer address of its own: `remote` stands in for it.
  static std::unique_ptr<SmtpLines> adopt(int fd, std::string remote);
  void write(std::string_view bytes, Clock::time_point deadline);
  // One line without its line end.
  std::string readLine(Clock::time_point deadline);
  SmtpReply readReply(Clock::time_point deadline);
  // One line with its line feed as received, into `line`. A line longer than `cap` bytes is
  // read to its end but not kept: false, `line` empty. Throws Error when the peer closes
  // before a line feed, Timeout at the deadline.
  bool readLineCapped(std::string& line, size_t cap, Clock::time_point deadline);
  void close() noexcept;

 private:
  friend class SmtpListener;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP listener handing out accepted connections as server-side line layers.
class SmtpListener {
 public:
  // "host:port", "[v6]:port" or ":port" (every interface); port 0 picks a free one. Throws
  // Error when the address does not parse or cannot be bound.
  explicit SmtpListener(const std::string& listen);
  ~SmtpListener();
  SmtpListener(const SmtpListener&) = delete;
  SmtpListener& operator=(const SmtpListener&) = delete;

  // The bound address, with the port picked.
  std::string address() const;
  // Waits for the next connection; nothing once close was called. A failed accept throws
  // Error.
  std::unique_ptr<SmtpLines> accept();
  // May be called from any thread; ends a waiting accept within a fraction of a second.
  void close() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> closed_{false};
};

}  // namespace pelkar
