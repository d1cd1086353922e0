#include "remote/gateway/agents.h"

#include <chrono>
#include <memory>
#include <stop_token>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/websocket.h"
#include "base/text.h"
#include "remote/gateway/agent_link.h"
#include "remote/gateway/http.h"
#include "remote/gateway/lockdown.h"
#include "remote/gateway/log.h"
#include "remote/gateway/sessions.h"
#include "remote/gateway/state.h"
#include "remote/gateway/tls.h"

namespace pelkar {
namespace {

using std::chrono::seconds;

constexpr auto kHelloWait = seconds(15);
constexpr auto kIdleLink = seconds(90);
constexpr auto kWaitForRoom = seconds(10);
constexpr std::string_view kProof = "tolvi-rc-agent|";
constexpr std::string_view kPong = R"({"t":"pong"})";

std::string linkCut(std::string_view s, size_t n) {
  return std::string(cutRunes(trimSpace(s), n));
}

std::chrono::system_clock::time_point linkDeadline(std::chrono::seconds d) {
  return std::chrono::system_clock::now() + d;
}

bool linkSend(wsConn& c, std::string_view text) {
  try {
    c.WriteText(text);
    return true;
  } catch (const std::exception&) {
    // The next read ends the link.
    return false;
  }
}

std::string firstLogonName(const std::vector<rcLogon>& list) {
  if (!list.empty()) {
    if (!list.front().UPN.empty()) return list.front().UPN;
    if (!list.front().User.empty()) return list.front().User;
  }
  return "niemand angemeldet";
}

}  // namespace

std::string requestMsg(const rgwSession& s, bool resume) {
  return mustJSON(Json{{"t", "request"},
                       {"sid", s.ID},
                       {"tok", s.agentTok},
                       {"tech", s.TechName},
                       {"org", s.Company},
                       {"ticket", s.Ticket},
                       {"reason", s.Reason},
                       {"viewOnly", s.ViewOnly},
                       {"record", s.Record},
                       {"keepDays", s.KeepDays},
                       {"maxMin", s.MaxMin},
                       {"unattended", s.Unattended && !resume},
                       {"clip", s.AllowClip},
                       {"files", s.AllowFiles},
                       {"maxFileMB", s.MaxFileMB},
                       {"resume", resume},
                       {"forUser", s.OtherUser ? s.ForUser : std::string()},
                       {"targetSession", s.TargetSession}});
}

bool toViewerWait(rgw& g, const rgwSession& s, std::string_view msg) {
  std::shared_ptr<rgwQueue> q;
  std::shared_ptr<rgwSignal> done;
  {
    std::lock_guard lock(g.mu);
    q = s.viewerCtl;
    done = s.done;
  }
  if (!q) return false;
  std::string m;
  m.reserve(msg.size() + 1);
  m.push_back('\x01');
  m.append(msg);
  const Time end = g.now().add(kWaitForRoom);
  return q->pushWait(std::move(m), *done, [&g, &end] { return g.now() >= end; });
}

void hWsAgent(rgw& g, ResponseWriter& w, Request& r) {
  const std::string ip = rgwClientIP(r, g.trustedProxies);
  if (g.api.tooManyFails(ip, g.now())) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(429);
    w.write("zu viele Fehlversuche\n");
    return;
  }
  std::shared_ptr<wsConn> ws;
  try {
    ws = std::shared_ptr<wsConn>(wsAccept(w, r));
  } catch (const std::exception&) {
    return;
  }
  struct Closer {
    wsConn& c;
    ~Closer() { c.Close(); }
  } closer{*ws};
  // A server that shuts down ends the link instead of waiting out its read.
  std::stop_callback stopLink(r.stopToken(), [&ws] { ws->Close(); });

  const std::string nonce = randHexN(24);
  linkSend(*ws, mustJSON(Json{{"t", "challenge"}, {"nonce", nonce}}));
  ws->SetReadDeadline(linkDeadline(kHelloWait));
  std::optional<rgwAgentMsg> hello;
  try {
    const wsMessage m = ws->Read();
    if (m.op == kWsText || m.op == kWsBinary) hello = decodeAgentMsg(m.data);
  } catch (const std::exception&) {
  }
  if (!hello || hello->t != "hello") return;
  const std::string id = hello->deviceId;

  bool proof = false;
  std::string customer, hostname;
  bool quick = false;
  {
    std::lock_guard lock(g.mu);
    auto it = g.devices.find(id);
    if (it != g.devices.end() && !it->second->Revoked) {
      const rgwDevice& d = *it->second;
      const std::optional<std::string> key = base64Decode(d.PubKey);
      const std::optional<std::string> sig = base64Decode(hello->sig);
      proof = key && key->size() == 32 && sig &&
              ed25519Verify(*key, std::string(kProof) + nonce + "|" + id, *sig);
      customer = d.Customer;
      hostname = d.Hostname;
      quick = d.Quick;
    }
  }
  if (proof && !quick && !custAllowed(g, customer, ip)) {
    gwLog(g, "net.denied",
          "Gerät " + hostname + " (Kunde " + customer + ") aus nicht zugelassenem Netz " + ip);
    proof = false;
  }
  if (!proof) {
    g.api.fail(ip, g.now());
    gwLog(g, "agent.denied", "Anmeldung abgelehnt von " + ip);
    linkSend(*ws, R"({"t":"denied"})");
    return;
  }
  if (std::optional<rgwLock> stop = lockFor(g, customer)) {
    bool logIt = false;
    {
      std::lock_guard lock(g.mu);
      logIt = lockLogThrottle(g, "agent|" + id, g.now());
    }
    if (logIt) {
      gwLog(g, "agent.locked",
            hostname + " (" + id + ") abgewiesen: Not-Aus " + lockScopeText(stop->Scope));
    }
    linkSend(*ws, R"({"t":"locked"})");
    return;
  }

  auto self = std::make_shared<rgwAgent>();
  self->ws = ws;
  uint64_t change = 0;
  {
    std::lock_guard lock(g.mu);
    auto it = g.devices.find(id);
    if (it == g.devices.end()) return;  // removed since the proof
    rgwDevice& d = *it->second;
    self->dev = it->second;
    d.LastSeen = g.now();
    if (std::string h = linkCut(hello->hostname, 80); !h.empty()) d.Hostname = std::move(h);
    if (std::string e = toLower(linkCut(hello->entraId, 60)); !e.empty()) d.EntraID = std::move(e);
    d.OS = linkCut(hello->os, 120);
    d.User = linkCut(hello->user, 80);
    d.Version = linkCut(hello->version, 30);
    d.Mode = linkCut(hello->mode, 20);
    d.Hint = linkCut(hello->hint, 300);
    setLogonsLocked(g, d, hello->lv, hello->logons);
    hostname = d.Hostname;
    std::shared_ptr<rgwAgent>& slot = g.agents[id];
    if (slot && slot->ws) slot->ws->Close();
    slot = self;
    change = g.noteChangeLocked();
  }
  // A fleet reconnecting at once shares its saves instead of writing the whole state once
  // per device under the mutex.
  g.saveChange(change);
  linkSend(*ws, R"({"t":"ready"})");

  std::vector<std::pair<std::shared_ptr<rgwSession>, std::string>> resumed;
  {
    std::lock_guard lock(g.mu);
    for (auto& [sid, s] : g.sessions) {
      if (s->Device == id && s->State == "active" && s->Paused && !s->worker && !s->workerJoining) {
        s->State = "pending";
        s->PausedAt = g.now();
        s->changed();
        resumed.emplace_back(s, requestMsg(*s, true));
      }
    }
  }
  for (auto& [s, msg] : resumed) {
    linkSend(*ws, msg);
    gwLog(g, "session.resume",
          s->ID + " Gerät " + hostname + " wieder online – erneute Zustimmung angefordert");
    std::string state;
    {
      std::lock_guard lock(g.mu);
      state = stateMsgLocked(g, *s);
    }
    toViewer(g, *s, state);
  }
  gwLog(g, "agent.online", hostname + " (" + id + ") von " + ip);

  for (;;) {
    ws->SetReadDeadline(linkDeadline(kIdleLink));
    wsMessage m;
    try {
      m = ws->Read();
    } catch (const std::exception&) {
      break;
    }
    if (m.op == kWsClose) break;
    std::optional<rgwAgentMsg> msg = decodeAgentMsg(m.data);
    if (!msg) continue;
    if (msg->t == "logon") {
      std::string who;
      {
        std::lock_guard lock(g.mu);
        self->dev->LastSeen = g.now();
        if (!msg->user.empty()) self->dev->User = linkCut(msg->user, 80);
        setLogonsLocked(g, *self->dev, msg->lv, msg->logons);
        change = g.noteChangeLocked();
      }
      g.saveChange(change);
      gwLog(g, "agent.logon", hostname + " (" + id + "): " + firstLogonName(msg->logons));
    } else if (msg->t == "info" || msg->t == "wait" || msg->t == "busy") {
      std::shared_ptr<rgwSession> s;
      bool pending = false;
      {
        std::lock_guard lock(g.mu);
        auto it = g.sessions.find(msg->sid);
        if (it != g.sessions.end() && it->second->Device == id) {
          s = it->second;
          pending = s->State == "pending";
        }
      }
      if (!s) continue;
      const std::string text = linkCut(msg->text, 200);
      // A request the device holds back, because its previous session's worker has not yet
      // ended, waits for it there or is refused; either is the session's record, not silence.
      if (msg->t == "wait" && pending) {
        gwLog(g, "session.waiting", s->ID + " Gerät " + hostname + ": " + text);
      } else if (msg->t == "busy" && pending) {
        endSession(g, s, "beschäftigt", "Gerät beschäftigt");
        continue;
      }
      toViewer(g, *s, mustJSON(Json{{"t", "info"}, {"text", text}}));
    } else if (msg->t == "ping") {
      {
        std::lock_guard lock(g.mu);
        rgwDevice& d = *self->dev;
        d.LastSeen = g.now();
        if (!msg->user.empty()) d.User = linkCut(msg->user, 80);
        if (!msg->mode.empty() || !msg->hint.empty()) {
          d.Mode = linkCut(msg->mode, 20);
          d.Hint = linkCut(msg->hint, 300);
        }
        if (msg->lv > 0) setLogonsLocked(g, d, msg->lv, msg->logons);
      }
      linkSend(*ws, kPong);
    }
  }

  std::vector<std::shared_ptr<rgwSession>> paused;
  {
    std::lock_guard lock(g.mu);
    if (auto it = g.agents.find(id); it != g.agents.end() && it->second == self) {
      g.agents.erase(it);
    }
    for (auto& [sid, s] : g.sessions) {
      if (s->Device == id && s->State == "active" && s->Paused) paused.push_back(s);
    }
  }
  for (const std::shared_ptr<rgwSession>& s : paused) {
    std::string state;
    {
      std::lock_guard lock(g.mu);
      state = stateMsgLocked(g, *s);
    }
    toViewer(g, *s, state);
  }
  gwLog(g, "agent.offline", hostname + " (" + id + ")");
}

}  // namespace pelkar
