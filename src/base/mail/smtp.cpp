/*
 * Sends a mail to an SMTP server and supplies the line-based connection and listener for the
 * receiving side. Asynchronous Asio operations are turned into blocking calls with a deadline:
 * each starts one operation on the connection's private loop and runs that loop until the
 * operation ends. Bytes from the peer collect in one buffer, from which lines and then whole
 * replies are cut; once TLS is up, the same calls go through the encrypted stream. smtpSend drives
 * the dialogue in strict order (connect, greeting, EHLO, TLS, login, envelope, data, QUIT) and
 * throws at the first reply it does not accept. The listener waits on its own loop and hands out
 * connections that no longer depend on it.
 */
#include "base/mail/smtp.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/http/server.h"
#include "base/net.h"

namespace pelkar {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Joins the reply into a single line for error texts: code 550 with the lines "No" and "such user"
// gives "550 No such user".
std::string SmtpReply::text() const {
  std::string out = std::to_string(code);
  for (const std::string& l : lines) {
    out += ' ';
    out += l;
  }
  return out;
}

// The member order matters: the stream is built from the loop and the context, so both stand
// before it and are destroyed after it.
struct SmtpLines::Impl {
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  // Optional so that the server's STARTTLS can build a new stream in its place: Asio's move
  // assignment of a stream does not free the SSL object it replaces.
  std::optional<asio::ssl::stream<tcp::socket>> s{std::in_place, io, ctx};
  // Chooses the layer that fill and write use, so it may turn true only after a completed
  // handshake.
  bool tls = false;
  // True while there is a connected socket to shut down; close does nothing without it, which also
  // keeps it off a stream that no longer exists.
  bool open = false;
  // Bytes received but not yet handed out. One read may bring several lines, so the rest stays
  // here for the next call.
  std::string buf;
  // A default token can never be stopped; run then waits in one go instead of polling.
  std::stop_token stop;
  std::string remote;  // set by adopt

  // Starts one asynchronous operation and runs the loop until it completes or the deadline
  // passes; in the latter case the socket is closed (which ends the operation) and Timeout
  // thrown. An operation's failure is returned as its code.
  template <typename Start>
  ErrorCode run(Clock::time_point deadline, Start start) {
    // The completion handler writes to these two locals, so run must not return or throw while the
    // operation is still pending.
    bool done = false;
    ErrorCode ec;
    start([&done, &ec](const ErrorCode& e) {
      ec = e;
      done = true;
    });
    // A loop that has run out of work counts as stopped and would return at once; restart makes it
    // usable for the next operation.
    io.restart();
    if (!stop.stop_possible()) {
      io.run_until(deadline);
    } else {
      // A stop request does not wake the loop, so it is looked for at least every 100 ms. The last
      // slice is shorter: with 30 ms left the wait is 30 ms. A stop ends in the same Timeout as a
      // passed deadline.
      while (!done && !stop.stop_requested() && Clock::now() < deadline) {
        io.run_for(
            std::min<Clock::duration>(std::chrono::milliseconds(100), deadline - Clock::now()));
      }
    }
    if (!done) {
      ErrorCode ignored;
      s->lowest_layer().cancel(ignored);
      s->lowest_layer().close(ignored);
      open = false;
      // Lets the cancelled operation deliver its handler before the exception unwinds the stack.
      // Otherwise the handler, and a read into the caller's buffer, would touch locals that are
      // gone.
      io.restart();
      io.run();
      throw Timeout{};
    }
    return ec;
  }

  // One read of what the peer sent, appended to `buf`; `closed` is the error of a peer that
  // closed the connection (the client and the server side name it differently).
  void fill(Clock::time_point deadline, const char* closed) {
    char chunk[4096];
    size_t n = 0;
    const ErrorCode ec = run(deadline, [&](auto handler) {
      auto done = [handler, &n](const ErrorCode& e, size_t k) {
        n = k;
        handler(e);
      };
      if (tls) {
        s->async_read_some(asio::buffer(chunk), done);
      } else {
        s->next_layer().async_read_some(asio::buffer(chunk), done);
      }
    });
    // Bytes that arrive together with an error are kept and the error is passed over for now; a
    // lasting one shows again on the next read, which brings nothing.
    buf.append(chunk, n);
    if (ec && n == 0) {
      // A TCP close gives eof; a peer that drops a TLS connection without the closing alert gives
      // stream_truncated. Both count as the peer having closed.
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) throw Error(closed);
      throw Error(fmt::format("SMTP-Verbindung unterbrochen: {}", ec.message()));
    }
  }
};

SmtpLines::SmtpLines() : impl_(std::make_unique<Impl>()) {}
SmtpLines::~SmtpLines() {
  close();
}

bool SmtpLines::tls() const {
  return impl_->tls;
}

// Name lookup and connection share the one deadline. async_connect tries the resolved addresses in
// turn until one accepts, so the error reported is that of the last attempt.
void SmtpLines::connect(const std::string& host, int port, Clock::time_point deadline) {
  Impl& m = *impl_;
  tcp::resolver resolver(m.io);
  tcp::resolver::results_type results;
  ErrorCode ec = m.run(deadline, [&](auto handler) {
    resolver.async_resolve(host, std::to_string(port),
                           [&results, handler](const ErrorCode& e, tcp::resolver::results_type r) {
                             results = std::move(r);
                             handler(e);
                           });
  });
  const std::string addr = joinHostPort(host, std::to_string(port));
  if (ec) throw Error(fmt::format("SMTP-Server {} nicht gefunden: {}", addr, ec.message()));
  ec = m.run(deadline, [&](auto handler) {
    asio::async_connect(m.s->lowest_layer(), results,
                        [handler](const ErrorCode& e, const tcp::endpoint&) { handler(e); });
  });
  if (ec) {
    throw Error(
        fmt::format("Verbindung zum SMTP-Server {} fehlgeschlagen: {}", addr, ec.message()));
  }
  m.open = true;
}

void SmtpLines::startTls(const std::string& host, Clock::time_point deadline) {
  Impl& m = *impl_;
  // Anything already buffered came in clear text. Kept, it would later be read as if it had
  // arrived through the encrypted stream, so the connection is given up instead.
  if (!m.buf.empty()) throw Error("SMTP-Server sendet vor dem TLS-Handshake weitere Daten");
  SSL_CTX* ctx = m.ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    throw Error("TLS: Vertrauensspeicher des Systems nicht lesbar");
  }
  SSL* ssl = m.s->native_handle();
  // With peer verification on, an untrusted chain or a name that does not match fails the
  // handshake itself, so no data follows.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  ErrorCode addrErr;
  asio::ip::make_address(host, addrErr);
  // A literal address is compared with the IP entries of the certificate and sends no server name,
  // since SNI carries only host names. A name is compared with the DNS entries: "*.example.org"
  // matches mail.example.org, "m*.example.org" does not.
  if (!addrErr) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  const ErrorCode ec = m.run(deadline, [&](auto handler) {
    m.s->async_handshake(asio::ssl::stream_base::client,
                         [handler](const ErrorCode& e) { handler(e); });
  });
  if (ec) {
    // The verification result is asked first because it names the reason, such as an expired
    // certificate, where the handshake's own code only says that it failed.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      throw Error(fmt::format("TLS-Zertifikat des SMTP-Servers abgelehnt: {}",
                              X509_verify_cert_error_string(verify)));
    }
    throw Error(fmt::format("TLS-Handshake mit dem SMTP-Server fehlgeschlagen: {}", ec.message()));
  }
  m.tls = true;
}

// The bytes are not copied: run returns only when the operation has ended, so the caller's buffer
// has to live just as long as this call.
void SmtpLines::write(std::string_view bytes, Clock::time_point deadline) {
  Impl& m = *impl_;
  const ErrorCode ec = m.run(deadline, [&](auto handler) {
    auto done = [handler](const ErrorCode& e, size_t) { handler(e); };
    if (m.tls) {
      asio::async_write(*m.s, asio::buffer(bytes.data(), bytes.size()), done);
    } else {
      asio::async_write(m.s->next_layer(), asio::buffer(bytes.data(), bytes.size()), done);
    }
  });
  if (ec) throw Error(fmt::format("SMTP-Verbindung unterbrochen: {}", ec.message()));
}

std::string SmtpLines::readLine(Clock::time_point deadline) {
  Impl& m = *impl_;
  while (true) {
    const size_t lf = m.buf.find('\n');
    if (lf != std::string::npos) {
      std::string line = m.buf.substr(0, lf);
      m.buf.erase(0, lf + 1);
      // Takes both CR LF and a lone LF as the line end; the line is returned without either.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Reached only when the buffer holds no complete line, so several short lines waiting together
    // never count as one that is too long.
    if (m.buf.size() > kMaxLine) throw Error("Antwortzeile des SMTP-Servers zu lang");
    m.fill(deadline, "SMTP-Server hat die Verbindung geschlossen");
  }
}

// Collects a reply of one or more lines. "250-mail.example.org" followed by "250 SIZE" gives code
// 250 with two texts: the hyphen in fourth place announces another line, a blank or a bare "250"
// ends the reply.
SmtpReply SmtpLines::readReply(Clock::time_point deadline) {
  SmtpReply reply;
  while (true) {
    std::string line = readLine(deadline);
    // After this check the first three characters are digits, so the conversion below cannot
    // throw. The casts are needed because isdigit is undefined for negative char values.
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) ||
        !std::isdigit(static_cast<unsigned char>(line[2])) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      throw Error("Ungültige Antwort des SMTP-Servers");
    }
    const int code = std::stoi(line.substr(0, 3));
    // All lines of one reply must carry the same code; 0 stands for no line read yet.
    if (reply.code != 0 && code != reply.code) throw Error("Ungültige Antwort des SMTP-Servers");
    reply.code = code;
    // The server's text ends up in the outbox and in error texts: no control characters.
    std::string text = line.size() > 4 ? line.substr(4) : std::string();
    for (char& c : text) {
      // Without the cast, bytes above 127 would be negative where char is signed, and UTF-8 text
      // would be blanked as well.
      if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) c = ' ';
    }
    reply.lines.push_back(std::move(text));
    if (line.size() == 3 || line[3] == ' ') return reply;
    // Checked after the return above, so a reply of exactly kMaxReplyLines lines still passes if
    // its last line ends it.
    if (reply.lines.size() >= kMaxReplyLines) throw Error("Antwort des SMTP-Servers zu lang");
  }
}

// Returns the line with its line end, which counts towards the cap: at a cap of 10, eight
// characters plus CR LF fit and nine do not. A longer line gives false and an empty string, but is
// read through to its LF, so the next call starts at the following line.
bool SmtpLines::readLineCapped(std::string& line, size_t cap, Clock::time_point deadline) {
  Impl& m = *impl_;
  line.clear();
  bool over = false;
  while (true) {
    const size_t lf = m.buf.find('\n');
    const size_t take = lf == std::string::npos ? m.buf.size() : lf + 1;
    // Once over the cap, the flag stays set and later pieces are only dropped; the size test alone
    // would start collecting again in the middle of the line.
    if (!over && line.size() + take > cap) {
      over = true;
      line.clear();
    }
    // Taken piece by piece, so that a long line is scanned once and never held whole.
    if (!over) line.append(m.buf, 0, take);
    m.buf.erase(0, take);
    if (lf != std::string::npos) {
      if (over) line.clear();
      return !over;
    }
    m.fill(deadline, "SMTP-Gegenstelle hat die Verbindung geschlossen");
  }
}

struct SmtpServerTls::Impl {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
};

// Loads and checks everything up front, so an unreadable file or a key that does not belong to the
// certificate throws here and not at a client's first handshake.
SmtpServerTls::SmtpServerTls(const TlsConfig& cfg) : impl_(std::make_unique<Impl>()) {
  asio::ssl::context& ctx = impl_->ctx;
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  // A client cannot ask for a second handshake within a running TLS 1.2 session.
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_NO_RENEGOTIATION);
  ErrorCode ec;
  ctx.use_certificate_chain_file(cfg.certFile, ec);
  if (ec) {
    throw Error(
        fmt::format("Zertifikat {} kann nicht geladen werden: {}", cfg.certFile, ec.message()));
  }
  ctx.use_private_key_file(cfg.keyFile, asio::ssl::context::pem, ec);
  if (ec) {
    throw Error(
        fmt::format("Schlüssel {} kann nicht geladen werden: {}", cfg.keyFile, ec.message()));
  }
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    throw Error("der Schlüssel passt nicht zum Zertifikat");
  }
}

SmtpServerTls::~SmtpServerTls() = default;

void SmtpLines::acceptTls(const SmtpServerTls& tls, Clock::time_point deadline) {
  Impl& m = *impl_;
  // Drops what the client sent in clear text ahead of the handshake, so that it is not taken for
  // commands received under TLS.
  m.buf.clear();
  // The socket has to be moved out first: emplace destroys the old stream, and a socket still
  // inside it would be closed along with it.
  tcp::socket sock = std::move(m.s->next_layer());
  try {
    m.s.emplace(std::move(sock), tls.impl_->ctx);
  } catch (const std::exception& e) {
    m.open = false;  // the socket went with the stream that failed to build
    throw Error(fmt::format("TLS-Handshake fehlgeschlagen: {}", e.what()));
  }
  const ErrorCode ec = m.run(deadline, [&](auto handler) {
    m.s->async_handshake(asio::ssl::stream_base::server,
                         [handler](const ErrorCode& e) { handler(e); });
  });
  if (ec) throw Error(fmt::format("TLS-Handshake fehlgeschlagen: {}", ec.message()));
  m.tls = true;
}

void SmtpLines::stopOn(std::stop_token stop) {
  impl_->stop = std::move(stop);
}

// Takes over the descriptor: on success the connection closes it, and if Asio refuses it, it is
// closed here before the throw. The caller must not close it after either outcome.
std::unique_ptr<SmtpLines> SmtpLines::adopt(int fd, std::string remote) {
  auto conn = std::make_unique<SmtpLines>();
  ErrorCode ec;
  // The protocol only tells Asio how to name endpoints, which such a socket never needs.
  conn->impl_->s->next_layer().assign(tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    throw Error(fmt::format("Verbindung nicht übernommen: {}", ec.message()));
  }
  conn->impl_->open = true;
  conn->impl_->remote = std::move(remote);
  return conn;
}

// The address given to adopt comes first; otherwise the socket is asked. An empty string means
// that the peer's address cannot be read, for instance once the socket is closed.
std::string SmtpLines::remoteAddress() const {
  if (!impl_->remote.empty()) return impl_->remote;
  ErrorCode ec;
  const tcp::endpoint ep = impl_->s->lowest_layer().remote_endpoint(ec);
  if (ec) return "";
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// May be called repeatedly, and the destructor calls it too: the first call clears the flag and
// later ones return at once. Errors are ignored, as the peer may already be gone.
void SmtpLines::close() noexcept {
  Impl& m = *impl_;
  if (!m.open) return;
  ErrorCode ignored;
  m.s->lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  m.s->lowest_layer().close(ignored);
  m.open = false;
}

namespace {

// Every line end (CR LF, a lone LF, a lone CR) as CR LF, each line starting with "." doubled,
// and a final CR LF, so that nothing in the text can end DATA early.
std::string dotStuffed(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 32 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < msg.size(); ++i) {
    const char c = msg[i];
    if (c == '\r' || c == '\n') {
      // Skips the LF of a CR LF pair, which would otherwise count as a second line end and add an
      // empty line.
      if (c == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') ++i;
      out += "\r\n";
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = false;
  }
  if (!lineStart) out += "\r\n";
  return out;
}

// One mail's dialogue: the connection plus two time limits, one for the single step and one for
// the whole mail, which starts running at construction. The limits are held by reference and must
// outlive the object.
class Dialog {
 public:
  Dialog(const SmtpLimits& limits)
      : limits_(limits), end_(SmtpLines::Clock::now() + limits.whole) {}

  // Runs one wait of at most `limit`; a timeout names `what` (or the whole mail's limit).
  template <typename F>
  auto within(std::chrono::milliseconds limit, std::string_view what, F&& f) {
    // The earlier of the two deadlines applies. With 10 s left for the mail and a step limit of 30
    // s, the step gets 10 s, and a timeout is reported as the whole mail's.
    const auto own = SmtpLines::Clock::now() + limit;
    const bool wholeFirst = end_ <= own;
    try {
      return f(wholeFirst ? end_ : own);
    } catch (const SmtpLines::Timeout&) {
      if (wholeFirst) {
        throw Error(fmt::format("Zeitüberschreitung: SMTP-Versand nach {} s abgebrochen",
                                limits_.whole.count() / 1000));
      }
      throw Error(fmt::format("Zeitüberschreitung: keine Antwort des SMTP-Servers auf {}", what));
    }
  }

  // Sending and waiting for the reply are two separate waits: the first gets the ordinary reply
  // limit, the second the limit passed in.
  SmtpReply command(std::string_view line, std::string_view what, std::chrono::milliseconds limit) {
    within(limits_.reply, what, [&](auto dl) {
      lines.write(std::string(line) + "\r\n", dl);
      return 0;
    });
    return within(limit, what, [&](auto dl) { return lines.readReply(dl); });
  }
  SmtpReply command(std::string_view line, std::string_view what) {
    return command(line, what, limits_.reply);
  }

  SmtpLines lines;
  const SmtpLimits& limits_;

 private:
  SmtpLines::Clock::time_point end_;
};

[[noreturn]] void refused(std::string_view what, const SmtpReply& r) {
  throw Error(fmt::format("{} abgelehnt: {}", what, r.text()));
}

struct Extensions {
  bool startTls = false, eightBit = false, utf8 = false;
};

// Starts at the second line because the first holds the server's name, not an extension. Only the
// keyword up to the first blank counts, in any letter case: "8bitmime" sets eightBit.
Extensions parseEhlo(const SmtpReply& r) {
  Extensions e;
  for (size_t i = 1; i < r.lines.size(); ++i) {
    std::string word = r.lines[i].substr(0, r.lines[i].find(' '));
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (word == "STARTTLS") e.startTls = true;
    if (word == "8BITMIME") e.eightBit = true;
    if (word == "SMTPUTF8") e.utf8 = true;
  }
  return e;
}

// A server that refuses EHLO is greeted again with HELO and treated as offering no extensions, so
// STARTTLS is not tried with it.
Extensions greet(Dialog& d, const std::string& name) {
  SmtpReply r = d.command("EHLO " + name, "EHLO");
  if (r.code == 250) return parseEhlo(r);
  r = d.command("HELO " + name, "HELO");
  if (r.code != 250) refused("HELO", r);
  return {};
}

}  // namespace

void smtpSend(const SmtpServer& server, const SmtpEnvelope& env, std::string_view message,
              const SmtpLimits& limits) {
  Dialog d(limits);
  // The timeout becomes an Error inside the lambda, so within never sees it and the empty step
  // name never shows.
  d.within(limits.connect, "", [&](auto dl) {
    try {
      d.lines.connect(server.host, server.port, dl);
    } catch (const SmtpLines::Timeout&) {
      throw Error(fmt::format("Zeitüberschreitung: keine Verbindung zum SMTP-Server {} nach {} s",
                              joinHostPort(server.host, std::to_string(server.port)),
                              limits.connect.count() / 1000.0));
    }
    return 0;
  });
  // The handshake of implicit TLS and the greeting share one reply window.
  const SmtpReply hello = d.within(limits.reply, "Begrüßung", [&](auto dl) {
    // With implicit TLS the server sends its greeting only through the encrypted stream, so the
    // handshake must come before the first read.
    if (server.implicitTls) d.lines.startTls(server.host, dl);
    return d.lines.readReply(dl);
  });
  if (hello.code != 220) refused("Verbindung", hello);

  Extensions ext = greet(d, server.heloName);
  if (!d.lines.tls()) {
    if (ext.startTls) {
      const SmtpReply r = d.command("STARTTLS", "STARTTLS");
      if (r.code != 220) refused("STARTTLS", r);
      d.within(limits.reply, "STARTTLS", [&](auto dl) {
        d.lines.startTls(server.host, dl);
        return 0;
      });
      // The handshake resets the session, and the extensions listed in clear text no longer count;
      // a server may offer others under TLS, so the new list replaces the old.
      ext = greet(d, server.heloName);
    } else if (!server.user.empty()) {
      throw Error("Server bietet kein STARTTLS – Kennwort wird nicht unverschlüsselt gesendet");
    }
  }
  if (!server.user.empty()) {
    std::string plain;
    // PLAIN expects an identity, the user and the password separated by zero bytes; the identity
    // is left empty, so the text starts with a zero. Appended as a char, because the string
    // literal "\0" would add nothing.
    plain += '\0';
    plain += server.user;
    plain += '\0';
    plain += server.pass;
    const SmtpReply r = d.command("AUTH PLAIN " + base64Encode(plain), "AUTH");
    if (r.code != 235) refused("Anmeldung", r);
  }
  std::string mail = "MAIL FROM:<" + env.from + ">";
  // These parameters are sent only when the server listed the extension, since one that does not
  // know them may refuse the command.
  if (ext.eightBit) mail += " BODY=8BITMIME";
  if (ext.utf8) mail += " SMTPUTF8";
  if (SmtpReply r = d.command(mail, "MAIL FROM"); r.code != 250) refused("MAIL FROM", r);
  for (const std::string& to : env.to) {
    const SmtpReply r = d.command("RCPT TO:<" + to + ">", "RCPT TO");
    // 251 also means accepted: the recipient is not local, but the server forwards the mail. Any
    // other code ends the whole mail before DATA, so the other recipients get nothing either.
    if (r.code != 250 && r.code != 251) refused("RCPT TO", r);
  }
  if (SmtpReply r = d.command("DATA", "DATA"); r.code != 354) refused("DATA", r);
  std::string data = dotStuffed(message);
  // The text is empty or ends with CR LF, so this dot stands on a line of its own and ends the
  // message.
  data += ".\r\n";
  d.within(limits.reply, "DATA", [&](auto dl) {
    d.lines.write(data, dl);
    return 0;
  });
  // The final reply has its own limit, because a server may check or store the mail before it
  // answers.
  const SmtpReply done =
      d.within(limits.afterData, "Nachrichtenende", [&](auto dl) { return d.lines.readReply(dl); });
  if (done.code != 250) refused("Nachricht", done);
  if (SmtpReply r = d.command("QUIT", "QUIT"); r.code != 221) refused("QUIT", r);
}

struct SmtpListener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

SmtpListener::SmtpListener(const std::string& listen) : impl_(std::make_unique<Impl>()) {
  auto [host, portText] = splitHostPort(listen);
  unsigned port = 0;
  // The whole text must be a number: "25x" stops before the end and is refused, and 70000 parses
  // but is above 65535. Port 0 passes; the system then picks a free port, which address reports.
  const auto [end, perr] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || perr != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    throw Error(fmt::format("ungültige Adresse {:?}: ungültiger Port", listen));
  }
  ErrorCode ec;
  asio::ip::address addr = asio::ip::address_v6::any();
  if (!host.empty()) {
    // Tried as a literal address first; only if that fails is the name looked up, and the first
    // result is used.
    addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl_->io);
      const auto results = resolver.resolve(host, portText, ec);
      if (ec || results.empty()) {
        throw Error(fmt::format("ungültige Adresse {:?}: Host nicht gefunden", listen));
      }
      addr = results.begin()->endpoint().address();
    }
  }
  const tcp::endpoint ep(addr, static_cast<uint16_t>(port));
  tcp::acceptor& a = impl_->acceptor;
  auto fail = [&](const ErrorCode& e) {
    throw Error(fmt::format("Lauschen auf {} fehlgeschlagen: {}", listen, e.message()));
  };
  a.open(ep.protocol(), ec);
  if (ec) fail(ec);
  // Errors of the two options are passed over, as bind overwrites the code. Both must be set
  // before bind to have an effect.
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  // An empty host means every address, IPv4 included.
  if (host.empty()) a.set_option(asio::ip::v6_only(false), ec);
  a.bind(ep, ec);
  if (ec) fail(ec);
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail(ec);
}

SmtpListener::~SmtpListener() {
  close();
  ErrorCode ignored;
  impl_->acceptor.close(ignored);
}

std::string SmtpListener::address() const {
  ErrorCode ec;
  const tcp::endpoint ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return "";
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// Waits for one client and returns null once close has been called. The new socket belongs to the
// loop of its own connection, so it can be used later without running the listener's loop.
std::unique_ptr<SmtpLines> SmtpListener::accept() {
  Impl& m = *impl_;
  if (closed_) return nullptr;
  auto conn = std::make_unique<SmtpLines>();
  bool done = false;
  ErrorCode ec;
  m.acceptor.async_accept(conn->impl_->s->next_layer(), [&](const ErrorCode& e) {
    ec = e;
    done = true;
  });
  m.io.restart();
  // Polled, so that close from another thread needs no access to the loop.
  while (!done && !closed_) m.io.run_for(std::chrono::milliseconds(100));
  // The cancelled accept still holds references to the locals here and to the new connection's
  // socket, so its handler must run before the function returns.
  if (!done) {
    ErrorCode ignored;
    m.acceptor.cancel(ignored);
    m.io.restart();
    m.io.run();
    return nullptr;
  }
  if (ec) throw Error(fmt::format("Annehmen einer Verbindung fehlgeschlagen: {}", ec.message()));
  conn->impl_->open = true;
  return conn;
}

// Only sets the flag: a waiting accept notices it within about 100 ms. The port stays bound until
// the destructor closes the acceptor, so the listener must outlive any accept still running.
void SmtpListener::close() noexcept {
  closed_ = true;
}

}  // namespace pelkar
