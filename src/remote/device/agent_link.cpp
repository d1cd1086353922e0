#include "remote/device/agent_link.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/duration.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "base/text.h"
#include "base/tls_pin.h"
#include "platform/device_actions.h"
#include "platform/executable.h"
#include "platform/logons.h"
#include "platform/screen.h"
#include "remote/device/actions.h"
#include "remote/device/worker.h"

namespace pelkar {

std::atomic<bool> activeSession{false};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr auto kDialLimit = 20s;
constexpr auto kHelloLimit = 20s;
constexpr auto kReadLimit = 100s;
constexpr auto kPingEvery = 25s;
constexpr auto kLogonEvery = 10s;  // rcLogonPoll
constexpr auto kFirstWait = 3s;
constexpr auto kLockedWait = 90s;

constexpr std::string_view kUnexpected = "unerwartete Antwort des Gateways";
constexpr std::string_view kDenied = "Gateway hat das Gerät abgelehnt (Registrierung widerrufen?)";

rcLogonOpts logonOpts(const agentOpts& opts) {
  return {opts.Dir, opts.InProc};
}

std::vector<rcLogon> logonsNow(const agentOpts& opts) {
  const rcLogonOpts lo = logonOpts(opts);
  return rcLogonsNow(&lo);
}

std::string logonsJson(std::string_view t, const std::vector<rcLogon>& logons, bool modeHint) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("t");
  w.string(t);
  w.key("user");
  w.string(agentUserOf(logons));
  if (modeHint) {
    w.key("mode");
    w.string("");
    w.key("hint");
    w.string("");
  }
  w.key("logons");
  writeLogons(w, logons);
  w.key("lv");
  w.integer(1);
  w.endObject();
  return out;
}

std::string helloJson(const agentOpts& opts, const agentCfg& cfg, const std::string& sig,
                      const std::vector<rcLogon>& logons) {
  const auto [hostname, entra] = opts.identity();
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  const auto text = [&w](std::string_view k, std::string_view v) {
    w.key(k);
    w.string(v);
  };
  text("t", "hello");
  text("deviceId", cfg.DeviceID);
  text("sig", base64Encode(sig));
  w.key("info");
  w.beginObject();
  text("hostname", hostname);
  text("entraId", entra);
  text("os", osDescription());
  text("user", agentUserOf(logons));
  text("version", "2.3.0");
  text("mode", "");
  text("hint", "");
  w.key("logons");
  writeLogons(w, logons);
  w.key("lv");
  w.integer(1);
  w.endObject();
  w.endObject();
  return out;
}

// A short write from the link's threads; a dead link shows at the next read.
void sendQuiet(wsConn& conn, std::string_view text) {
  try {
    conn.WriteText(text);
  } catch (const std::exception&) {
  }
}

// Pings every 25 s and reports changed logons (looked at every 10 s) until `done` fires.
void keepAlive(std::stop_token done, wsConn& conn, const agentOpts& opts, const deviceLog& log,
               std::string key) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto nextPing = Clock::now() + kPingEvery;
  auto nextLogon = Clock::now() + kLogonEvery;
  std::unique_lock lock(mu);
  while (!done.stop_requested()) {
    const auto until = std::min(nextPing, nextLogon);
    if (cv.wait_until(lock, done, until, [] { return false; })) break;
    if (done.stop_requested()) break;
    const auto now = Clock::now();
    if (now >= nextLogon) {
      nextLogon = now + kLogonEvery;
      const std::vector<rcLogon> logons = logonsNow(opts);
      if (std::string k = rcLogonKey(logons); k != key) {
        std::string who = "niemand angemeldet";
        if (!logons.empty()) {
          who = !logons.front().UPN.empty() ? logons.front().UPN : logons.front().User;
          if (who.empty()) who = "niemand angemeldet";
        }
        log(fmt::format("Anmeldung geändert: {}", who));
        sendQuiet(conn, logonsJson("logon", logons, false));
        key = std::move(k);
      }
    }
    if (now >= nextPing) {
      nextPing = now + kPingEvery;
      const std::vector<rcLogon> logons = logonsNow(opts);
      sendQuiet(conn, logonsJson("ping", logons, true));
      key = rcLogonKey(logons);
    }
  }
}

// The message by which the device tells the gateway about a request it holds back.
std::string sessionNote(std::string_view t, const std::string& sid, std::string_view text) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("t");
  w.string(t);
  w.key("sid");
  w.string(sid);
  w.key("text");
  w.string(text);
  w.endObject();
  return out;
}

void startSession(const agentOpts& opts, const deviceLog& log, const agentLock& sessions,
                  rcRequest req) {
  // Detached: the session outlives the connection that carried it, and its thread holds
  // what it needs (a copy of the options and the request, the shared lock).
  std::thread([opts, log, sessions, req = std::move(req)] {
    agentRunRequest(*sessions, req, log, [&] { launchSessionWorker(opts, log, req); });
  }).detach();
}

}  // namespace

void agentSessions::setLink(std::function<void(std::string_view text)> write) {
  std::lock_guard lock(mu_);
  write_ = std::move(write);
}

bool agentSessions::send(std::string_view text) {
  // Held through the write so that the connection cannot be cleared and freed under it; the
  // connection's own write lock orders this write with the loop's.
  std::lock_guard lock(mu_);
  if (!write_) return false;
  try {
    write_(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void agentRunRequest(agentSessions& sessions, const rcRequest& req, const deviceLog& log,
                     const std::function<void()>& launch, std::chrono::milliseconds endWait) {
  std::unique_lock lock(sessions.active, std::try_to_lock);
  if (!lock.owns_lock()) {
    log(fmt::format("Anfrage {}: die vorige Sitzung endet noch – die Anfrage wartet", req.Sid));
    sessions.send(sessionNote("wait", req.Sid,
                              "Das Gerät beendet noch die vorige Sitzung – die Anfrage wartet."));
    if (!lock.try_lock_for(endWait)) {
      log(fmt::format("Anfrage {} abgewiesen: Gerät beschäftigt (die vorige Sitzung endet nicht)",
                      req.Sid));
      // A resumed session may still be carried by its old worker, which reconnects by
      // itself; ending it from here would cut a session that can go on.
      if (!req.Resume) {
        sessions.send(sessionNote("busy", req.Sid,
                                  "Gerät beschäftigt – die vorige Sitzung endet dort nicht."));
      }
      return;
    }
  }
  activeSession.store(true);
  try {
    launch();
  } catch (const std::exception& e) {
    log(fmt::format("Sitzungsteil nicht gestartet: {}", e.what()));
  }
  activeSession.store(false);
}

bool stopSleep(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

std::string agentUserOf(const std::vector<rcLogon>& logons) {
  if (!logons.empty()) {
    if (!logons.front().UPN.empty()) return logons.front().UPN;
    if (!logons.front().User.empty()) return logons.front().User;
  }
  return currentUserName();
}

void agentCompleteRequest(rcRequest& req, const agentOpts& opts, const agentCfg& cfg,
                          const std::vector<rcLogon>& logons) {
  req.Server = cfg.Server;
  req.Pin = cfg.Pin;
  req.Demo = opts.Demo;
  req.DemoMon = opts.DemoMon;
  const rcLogon* chosen = nullptr;
  if (req.TargetSession > 0) {
    for (const rcLogon& l : logons) {
      if (l.Session == req.TargetSession && l.State != "disconnected") {
        chosen = &l;
        break;
      }
    }
  }
  if (!chosen) {
    for (const rcLogon& l : logons) {
      if (l.Kind == "console" && l.State != "disconnected") {
        chosen = &l;
        break;
      }
    }
  }
  req.LoggedOn = chosen ? rcLogonText(*chosen) : "";
  req.TargetSession = chosen ? chosen->Session : 0;
  req.Auto.clear();
  if (rcTestMode()) {
    if (opts.AutoAccept) {
      req.Auto = "accept";
    } else if (opts.AutoDeny) {
      req.Auto = "deny";
    }
  }
}

void launchSessionWorker(const agentOpts& opts, const deviceLog& log, const rcRequest& req,
                         const ProcessRunner& run, const std::string& program) {
  if (opts.InProc) {
    runSessionWorker(req, log);
    return;
  }
  const int64_t session = req.TargetSession > 0 ? req.TargetSession : consoleSession(run);
  if (session <= 0) throw Error("kein Benutzer an der Konsole angemeldet");
  UserStart who;
  try {
    who = sessionUser(session, run);
  } catch (const std::exception& e) {
    throw Error(
        fmt::format("Benutzer der Sitzung {} nicht ermittelbar (kein Benutzer angemeldet?): {}",
                    session, e.what()));
  }
  who.env.push_back("TOLVI_RC_REQ=" + base64Encode(rcRequestJson(req)));
  const pid_t pid = startAsUser(
      {program.empty() ? executablePath() : program, "fernwartung-agent", "session"}, who);
  log(fmt::format("Sitzungsteil gestartet (Sitzung {}, PID {})", session, pid));
  // The worker's own log tells how it went; its exit code says nothing more.
  int code = 0;
  waitChild(pid, -1, code);
}

std::string agentSession(const agentOpts& opts, const agentCfg& cfg, const std::string& priv,
                         wsConn& conn, std::stop_token stop, const deviceLog& log,
                         const agentLock& active) {
  // A stop closes the link, which ends any read blocked below.
  std::stop_callback onStop(stop, [&conn] { conn.Close(); });
  try {
    conn.SetReadDeadline(Clock::now() + kHelloLimit);
    const wsMessage first = conn.Read();
    const std::optional<agentGatewayMsg> ch =
        first.op == kWsText ? agentGatewayMsgFrom(first.data) : std::nullopt;
    if (!ch || ch->T != "challenge" || runeCount(ch->Nonce) < 16) return std::string(kUnexpected);

    const std::string sig = ed25519Sign(priv, "tolvi-rc-agent|" + ch->Nonce + "|" + cfg.DeviceID);
    const std::vector<rcLogon> logons = logonsNow(opts);
    conn.WriteText(helloJson(opts, cfg, sig, logons));

    const wsMessage answer = conn.Read();
    const std::optional<agentGatewayMsg> a =
        answer.op == kWsText ? agentGatewayMsgFrom(answer.data) : std::nullopt;
    if (a && a->T == "locked") return std::string(errGatewayLocked);
    if (!a || a->T != "ready") return std::string(kDenied);

    log(fmt::format("verbunden mit {} (Gerät {})", cfg.Server, cfg.DeviceID));
    active->setLink([&conn](std::string_view text) { conn.WriteText(text); });
    struct Unlink {
      agentSessions& s;
      ~Unlink() { s.setLink({}); }
    } unlink{*active};
    // Its destructor ends the keep-alive thread on every way out of this function.
    std::jthread ka(
        [&conn, &opts, &log](std::stop_token done, std::string key) {
          keepAlive(done, conn, opts, log, std::move(key));
        },
        rcLogonKey(logons));

    for (;;) {
      conn.SetReadDeadline(Clock::now() + kReadLimit);
      const wsMessage m = conn.Read();
      if (m.op == kWsClose) return "Verbindung vom Gateway beendet";
      if (m.op != kWsText) continue;
      std::optional<rcRequest> req = rcRequestFrom(m.data);
      if (!req) continue;
      if (req->T == "cad") {
        try {
          sendCtrlAltDel();
          log("Strg+Alt+Entf gesendet");
        } catch (const std::exception& e) {
          log(fmt::format("Strg+Alt+Entf: {}", e.what()));
        }
      } else if (req->T == "request") {
        agentCompleteRequest(*req, opts, cfg, logonsNow(opts));
        log(fmt::format("Anfrage {}: {} ({}) – {}", req->Sid, req->Tech, req->Org, req->Reason));
        startSession(opts, log, active, std::move(*req));
      } else if (req->T == "restart") {
        if (!activeSession.load()) {
          log("Neustart abgelehnt: keine laufende Sitzung");
        } else if (rcTestMode() && opts.Demo) {
          log(fmt::format("Neustart (simuliert) angefordert von {}", req->Tech));
          demoRebootFire();
          stopSleep(200ms, stop);
          return "Gerät startet neu (simuliert)";
        } else {
          try {
            restartDevice(req->Tech);
            log(fmt::format("Neustart angefordert von {}", req->Tech));
          } catch (const std::exception& e) {
            log(fmt::format("Neustart: {}", e.what()));
            std::string info;
            JsonWriter w(info);
            w.beginObject();
            w.key("t");
            w.string("info");
            w.key("sid");
            w.string(req->Sid);
            w.key("text");
            w.string(std::string("Neustart nicht möglich: ") + e.what());
            w.endObject();
            sendQuiet(conn, info);
          }
        }
      }
    }
  } catch (const std::exception& e) {
    return e.what();
  }
}

void agentUpdateLoop(const agentOpts& opts, agentCfg& cfg, std::stop_token stop,
                     const deviceLog& log, const agentUpdateCheckFn& check,
                     const agentSleep& sleep) {
  if (opts.InProc) return;
  if (const char* v = std::getenv("TOLVI_RC_NOUPDATE"); v && std::string_view(v) == "1") return;
  if (!sleep(5min, stop)) return;
  for (;;) {
    if (activeSession.load()) {
      if (!sleep(10min, stop)) return;
      continue;
    }
    if (check && check(opts, cfg, log)) return;
    if (!sleep(6h, stop)) return;
  }
}

void agentLoop(const agentOpts& opts, const agentCfg& cfgIn, std::stop_token stop,
               const deviceLog& log, agentUpdateCheckFn update) {
  std::string priv;
  try {
    priv = cfgIn.priv();
  } catch (const std::exception& e) {
    log(fmt::format("FEHLER: {}", e.what()));
    return;
  }
  // The update timer may rewrite the update key while the link reads server, pin and id.
  auto cfg = std::make_shared<agentCfg>(cfgIn);
  std::jthread updater([opts, cfg, stop, log, update = std::move(update)] {
    agentUpdateLoop(opts, *cfg, stop, log, update);
  });
  const agentLock active = std::make_shared<agentSessions>();
  const std::string url = wsURL(cfg->Server, "/ws/agent");
  auto wait = std::chrono::milliseconds(kFirstWait);
  while (!stop.stop_requested()) {
    std::string reason;
    try {
      std::unique_ptr<wsConn> conn =
          wsDial(url, {}, pinTLS(cfg->Pin), std::chrono::milliseconds(kDialLimit));
      reason = agentSession(opts, *cfg, priv, *conn, stop, log, active);
      conn->Close();
      wait = reason == errGatewayLocked ? std::chrono::milliseconds(kLockedWait)
                                        : std::chrono::milliseconds(kFirstWait);
    } catch (const std::exception& e) {
      reason = e.what();
    }
    if (stop.stop_requested()) break;
    log(fmt::format("Verbindung beendet: {} – neuer Versuch in {}", reason, goDuration(wait)));
    const std::string r = randomBytes(4);
    const uint32_t n = (uint32_t(uint8_t(r[0])) << 24) | (uint32_t(uint8_t(r[1])) << 16) |
                       (uint32_t(uint8_t(r[2])) << 8) | uint32_t(uint8_t(r[3]));
    if (!stopSleep(wait + std::chrono::milliseconds(n % 2000), stop)) break;
    if (wait < kLockedWait) wait *= 2;
  }
}

}  // namespace pelkar
