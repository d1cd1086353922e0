#include "m365backup/archive/journal_smtp.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <tuple>

#include "base/cancel.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/mail/smtp.h"
#include "base/text.h"
#include "m365backup/service/process.h"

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

// The places of the receiver's connections. A place is held from the accept until the
// connection's thread has closed it, or until it is ended for a new sender. While three in
// four places are taken, the reaper ends every wait for a command that has lasted
// BusyIdleLimit, so that clients which hold their connections idle make room for those that
// deliver; a client that keeps talking without delivering loses its place to a new sender
// once every place is taken.
class mbJournalSlots {
 public:
  using Clock = SmtpLines::Clock;
  struct Slot {
    std::string client;
    std::stop_source stop;  // ends the connection's current and later waits
    std::optional<Clock::time_point> waitingSince;
    uint64_t seq = 0;            // order of the accepts
    Clock::time_point progress;  // the accept or the last completed message (cfg.Now)
    bool evicted = false;        // ended for a new sender; its place is already given on
  };

  // `stop` (the service's) ends every connection's waits.
  mbJournalSlots(const mbJournalCfg& cfg, std::stop_token stop)
      : cfg_(cfg), stop_(std::move(stop)) {}
  const std::stop_token& serviceStop() const { return stop_; }

  // A place for a client from `client`; null with the refusal text when none is free. While
  // every place is taken it waits (at most EvictAfter) for a connection it may end instead.
  std::shared_ptr<Slot> take(const std::string& client, std::string& refusal) {
    std::unique_lock lock(mu_);
    if (const auto it = perClient_.find(client);
        it != perClient_.end() && it->second >= cfg_.MaxPerClient) {
      refusal = "421 4.7.0 Zu viele Verbindungen von dieser Adresse – bitte später erneut";
      return nullptr;
    }
    const Clock::time_point since = now();
    while (live_ >= cfg_.MaxConns) {
      if (Slot* victim = victimLocked()) {
        victim->evicted = true;
        --live_;
        if (--perClient_[victim->client] <= 0) perClient_.erase(victim->client);
        victim->stop.request_stop();
        break;
      }
      if (stop_.stop_requested() || now() - since >= cfg_.EvictAfter) {
        refusal = "421 4.3.2 Zu viele Verbindungen – bitte später erneut";
        return nullptr;
      }
      // The injected clock moves without telling, so the wait looks again now and then.
      changed_.wait_for(lock, stop_, std::chrono::milliseconds(20), [] { return false; });
    }
    ++perClient_[client];
    ++live_;
    auto s = std::make_shared<Slot>();
    s->client = client;
    s->seq = ++seq_;
    s->progress = now();
    slots_.insert(s);
    changed_.notify_all();
    return s;
  }
  // A message of `s` has come in completely.
  void delivered(Slot& s) {
    std::lock_guard lock(mu_);
    s.progress = now();
  }
  void release(const std::shared_ptr<Slot>& s) {
    std::lock_guard lock(mu_);
    if (slots_.erase(s) == 0) return;
    if (s->evicted) return;  // counted off when it was ended
    --live_;
    if (--perClient_[s->client] <= 0) perClient_.erase(s->client);
    changed_.notify_all();
  }
  void waiting(Slot& s, bool on) {
    std::lock_guard lock(mu_);
    if (on) {
      s.waitingSince = Clock::now();
    } else {
      s.waitingSince.reset();
    }
  }
  // Until `stop`: while busy, ends the waits that have lasted BusyIdleLimit.
  void reap(std::stop_token stop) {
    const auto step = std::clamp<std::chrono::milliseconds>(
        cfg_.BusyIdleLimit / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (!busyLocked()) {
        changed_.wait(lock, stop, [this] { return busyLocked(); });
        continue;
      }
      const Clock::time_point now = Clock::now();
      for (const std::shared_ptr<Slot>& s : slots_) {
        if (s->waitingSince && now - *s->waitingSince >= cfg_.BusyIdleLimit) {
          s->waitingSince.reset();
          s->stop.request_stop();
        }
      }
      changed_.wait_for(lock, stop, step, [] { return false; });
    }
  }

 private:
  bool busyLocked() const { return int(slots_.size()) * 4 >= cfg_.MaxConns * 3; }
  Clock::time_point now() const { return cfg_.Now ? cfg_.Now() : Clock::now(); }
  // The connection to end for a new sender, or null while none has gone EvictAfter without a
  // message. The address holding the most places goes first: a sender with a place or two
  // beside a few addresses that hold many keeps its place for longer.
  Slot* victimLocked() {
    const Clock::time_point limit = now() - cfg_.EvictAfter;
    Slot* best = nullptr;
    int bestHeld = 0;
    for (const std::shared_ptr<Slot>& s : slots_) {
      if (s->evicted || s->progress > limit) continue;
      const int held = perClient_.at(s->client);
      if (!best || held > bestHeld ||
          (held == bestHeld &&
           std::tie(s->progress, s->seq) < std::tie(best->progress, best->seq))) {
        best = s.get();
        bestHeld = held;
      }
    }
    return best;
  }

  const mbJournalCfg& cfg_;
  std::stop_token stop_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::set<std::shared_ptr<Slot>> slots_;
  // The places taken and those of each client: slots_ without the connections ended for new
  // senders, which are only on their way out.
  int live_ = 0;
  uint64_t seq_ = 0;
  std::map<std::string, int> perClient_;
};

// The client a connection counts for: its IPv4 address, or the /64 network of an IPv6
// address, since one IPv6 client commonly holds a whole /64.
std::string journalClientKey(std::string_view remote) {
  const std::string host(hostOfAddress(remote));
  std::optional<std::vector<uint8_t>> ip = parseIP(host);
  if (!ip) return host;
  if (ip->size() == 16) ip->resize(8);
  return hexEncode(std::string(ip->begin(), ip->end()));
}

// The reply lines of one dialogue, and the one deadline every read and write shares; a
// wait for a command ends earlier, after the idle limit or when the reaper ends it.
class Dialogue {
 public:
  Dialogue(SmtpLines& conn, const mbJournalCfg& cfg, mbJournalSlots* slots,
           mbJournalSlots::Slot* slot)
      : conn_(conn),
        cfg_(cfg),
        slots_(slots),
        slot_(slot),
        deadline_(SmtpLines::Clock::now() + cfg.ConnLimit) {}
  void reply(std::string_view text) { conn_.write(std::string(text) + "\r\n", deadline_); }
  // A line of a message; a sender writes it at once, so the wait is the idle limit's.
  bool read(std::string& line, size_t cap) {
    return conn_.readLineCapped(line, cap,
                                std::min(SmtpLines::Clock::now() + cfg_.IdleLimit, deadline_));
  }
  void delivered() {
    if (slot_) slots_->delivered(*slot_);
  }
  // The short wait of a busy receiver is the reaper's alone: it ends the waits that have lasted
  // it all in one look, the oldest with them. A wait of its own would let younger connections
  // end first, give their places back and leave the older ones their long wait.
  bool readCommand(std::string& line) {
    const auto idle = SmtpLines::Clock::now() + cfg_.IdleLimit;
    if (slot_) slots_->waiting(*slot_, true);
    struct Done {
      Dialogue& d;
      ~Done() {
        if (d.slot_) d.slots_->waiting(*d.slot_, false);
      }
    } done{*this};
    return conn_.readLineCapped(line, SmtpLines::kMaxLine, std::min(idle, deadline_));
  }
  SmtpLines::Clock::time_point deadline() const { return deadline_; }

 private:
  SmtpLines& conn_;
  const mbJournalCfg& cfg_;
  mbJournalSlots* slots_;
  mbJournalSlots::Slot* slot_;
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
  const std::string addr = toLower(trimAngles(trimSpace(rcpt)));
  const std::string_view local = std::string_view(addr).substr(0, addr.find('@'));
  constexpr std::string_view kPrefix = "journal-";
  if (!local.starts_with(kPrefix) || local.size() < kPrefix.size() + 8) return nullptr;
  const std::string_view token = local.substr(kPrefix.size());
  std::lock_guard lock(svc.mu);
  for (const auto& [id, t] : svc.tenants) {
    if (!t || !t->Mail || !t->Mail->Archiving || t->Mail->JournalToken.empty()) continue;
    if (constantTimeEqual(toLower(t->Mail->JournalToken), token)) return t;
  }
  return nullptr;
}

namespace {

// The dialogue on a connection that holds `slot` of `slots` (both null for journalConn).
void journalDialogue(mbService& svc, SmtpLines& conn, const mbJournalCfg& cfg,
                     mbJournalSlots* slots, const std::shared_ptr<mbJournalSlots::Slot>& slot) {
  // The place is free the moment the connection is closed, on every way out.
  struct Release {
    mbJournalSlots* slots;
    const std::shared_ptr<mbJournalSlots::Slot>& slot;
    ~Release() {
      if (slot) slots->release(slot);
    }
  } release{slots, slot};
  struct Relay {
    std::stop_source* to;
    void operator()() const { to->request_stop(); }
  };
  std::optional<std::stop_callback<Relay>> relay;
  if (slot) {
    conn.stopOn(slot->stop.get_token());
    relay.emplace(slots->serviceStop(), Relay{&slot->stop});
  }
  Dialogue d(conn, cfg, slots, slot.get());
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
      if (!d.readCommand(line)) {
        d.reply("500 5.5.2 Befehlszeile zu lang");
        continue;
      }
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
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
        reversePath = false;
        rcpts.clear();
      } else if (up.starts_with("MAIL FROM:")) {
        if (cfg.RequireTLS && !tls) {
          d.reply("530 5.7.0 Zuerst STARTTLS");
          continue;
        }
        reversePath = !trimSpace(std::string_view(line).substr(10)).empty();
        rcpts.clear();
        d.reply("250 2.1.0 OK");
      } else if (up.starts_with("RCPT TO:")) {
        if (!reversePath) {
          d.reply("503 5.5.1 Zuerst MAIL FROM");
          continue;
        }
        std::string_view addr = trimSpace(std::string_view(line).substr(8));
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
        d.delivered();
        if (!fits) {
          d.reply("552 5.3.4 Nachricht zu groß");
        } else {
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

}  // namespace

void journalConn(mbService& svc, SmtpLines& conn, const mbJournalCfg& cfg) {
  journalDialogue(svc, conn, cfg, nullptr, nullptr);
}

void journalServe(mbService& svc, const CancelCtx& ctx, const mbJournalCfg& cfg) {
  SmtpListener listener(cfg.Listen);
  std::stop_callback closeOnStop(ctx.stopToken(), [&listener] { listener.close(); });
  std::jthread worker([&svc, &ctx](std::stop_token) { svc.journalWorker(ctx); });
  if (cfg.Allow.empty()) {
    logLine("Journaling-Empfänger: M365B_SMTP_ALLOW leer – nur Verbindungen von diesem Rechner");
  }
  logf("Journaling-Empfänger (SMTP) lauscht auf {}, STARTTLS {}, nur TLS {}", cfg.Listen,
       cfg.TLS != nullptr, cfg.RequireTLS);

  mbJournalSlots slots(cfg, ctx.stopToken());
  std::jthread reaper([&slots](std::stop_token st) { slots.reap(st); });
  std::mutex mu;
  std::condition_variable idle;
  int threads = 0;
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
    // Places are taken here, in the order the clients came.
    std::string refusal;
    std::shared_ptr<mbJournalSlots::Slot> slot =
        slots.take(journalClientKey(conn->remoteAddress()), refusal);
    if (!slot) {
      try {
        conn->write(refusal + "\r\n", SmtpLines::Clock::now() + std::chrono::seconds(5));
      } catch (...) {
      }
      conn->close();
      continue;
    }
    {
      std::lock_guard lock(mu);
      ++threads;
    }
    std::thread([&svc, &cfg, &slots, &mu, &idle, &threads, slot = std::move(slot),
                 c = std::move(conn)]() mutable {
      journalDialogue(svc, *c, cfg, &slots, slot);
      c.reset();
      std::lock_guard lock(mu);
      --threads;
      idle.notify_all();
    }).detach();
  }
  reaper.request_stop();
  // The connections hold references to this frame; they end at the stop themselves.
  std::unique_lock lock(mu);
  idle.wait(lock, [&] { return threads == 0; });
}

}  // namespace pelkar
