/*
 * Receives journal mail over SMTP and passes each accepted message to the archive queue of the
 * customer whose recipient address it names. mbJournalCfgFromEnv builds the settings, journalServe
 * accepts connections and gives each a detached thread, and journalConn leads the dialogue there.
 * A delivery runs MAIL FROM, RCPT TO, DATA: tenantByJournal turns a recipient into a tenant,
 * readData collects the text, and journalSpool must take it before 250 is answered. The connection
 * threads share the service, the settings and a counter of running dialogues, and journalServe
 * returns only once that counter is back at zero.
 */
#include "m365backup/journal_smtp.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/cancel.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/mail/smtp.h"
#include "base/text.h"
#include "m365backup/service.h"

namespace pelkar {
namespace {

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string_view trimAngles(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return s;
}

// The reply lines of one dialogue, and the one deadline every read and write shares.
class Dialogue {
 public:
  // The deadline is a fixed point in time, not a timeout per call, so a client that sends a byte
  // now and then gains no extra time.
  Dialogue(SmtpLines& conn, SmtpLines::Clock::time_point deadline)
      : conn_(conn), deadline_(deadline) {}
  void reply(std::string_view text) { conn_.write(std::string(text) + "\r\n", deadline_); }
  bool read(std::string& line, size_t cap) { return conn_.readLineCapped(line, cap, deadline_); }
  SmtpLines::Clock::time_point deadline() const { return deadline_; }

 private:
  SmtpLines& conn_;
  SmtpLines::Clock::time_point deadline_;
};

// Reads the data phase to its end marker. False when the message outgrew `maxBytes`; what
// was read then is dropped, and the rest is still read so that the dialogue can go on.
bool readData(Dialogue& d, int64_t maxBytes, std::string& msg) {
  msg.clear();
  const size_t max = static_cast<size_t>(maxBytes);
  bool tooLarge = false;
  std::string line;
  while (true) {
    // Three bytes more than the room left: a leading dot that goes, and the end marker
    // is always seen even with no room left.
    const size_t cap = tooLarge ? 3 : max - msg.size() + 3;
    if (!d.read(line, cap)) {
      tooLarge = true;
      continue;
    }
    if (line == ".\r\n" || line == ".\n") break;
    std::string_view v = line;
    if (v.starts_with("..")) v.remove_prefix(1);
    // A message of exactly maxBytes still fits. With a limit of 100 and 96 bytes held, a 5-byte
    // line is read in full (cap 7), but 101 exceeds the limit and the message is given up.
    if (tooLarge || msg.size() + v.size() > max) {
      tooLarge = true;
      continue;
    }
    msg.append(v);
  }
  if (tooLarge) {
    msg.clear();
    msg.shrink_to_fit();
  }
  return !tooLarge;
}

}  // namespace

bool mbJournalCfg::allowed(std::string_view remote) const {
  // An address that cannot be parsed is refused. Without configured networks only loopback clients
  // pass, so leaving the list out narrows access and does not open it.
  const std::optional<std::vector<uint8_t>> ip = parseIP(hostOfAddress(remote));
  if (!ip) return false;
  if (Allow.empty()) return isLoopbackIP(*ip);
  for (const IPNet& n : Allow) {
    if (n.contains(*ip)) return true;
  }
  return false;
}

std::optional<mbJournalCfg> mbJournalCfgFromEnv() {
  mbJournalCfg cfg;
  cfg.Listen = envText("M365B_SMTP_LISTEN");
  // No listen address means no receiver. The other variables are not looked at then, so a bad
  // certificate or network entry cannot fail a service that does not use journaling.
  if (cfg.Listen.empty()) return std::nullopt;
  cfg.RequireTLS = envText("M365B_SMTP_REQUIRE_TLS") == "1";
  const std::string host(trimSpace(envText("M365B_SMTP_HOST")));
  cfg.Host = host.empty() ? std::string(kMbJournalDefaultHost) : host;
  const std::string cert = envText("M365B_SMTP_CERT"), key = envText("M365B_SMTP_KEY");
  if (!cert.empty() && !key.empty()) {
    try {
      cfg.TLS = std::make_shared<const SmtpServerTls>(TlsConfig::files(cert, key));
    } catch (const Error& e) {
      throw Error(fmt::format("SMTP-Zertifikat: {}", e.what()));
    }
  }
  // Blank entries between commas are skipped, but a malformed network throws, so a typing error
  // stops the start instead of quietly shrinking the list.
  for (const std::string& raw : split(envText("M365B_SMTP_ALLOW"), ",")) {
    const std::string entry(trimSpace(raw));
    if (entry.empty()) continue;
    std::optional<IPNet> net = parseCIDR(entry);
    if (!net) {
      throw Error(
          fmt::format("M365B_SMTP_ALLOW {:?}: ungültiges Netz (CIDR-Form erwartet)", entry));
    }
    cfg.Allow.push_back(std::move(*net));
  }
  return cfg;
}

std::shared_ptr<const mbTenant> tenantByJournal(mbService& svc, std::string_view rcpt) {
  // The domain part is not compared. "<Journal-ABCDEF12@host>" becomes the local part
  // "journal-abcdef12" and the token "abcdef12"; tokens shorter than eight characters are refused
  // before any tenant is looked at.
  const std::string addr = toLower(trimAngles(trimSpace(rcpt)));
  const std::string_view local = std::string_view(addr).substr(0, addr.find('@'));
  constexpr std::string_view kPrefix = "journal-";
  if (!local.starts_with(kPrefix) || local.size() < kPrefix.size() + 8) return nullptr;
  const std::string_view token = local.substr(kPrefix.size());
  // The lock covers only the lookup. The returned shared pointer keeps this tenant record alive
  // for the dialogue, even when a policy change puts a new record into the map.
  std::lock_guard lock(svc.mu);
  for (const auto& [id, t] : svc.tenants) {
    if (!t || !t->Mail || !t->Mail->Archiving || t->Mail->JournalToken.empty()) continue;
    if (constantTimeEqual(toLower(t->Mail->JournalToken), token)) return t;
  }
  return nullptr;
}

void journalConn(mbService& svc, SmtpLines& conn, const mbJournalCfg& cfg) {
  Dialogue d(conn, SmtpLines::Clock::now() + cfg.ConnLimit);
  try {
    if (!cfg.allowed(conn.remoteAddress())) {
      d.reply("554 5.7.1 Verbindung nicht erlaubt");
      conn.close();
      return;
    }
    d.reply("220 " + cfg.Host + " ESMTP TOLVI Archiv");
    bool tls = false;
    bool reversePath = false;
    std::vector<std::shared_ptr<const mbTenant>> rcpts;
    std::string line, msg;
    while (true) {
      if (!d.read(line, SmtpLines::kMaxLine)) {
        d.reply("500 5.5.2 Befehlszeile zu lang");
        continue;
      }
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      // Commands are matched on an upper-case copy, while addresses are cut from `line`, which
      // keeps its case and has the same offsets for the ASCII command words.
      const std::string up = toUpper(line);
      if (up.starts_with("EHLO")) {
        std::string r = "250-" + cfg.Host + "\r\n250-SIZE " + std::to_string(cfg.MaxBytes) +
                        "\r\n250-8BITMIME\r\n";
        if (cfg.TLS && !tls) r += "250-STARTTLS\r\n";
        d.reply(r + "250 SMTPUTF8");
      } else if (up.starts_with("HELO")) {
        d.reply("250 " + cfg.Host);
      } else if (up == "STARTTLS") {
        if (!cfg.TLS || tls) {
          d.reply("454 4.7.0 TLS nicht verfügbar");
          continue;
        }
        d.reply("220 2.0.0 Bereit für TLS");
        conn.acceptTls(*cfg.TLS, d.deadline());
        tls = true;
        // What the client said before the handshake no longer counts: it has to send MAIL FROM and
        // RCPT TO again over TLS.
        reversePath = false;
        rcpts.clear();
      } else if (up.starts_with("MAIL FROM:")) {
        if (cfg.RequireTLS && !tls) {
          d.reply("530 5.7.0 Zuerst STARTTLS");
          continue;
        }
        // The null sender "<>" counts as a reverse path, since the text after the colon is not
        // empty. A new MAIL FROM also drops the recipients of the previous one.
        reversePath = !trimSpace(std::string_view(line).substr(10)).empty();
        rcpts.clear();
        d.reply("250 2.1.0 OK");
      } else if (up.starts_with("RCPT TO:")) {
        if (!reversePath) {
          d.reply("503 5.5.1 Zuerst MAIL FROM");
          continue;
        }
        std::string_view addr = trimSpace(std::string_view(line).substr(8));
        // Cuts off ESMTP parameters: "<a@b> NOTIFY=NEVER" leaves "<a@b>".
        addr = addr.substr(0, addr.find(' '));
        if (std::shared_ptr<const mbTenant> t = tenantByJournal(svc, addr)) {
          rcpts.push_back(std::move(t));
          d.reply("250 2.1.5 OK");
        } else {
          d.reply("550 5.1.1 Unbekannter Empfänger");
        }
      } else if (up == "DATA") {
        if (rcpts.empty()) {
          d.reply("503 5.5.1 Kein gültiger Empfänger");
          continue;
        }
        d.reply("354 Daten senden, Ende mit <CRLF>.<CRLF>");
        const bool fits = readData(d, cfg.MaxBytes, msg);
        if (!fits) {
          d.reply("552 5.3.4 Nachricht zu groß");
        } else {
          // One failed spool turns the whole answer into 451, yet the remaining tenants are still
          // tried. A sender that repeats the message then delivers it again to all of its
          // recipients.
          bool allSpooled = true;
          for (const std::shared_ptr<const mbTenant>& t : rcpts) {
            try {
              svc.journalSpool(t->CustomerID, msg);
            } catch (const std::exception& e) {
              allSpooled = false;
              logf("Journal-Warteschlange {}: {}", t->CustomerID, e.what());
            }
          }
          d.reply(allSpooled ? "250 2.0.0 Angenommen (Archiv-Warteschlange)"
                             : "451 4.3.0 Vorübergehender Fehler – bitte später erneut");
        }
        // The buffer can hold up to MaxBytes, so it is given back here and not kept while the
        // connection idles.
        msg.clear();
        msg.shrink_to_fit();
        reversePath = false;
        rcpts.clear();
      } else if (up == "RSET") {
        reversePath = false;
        rcpts.clear();
        d.reply("250 2.0.0 OK");
      } else if (up == "NOOP") {
        d.reply("250 2.0.0 OK");
      } else if (up == "QUIT") {
        d.reply("221 2.0.0 Auf Wiedersehen");
        break;
      } else {
        d.reply("502 5.5.2 Befehl nicht unterstützt");
      }
    }
  } catch (const Error&) {
    // The client left, the handshake failed or the connection broke: nothing to answer.
  } catch (const SmtpLines::Timeout&) {
  }
  conn.close();
}

void journalServe(mbService& svc, const CancelCtx& ctx, const mbJournalCfg& cfg) {
  SmtpListener listener(cfg.Listen);
  // Closing the listener is what wakes a blocked accept. The callback is declared after the
  // listener and therefore destroyed before it, and the jthread joins the journal worker when this
  // function returns.
  std::stop_callback closeOnStop(ctx.stopToken(), [&listener] { listener.close(); });
  std::jthread worker([&svc, &ctx](std::stop_token) { svc.journalWorker(ctx); });
  if (cfg.Allow.empty()) {
    logLine("Journaling-Empfänger: M365B_SMTP_ALLOW leer – nur Verbindungen von diesem Rechner");
  }
  logf("Journaling-Empfänger (SMTP) lauscht auf {}, STARTTLS {}, nur TLS {}", cfg.Listen,
       cfg.TLS != nullptr, cfg.RequireTLS);

  std::mutex mu;
  std::condition_variable idle;
  int active = 0;
  while (true) {
    std::unique_ptr<SmtpLines> conn;
    try {
      conn = listener.accept();
    } catch (const Error&) {
      if (ctx.done()) break;
      // A failed accept (out of descriptors, a client gone at once) must not spin.
      ctx.sleepFor(std::chrono::milliseconds(50));
      continue;
    }
    if (!conn) break;
    conn->stopOn(ctx.stopToken());
    {
      std::lock_guard lock(mu);
      if (active >= kMbJournalMaxConns) {
        try {
          // Runs on the accepting thread; the five seconds bound how long a client that does not
          // read can hold up the loop.
          conn->write("421 4.3.2 Zu viele Verbindungen – bitte später erneut\r\n",
                      SmtpLines::Clock::now() + std::chrono::seconds(5));
        } catch (...) {
        }
        conn->close();
        continue;
      }
      ++active;
    }
    std::thread([&svc, &cfg, &mu, &idle, &active, c = std::move(conn)]() mutable {
      journalConn(svc, *c, cfg);
      // The connection is destroyed before the count drops. Notifying under the lock keeps
      // journalServe from waking and destroying `idle` while notify_all still uses it.
      c.reset();
      std::lock_guard lock(mu);
      --active;
      idle.notify_all();
    }).detach();
  }
  // The connections hold references to this frame; they end at the stop themselves.
  std::unique_lock lock(mu);
  idle.wait(lock, [&] { return active == 0; });
}

}  // namespace pelkar
