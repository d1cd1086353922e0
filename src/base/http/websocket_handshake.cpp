// The two handshakes of a WebSocket link: the server's upgrade inside an HTTP handler and the
// client's dial.
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/http/tls_client.h"
#include "base/http/websocket.h"
#include "base/tcp.h"
#include "base/text.h"

namespace pelkar {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kMaxAnswerHead = 64 * 1024;
constexpr size_t kMaxRefusalBody = 300;

struct DialTarget {
  bool tls = false;
  std::string host;     // as written, for "Host"
  std::string name;     // without port and brackets, for SNI and the certificate
  std::string address;  // host:port to connect to
  std::string uri;      // path and query
};

DialTarget parseTarget(const std::string& raw) {
  const size_t sep = raw.find("://");
  if (sep == std::string::npos || sep == 0) {
    throw Error(fmt::format("ungültige Adresse {:?}", raw));
  }
  DialTarget t;
  const std::string scheme = toLower(std::string_view(raw).substr(0, sep));
  t.tls = scheme == "wss" || scheme == "https";
  std::string_view rest = std::string_view(raw).substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  t.uri = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (t.uri.front() == '?') t.uri.insert(0, "/");
  t.host = std::string(authority);
  bool hasPort = false;
  std::string_view name = authority;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) throw Error(fmt::format("ungültige Adresse {:?}", raw));
    name = authority.substr(1, close - 1);
    hasPort = authority.size() > close + 1 && authority[close + 1] == ':';
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    name = authority.substr(0, colon);
    hasPort = true;
  }
  if (name.empty()) throw Error(fmt::format("ungültige Adresse {:?}", raw));
  t.name = std::string(name);
  t.address = hasPort ? t.host : t.host + (t.tls ? ":443" : ":80");
  return t;
}

milliseconds left(Clock::time_point deadline) {
  auto ms = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  if (ms.count() <= 0) {
    throw Error("Zeitüberschreitung beim Verbindungsaufbau",
                std::make_error_code(std::errc::timed_out));
  }
  return ms;
}

struct Answer {
  int status = 0;
  Headers headers;
  std::string rest;  // bytes behind the header
};

// Reads an HTTP answer's header through `buf`, which keeps what follows it.
Answer readAnswer(Conn& c, Clock::time_point deadline) {
  std::string buf;
  size_t end = std::string::npos;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxAnswerHead) throw Error("Antwort des Servers zu lang");
    char chunk[4096];
    c.setReadTimeout(left(deadline));
    const size_t n = c.read(chunk, sizeof chunk);
    if (n == 0) throw Error("Verbindung vom Server vor der Antwort beendet");
    buf.append(chunk, n);
  }
  Answer a;
  a.rest = buf.substr(end + 4);
  std::vector<std::string> lines = split(std::string_view(buf).substr(0, end), "\r\n");
  const std::string& status = lines.front();
  // "HTTP/1.1 101 Switching Protocols"
  const size_t sp = status.find(' ');
  if (!status.starts_with("HTTP/") || sp == std::string::npos || status.size() < sp + 4) {
    throw Error(fmt::format("ungültige Antwort des Servers {:?}", status));
  }
  const std::string code = status.substr(sp + 1, 3);
  for (char ch : code) {
    if (ch < '0' || ch > '9')
      throw Error(fmt::format("ungültige Antwort des Servers {:?}", status));
  }
  a.status = std::stoi(code);
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    a.headers.add(std::string(trimSpace(std::string_view(lines[i]).substr(0, colon))),
                  std::string(trimSpace(std::string_view(lines[i]).substr(colon + 1))));
  }
  return a;
}

// At most kMaxRefusalBody bytes of a refusal's body, by its length, its chunks or its end.
std::string refusalBody(Conn& c, Answer& a, Clock::time_point deadline) {
  if (a.status / 100 == 1 || a.status == 204 || a.status == 304) return {};
  std::string data = std::move(a.rest);
  auto more = [&]() {
    char chunk[1024];
    c.setReadTimeout(left(deadline));
    const size_t n = c.read(chunk, sizeof chunk);
    if (n == 0) return false;
    data.append(chunk, n);
    return true;
  };
  try {
    if (toLower(a.headers.get("Transfer-Encoding")).find("chunked") != std::string::npos) {
      std::string body;
      size_t pos = 0;
      while (body.size() < kMaxRefusalBody) {
        size_t eol;
        while ((eol = data.find("\r\n", pos)) == std::string::npos) {
          if (!more()) return body;
        }
        const size_t size = std::strtoul(data.c_str() + pos, nullptr, 16);
        if (size == 0) break;
        while (data.size() < eol + 2 + size && data.size() - eol < kMaxRefusalBody + 2) {
          if (!more()) break;
        }
        body += data.substr(eol + 2, size);
        pos = eol + 2 + size + 2;
        if (pos > data.size()) break;
      }
      return body.substr(0, kMaxRefusalBody);
    }
    size_t want = kMaxRefusalBody;
    if (std::string cl = a.headers.get("Content-Length"); !cl.empty()) {
      want = std::min<size_t>(want, std::strtoull(cl.c_str(), nullptr, 10));
    }
    while (data.size() < want && more()) {
    }
  } catch (const std::exception&) {
    // What arrived is enough to say why.
  }
  return data.substr(0, std::min(data.size(), kMaxRefusalBody));
}

}  // namespace

std::string wsAcceptKey(std::string_view key) {
  std::string text(key);
  text += kGuid;
  return base64Encode(sha1(text));
}

std::unique_ptr<wsConn> wsAccept(ResponseWriter& w, Request& r) {
  if (!equalAsciiFold(r.header("Upgrade"), "websocket") ||
      toLower(r.header("Connection")).find("upgrade") == std::string::npos) {
    httpError(w, "WebSocket erforderlich", 400);
    throw Error("kein WebSocket");
  }
  const std::string key = r.header("Sec-WebSocket-Key");
  if (key.empty() || r.header("Sec-WebSocket-Version") != "13") {
    httpError(w, "ungültige WebSocket-Anfrage", 400);
    throw Error("ungültige Anfrage");
  }
  std::unique_ptr<Conn> c;
  try {
    c = w.hijack();
  } catch (const std::exception&) {
    httpError(w, "Hijack nicht möglich", 500);
    throw Error("kein Hijacker");
  }
  try {
    c->write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Accept: " +
        wsAcceptKey(key) + "\r\n\r\n");
  } catch (...) {
    c->close();
    throw;
  }
  c->setReadTimeout(milliseconds(0));
  c->setWriteTimeout(milliseconds(0));
  return std::make_unique<wsConn>(std::move(c), false);
}

std::unique_ptr<wsConn> wsDial(const std::string& raw,
                               const std::map<std::string, std::vector<std::string>>& hdr,
                               const std::optional<ClientTLS>& tls, milliseconds timeout) {
  const DialTarget t = parseTarget(raw);
  const Clock::time_point deadline = Clock::now() + timeout;
  std::unique_ptr<Conn> c = tcpDial(t.address, timeout);
  if (t.tls) c = tlsClient(std::move(c), tls.value_or(ClientTLS{}), t.name, left(deadline));
  try {
    const std::string key = base64Encode(randomBytes(16));
    std::string req = "GET " + t.uri + " HTTP/1.1\r\nHost: " + t.host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& [name, values] : hdr) {
      for (const std::string& v : values) req += name + ": " + v + "\r\n";
    }
    req += "\r\n";
    c->setWriteTimeout(left(deadline));
    c->write(req);
    Answer a = readAnswer(*c, deadline);
    if (a.status == 101 && a.headers.get("Sec-WebSocket-Accept") == wsAcceptKey(key)) {
      c->setReadTimeout(milliseconds(0));
      c->setWriteTimeout(milliseconds(0));
      return std::make_unique<wsConn>(std::move(c), true, std::move(a.rest));
    }
    const std::string body = refusalBody(*c, a, deadline);
    c->close();
    throw Error(fmt::format("WebSocket abgelehnt: {} {}", a.status, trimSpace(body)));
  } catch (...) {
    c->close();
    throw;
  }
}

}  // namespace pelkar
