/*
 * Connects technicians' browsers to live sessions and plays recordings back. hWsViewer checks the
 * token, claims the session's single viewer slot, upgrades the link and then reads browser
 * messages on its own thread, while a writer thread drains the session's two queues and a
 * refresher thread renews the view token. onBrowserMsg decides each message on a snapshot taken
 * under g.mu and forwards it to the worker or the device's agent. hWsReplay is independent of live
 * session state: it reads the recording step by step and keeps its timing, with a reader thread
 * watching for the browser's departure.
 */
#include "remote/gateway/viewer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/http/websocket.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "remote/gateway/agent_link.h"
#include "remote/gateway/agents.h"
#include "remote/gateway/http.h"
#include "remote/gateway/lockdown.h"
#include "remote/gateway/log.h"
#include "remote/gateway/recording.h"
#include "remote/gateway/sessions.h"
#include "remote/gateway/state.h"

namespace pelkar {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The read deadline is renewed before each message, so a browser with nothing to say has to send a
// ping within this time.
constexpr auto kBrowserSilence = seconds(60);
constexpr auto kTokenEvery = seconds(60);
// Three times the renewal interval: a token lasts 180 s and the next is made after 60 s, so one or
// two lost renewals still leave the browser a valid one.
constexpr auto kTokenValid = seconds(180);
constexpr auto kReplayGapMax = milliseconds(3000);
// Upper bound on how late a loop notices a signal it is not itself sleeping on.
constexpr auto kPoll = milliseconds(50);
constexpr size_t kVwChatLines = 300;
constexpr size_t kVwPermLines = 200;
constexpr size_t kEventsMax = 65536;
// A technician's file travels as base64 inside one message, and every reader of the link
// stops at 24 MiB: above this the worker could never take it, whatever the policy allows.
constexpr int64_t kFileLinkMax = 17825792;

constexpr std::string_view kPolicyRefused =
    R"({"t":"fileerr","reason":"Von der Richtlinie des Kunden nicht erlaubt oder Sitzung nur zum Ansehen."})";
constexpr std::string_view kNotPossible =
    R"({"t":"info","text":"Nicht möglich: nur bei aktiver Sitzung mit Steuerung (der Benutzer kann die Steuerung am Gerät sperren)."})";
constexpr std::string_view kTransferTooBig =
    R"({"t":"fileerr","reason":"Datei zu groß für die Übertragung (höchstens 17 MB)."})";

std::string vwCut(std::string_view s, size_t n) {
  return std::string(cutRunes(trimSpace(s), n));
}

void vwPlain(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  w.write(std::string(text) + "\n");
}

// A null link is accepted and ignored, which lets callers pass the worker of a snapshot without
// checking it.
void vwSend(const std::shared_ptr<wsConn>& c, std::string_view text) {
  if (!c) return;
  try {
    c->WriteText(text);
  } catch (const std::exception&) {
    // That link's own reader sees it broken.
  }
}

// The bytes a base64 text decodes to, padding taken off.
int64_t base64Bytes(std::string_view data) {
  int64_t pad = 0;
  while (pad < 2 && int64_t(data.size()) > pad && data[data.size() - 1 - size_t(pad)] == '=') {
    ++pad;
  }
  // Full groups of four give three bytes, and a rest without padding is counted too. "TWE=" gives
  // 4 / 4 * 3 + 0 - 1 = 2, and the unpadded "TWE" gives 0 + 3 * 3 / 4 - 0 = 2.
  return int64_t(data.size()) / 4 * 3 + (int64_t(data.size()) % 4) * 3 / 4 - pad;
}

// Carries the kind "view" and the session id that verifyFor demands, so the browser can join this
// session again with it, and no other.
std::string viewToken(const rgw& g, const std::string& sid, const std::string& tech) {
  const int64_t exp = g.now().add(kTokenValid).sec;
  return g.api.tokenMake(Json{{"k", "view"}, {"sid", sid}, {"sub", tech}, {"exp", exp}, {"re", 1}});
}

// The snapshot of a session that one browser message is decided on.
struct Snap {
  bool active = false, control = false, paused = false, viewOnly = false;
  bool allowClip = false, allowFiles = false, userClip = false, userFiles = false;
  int64_t maxFileMB = 0;
  std::shared_ptr<wsConn> worker, agent;
  std::string sid, tech, techName;
};

// The caller holds g.mu. The links are copied as shared pointers, so they stay alive for sending
// after the lock is released, even if the session drops them meanwhile.
Snap snapLocked(const rgw& g, const rgwSession& s) {
  Snap p;
  p.active = s.State == "active";
  p.viewOnly = s.ViewOnly;
  // View-only wins over the user's own switch.
  p.control = !s.ViewOnly && s.UserCtl;
  p.paused = s.Paused;
  p.allowClip = s.AllowClip;
  p.allowFiles = s.AllowFiles;
  p.userClip = s.UserClip;
  p.userFiles = s.UserFiles;
  p.maxFileMB = s.MaxFileMB;
  p.worker = s.worker;
  // Without a registered agent for the device, p.agent stays null and restart and cad send
  // nothing.
  if (auto it = g.agents.find(s.Device); it != g.agents.end() && it->second) {
    p.agent = it->second->ws;
  }
  p.sid = s.ID;
  p.tech = s.Tech;
  p.techName = s.TechName;
  return p;
}

// The caller holds g.mu. Once the log is full, new lines are dropped and the old ones stay; the
// worker side adds to the same log under the same limit.
void permLineLocked(rgw& g, rgwSession& s, std::string text) {
  if (s.PermLog.size() < kVwPermLines) {
    s.PermLog.push_back(rgwChat{"techniker", std::move(text), g.now().utc()});
    s.changed();
  }
}

// Writes the session's queued messages to the viewer until either signal closes or a write
// fails; frames and texts are taken in a random order whenever both wait.
void writerLoop(const std::shared_ptr<wsConn>& ws, rgwFrameQueue& out, rgwQueue& ctl,
                const rgwWake& wake, const rgwSignal& done, const rgwSignal& stop) {
  for (;;) {
    if (done.closed() || stop.closed()) return;
    // Taken before the queues are tried, so that a push arriving between an empty look and the
    // wait shows as a newer number and is not slept through.
    const uint64_t seen = wake.seq();
    const bool framesFirst = randomBelow(2) == 0;
    std::optional<rgwFrame> frame;
    std::optional<std::string> text;
    if (framesFirst) frame = out.tryPop();
    // The side not drawn is still tried when the first one is empty, so the draw never holds back
    // the only waiting item. At most one item is taken per round.
    if (!frame) text = ctl.tryPop();
    if (!frame && !text && !framesFirst) frame = out.tryPop();
    if (!frame && !text) {
      wake.wait(seen, kPoll);
      continue;
    }
    // An empty text has no first character to take off: substr(1) below would throw, and the catch
    // would close the link.
    if (text && text->empty()) continue;
    // Checked again after the pop, so an item taken just as the session ended is dropped instead
    // of written.
    if (done.closed() || stop.closed()) return;
    try {
      if (frame) {
        if (*frame) ws->WriteBinary(**frame);
      } else {
        // The first character of a queued text is not part of the message and is not sent.
        ws->WriteText(std::string_view(*text).substr(1));
      }
    } catch (const std::exception&) {
      // Also ends the handler's blocked Read, which is what starts the teardown in hWsViewer.
      ws->Close();
      return;
    }
  }
}

// Waits `d` or until either signal closes (true then).
bool waitEither(const rgwSignal& a, const rgwSignal& b, std::chrono::steady_clock::duration d) {
  const auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (a.closed() || b.closed()) return true;
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // Sleeps on `a` alone; a close of `b` is noticed at the next round, at most one kPoll later.
    // The refresher passes its own stop signal as `b`, so joining it takes about that long.
    a.waitFor(std::min<std::chrono::steady_clock::duration>(left, kPoll));
  }
}

// Accepts a token only for the wanted kind, so a view token opens no replay and the reverse, and
// only for the session named in the request. The origin must fit as well.
std::optional<Json> verifyFor(rgw& g, const Request& r, std::string_view kind,
                              const std::string& sid) {
  std::optional<Json> claims = g.api.tokenVerify(r.query("vt"), kind, g.now());
  if (!claims) return std::nullopt;
  const Json* csid = memberValue(*claims, "sid");
  // The empty check stops a request without "sid" from matching a token whose own sid is empty.
  if (!csid || !csid->is_string() || csid->get<std::string>() != sid || sid.empty()) {
    return std::nullopt;
  }
  if (!originOK(g, r)) return std::nullopt;
  return claims;
}

// A claim that is not a string is shown as its JSON text, and a missing one as an empty string.
std::string claimText(const Json& claims, std::string_view key) {
  const Json* v = memberValue(claims, key);
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  return toJson(*v);
}

}  // namespace

bool originOK(const rgw& g, const Request& r) {
  // Browsers send Origin with a WebSocket handshake, so a request without it comes from another
  // kind of client; both hubs still demand a token.
  if (!r.headers().has("Origin")) return true;
  const std::string origin = r.header("Origin");
  if (std::optional<UrlParts> u = parseUrl(origin)) {
    // A host containing a colon is an IPv6 address and gets its brackets back, as the Host header
    // writes it: "::1" with port 8443 becomes "[::1]:8443".
    std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
    if (!u->port.empty()) host += ":" + u->port;
    if (!host.empty() && host == r.host()) return true;
  }
  for (const std::string& o : g.origins) {
    std::string_view allowed = o;
    while (!allowed.empty() && allowed.back() == '/') allowed.remove_suffix(1);
    if (equalFold(allowed, origin)) return true;
  }
  return false;
}

bool testpermObeyed(bool testBuild, const char* env) {
  return testBuild && env && std::string_view(env) == "1";
}

bool testpermEnabled() {
#ifdef PELKAR_TEST_HOOKS
  constexpr bool kTestBuild = true;
#else
  constexpr bool kTestBuild = false;
#endif
  return testpermObeyed(kTestBuild, std::getenv("TOLVI_RC_TEST"));
}

void onBrowserMsg(rgw& g, const std::shared_ptr<rgwSession>& s, const rgwBrowserMsg& m,
                  std::string_view raw, const std::function<void(std::string_view)>& reply) {
  const std::string& t = m.t;
  Snap p;
  {
    // Held only for the copy. Sending happens without the lock, so a slow link does not stall
    // other sessions, and a right changed after this point counts from the next message on.
    std::lock_guard lock(g.mu);
    p = snapLocked(g, *s);
  }
  if (t == "ping") {
    {
      std::lock_guard lock(g.mu);
      s->lastSeenV = g.now();
    }
    // The timestamp goes in unquoted, so m.ts must already be JSON text; the same holds for
    // m.events below.
    reply(R"({"t":"pong","ts":)" + m.ts + "}");
  } else if (t == "input") {
    if (!p.active) return;
    {
      std::lock_guard lock(g.mu);
      // Input without control is counted as dropped and leaves lastInput alone, so it does not
      // pass for activity.
      if (p.control) {
        s->lastInput = g.now();
        ++s->Inputs;
      } else {
        ++s->Dropped;
      }
      s->changed();
    }
    if (p.control && p.worker && m.events.size() < kEventsMax) {
      vwSend(p.worker, R"({"t":"input","events":)" + m.events + "}");
    }
  } else if (t == "chat") {
    const std::string text = vwCut(m.text, 1000);
    if (!p.active || !p.worker || text.empty()) return;
    const Time now = g.now();
    {
      std::lock_guard lock(g.mu);
      // A full chat log drops the technician's message altogether. The lines of both sides count
      // towards the same 300.
      if (s->Chat.size() >= kVwChatLines) return;
      s->Chat.push_back(rgwChat{"techniker", text, now});
      s->changed();
    }
    vwSend(p.worker, mustJSON(Json{{"t", "chat"}, {"from", p.techName}, {"text", text}}));
    // The line goes back to the technician's own browser with the gateway's time, matching what
    // the chat log holds.
    toViewer(g, *s,
             mustJSON(Json{{"t", "chat"},
                           {"from", "techniker"},
                           {"text", text},
                           {"at", formatRFC3339(now.utc())}}));
  } else if (t == "clip" || t == "file" || t == "fileget") {
    // Both the customer's policy and the user's switch on the device must allow it; either one
    // alone is not enough.
    const bool allowed = t == "clip" ? p.allowClip && p.userClip : p.allowFiles && p.userFiles;
    if (!p.active || p.viewOnly || !p.worker || !allowed) return reply(kPolicyRefused);
    if (t == "clip") return vwSend(p.worker, raw);
    if (t == "fileget") {
      vwSend(p.worker, mustJSON(Json{{"t", "fileget"}, {"from", p.techName}}));
      gwLog(
          g, "file.requested",
          p.sid + " Techniker " + p.tech + " fordert eine Datei vom Gerät an (Benutzer wählt aus)");
      return;
    }
    const int64_t bytes = base64Bytes(m.data);
    // The smaller of two limits governs. With 20 MB allowed, 20971520 exceeds the link's limit, so
    // only that one is tested. With 10 MB, the base64 length may reach 10 * 4194304 / 3 + 1024 =
    // 13982037 characters, four for each three bytes plus some slack.
    if (p.maxFileMB * 1048576 > kFileLinkMax) {
      if (bytes > kFileLinkMax) return reply(kTransferTooBig);
    } else if (int64_t(m.data.size()) > p.maxFileMB * 4194304 / 3 + 1024) {
      return reply(mustJSON(Json{{"t", "fileerr"},
                                 {"reason", "Datei größer als das Limit der Richtlinie (" +
                                                std::to_string(p.maxFileMB) + " MB)."}}));
    } else if (bytes > kFileLinkMax) {
      // Matters at exactly 17 MB: the policy limit equals the link's limit there, and the 1024
      // spare characters would let a file a few hundred bytes larger through.
      return reply(kTransferTooBig);
    }
    vwSend(p.worker, raw);
  } else if (t == "monitor") {
    if (p.active && p.worker && m.n >= 0 && m.n <= 63) {
      vwSend(p.worker, mustJSON(Json{{"t", "monitor"}, {"n", m.n}}));
    }
  } else if (t == "quality") {
    if (m.mode != "auto" && m.mode != "best" && m.mode != "fast") return;
    {
      std::lock_guard lock(g.mu);
      // Stored even while no worker is connected; the send below then does nothing.
      s->Quality = m.mode;
      s->changed();
    }
    // The frame rate is forced into 0 to 30, so 120 goes out as 30 and a negative value as 0.
    vwSend(p.worker,
           mustJSON(Json{
               {"t", "quality"}, {"mode", m.mode}, {"fps", std::clamp<int64_t>(m.fps, 0, 30)}}));
  } else if (t == "refresh") {
    askKey(g, *s);
  } else if (t == "lock" || t == "restart") {
    // Unlike plain input, these are refused during a pause, with a notice to the technician.
    if (!p.active || !p.control || p.paused) return reply(kNotPossible);
    const bool lock = t == "lock";
    {
      std::lock_guard l(g.mu);
      const Time now = g.now();
      s->lastInput = now;
      if (!lock) {
        ++s->Restarts;
        s->changed();
        s->restartAt = now;
      }
      permLineLocked(g, *s,
                     lock ? "Techniker: Bildschirm des Geräts gesperrt"
                          : "Techniker: Neustart des Geräts (Sitzung danach fortgesetzt nach "
                            "erneuter Zustimmung)");
    }
    if (lock) {
      if (!p.worker) return;
      vwSend(p.worker, R"({"t":"lock"})");
      gwLog(g, "session.lock", p.sid + " Techniker " + p.tech + " sperrt den Bildschirm");
      return;
    }
    // A restart is carried out by the device's agent over its own link, not by the session's
    // worker, and so is "cad" below.
    if (!p.agent) return;
    vwSend(p.agent, mustJSON(Json{{"t", "restart"}, {"sid", p.sid}, {"tech", p.techName}}));
    gwLog(g, "session.restart",
          p.sid + " Techniker " + p.tech +
              " startet das Gerät neu (Wiederverbindung, erneute Zustimmung)");
    toViewer(
        g, *s,
        R"({"t":"info","text":"Neustart angefordert – die Sitzung wird nach dem Neustart fortgesetzt, sobald der Benutzer erneut zustimmt."})");
  } else if (t == "cad") {
    if (!p.active || !p.control) return;
    {
      std::lock_guard lock(g.mu);
      s->lastInput = g.now();
    }
    if (!p.agent) return;
    vwSend(p.agent, mustJSON(Json{{"t", "cad"}, {"sid", p.sid}}));
    gwLog(g, "session.cad", p.sid + " Strg+Alt+Entf angefordert");
  } else if (t == "end") {
    // Called without g.mu, as at the other places that end a session.
    endSession(g, s, "techniker-beendet", "");
  } else if (t == "testperm") {
    if (testpermEnabled() && p.worker) {
      vwSend(p.worker, mustJSON(Json{{"t", "perm"}, {"perm", m.perm}, {"on", m.on}}));
    }
  }
}

void hWsViewer(rgw& g, ResponseWriter& w, Request& r) {
  const std::string ip = rgwClientIP(r, g.trustedProxies);
  if (g.api.tooManyFails(ip, g.now())) return vwPlain(w, 429, "zu viele Fehlversuche");
  const std::string sid = r.query("sid");
  if (!verifyFor(g, r, "view", sid)) {
    // Each refused token or origin counts against the address; tooManyFails above then turns
    // further attempts away before any token is looked at.
    g.api.fail(ip, g.now());
    gwLog(g, "viewer.denied", "von " + ip + " Origin " + r.header("Origin"));
    return vwPlain(w, 403, "nicht berechtigt");
  }
  // Must run under g.mu. A viewer who is connected or still joining blocks the slot, and so does a
  // lock on the customer.
  auto usable = [&](const std::shared_ptr<rgwSession>& s) {
    return s && s->State != "ended" && !s->viewer && !s->viewerJoining &&
           !lockForLocked(g, s->Customer) && s->viewerOut && s->viewerCtl;
  };
  std::shared_ptr<rgwSession> s;
  {
    std::lock_guard lock(g.mu);
    auto it = g.sessions.find(sid);
    if (it != g.sessions.end() && usable(it->second)) {
      s = it->second;
      // Held from the check on, so that a second browser is refused with 409 while this
      // one's answer is on its way, not upgraded and then cut off.
      s->viewerJoining = true;
    }
  }
  if (!s) return vwPlain(w, 409, "Sitzung nicht verfügbar oder bereits geöffnet");
  std::shared_ptr<wsConn> ws;
  try {
    // The upgrade talks to the network, so it runs outside g.mu; the joining flag holds the slot
    // meanwhile and must be cleared on both outcomes.
    ws = std::shared_ptr<wsConn>(wsAccept(w, r));
  } catch (const std::exception&) {
    std::lock_guard lock(g.mu);
    s->viewerJoining = false;
    return;
  }
  std::string tech;
  std::shared_ptr<rgwSignal> done;
  std::shared_ptr<rgwFrameQueue> out;
  std::shared_ptr<rgwQueue> ctl;
  {
    std::lock_guard lock(g.mu);
    s->viewerJoining = false;
    // The session may have ended during the upgrade, when this link was not yet registered, so it
    // has to be closed here.
    if (s->State == "ended") {
      ws->Close();
      return;
    }
    s->viewer = ws;
    s->lastSeenV = g.now();
    // onFrame holds back frames until the next key frame while this is set; a newly joined browser
    // has no earlier picture to build on.
    s->wantKey = true;
    tech = s->Tech;
    done = s->done;
    out = s->viewerOut;
    ctl = s->viewerCtl;
  }
  // Closing the link ends the blocked Read at shutdown. Declared after `ws`, the callback is
  // destroyed first and cannot touch a dead pointer.
  std::stop_callback stopLink(r.stopToken(), [&ws] { ws->Close(); });
  gwLog(g, "viewer.connected", sid + " Techniker " + tech + " von " + ip);
  toViewer(g, *s, mustJSON(Json{{"t", "vt"}, {"vt", viewToken(g, sid, tech)}}));

  auto stop = std::make_shared<rgwSignal>();
  auto wake = std::make_shared<rgwWake>();
  // Both queues share one wake, so the writer can sleep on a single object and still hear either
  // of them.
  out->setWake(wake);
  ctl->setWake(wake);
  // Shared objects are captured by value, but `g` by reference; both threads are joined before the
  // handler returns.
  std::thread refresher([&g, s, sid, tech, done, stop] {
    while (!waitEither(*done, *stop, kTokenEvery)) {
      toViewer(g, *s, mustJSON(Json{{"t", "vt"}, {"vt", viewToken(g, sid, tech)}}));
    }
  });
  std::thread writer(
      [ws, out, ctl, wake, done, stop] { writerLoop(ws, *out, *ctl, *wake, *done, *stop); });

  std::string first;
  {
    std::lock_guard lock(g.mu);
    first = stateMsgLocked(g, *s);
  }
  vwSend(ws, first);
  askKey(g, *s);

  const auto reply = [&ws](std::string_view text) { vwSend(ws, text); };
  for (;;) {
    ws->SetReadDeadline(std::chrono::system_clock::now() + kBrowserSilence);
    wsMessage m;
    try {
      m = ws->Read();
    } catch (const std::exception&) {
      break;
    }
    if (m.op == kWsClose) break;
    if (m.op != kWsText) continue;
    // Text that does not decode is ignored and the link stays open, though it still renews the
    // read deadline.
    if (std::optional<rgwBrowserMsg> msg = decodeBrowserMsg(m.data)) {
      onBrowserMsg(g, s, *msg, m.data, reply);
    }
  }
  // The order matters for the joins: the signal ends both thread loops, and closing the link
  // breaks a write the writer may be stuck in.
  stop->close();
  ws->Close();
  {
    std::lock_guard lock(g.mu);
    // Cleared only if the slot still holds this link. The session itself goes on, so the
    // technician can join again.
    if (s->viewer == ws) {
      s->viewer.reset();
      s->lastSeenV = g.now();
    }
  }
  writer.join();
  refresher.join();
  // The slot was freed before the joins, so a new viewer may already have set its own wake; naming
  // this link's wake limits the removal to that one.
  out->setWake(nullptr, wake.get());
  ctl->setWake(nullptr, wake.get());
}

void hWsReplay(rgw& g, ResponseWriter& w, Request& r) {
  const std::string ip = rgwClientIP(r, g.trustedProxies);
  const std::string sid = r.query("sid");
  std::optional<Json> claims;
  // A throttled address skips the token check and ends in the same 403, which counts as one more
  // failure.
  if (!g.api.tooManyFails(ip, g.now())) claims = verifyFor(g, r, "replay", sid);
  if (!claims) {
    g.api.fail(ip, g.now());
    return vwPlain(w, 403, "nicht berechtigt");
  }
  std::unique_ptr<recReader> rd;
  try {
    // Opened before the upgrade, while a missing or unreadable recording can still be answered
    // with a plain 404.
    rd = std::make_unique<recReader>(recPath(g, sid), recSessionKey(g.recKey, sid), sid);
  } catch (const std::exception&) {
    return vwPlain(w, 404, "keine Aufzeichnung");
  }
  std::shared_ptr<wsConn> ws;
  try {
    ws = std::shared_ptr<wsConn>(wsAccept(w, r));
  } catch (const std::exception&) {
    return;
  }
  std::stop_callback stopLink(r.stopToken(), [&ws] { ws->Close(); });
  gwLog(g, "recording.played", sid + " Techniker " + claimText(*claims, "sub") + " von " + ip);
  // The browser's messages are read only to notice the link's end, which stops the playback.
  auto gone = std::make_shared<rgwSignal>();
  std::thread reader([ws, gone] {
    for (;;) {
      try {
        if (ws->Read().op == kWsClose) break;
      } catch (const std::exception&) {
        break;
      }
    }
    gone->close();
  });
  // Once the reader thread runs, each return has to go through here: destroying a joinable
  // std::thread ends the process. Closing the link first makes the reader's Read fail, so the join
  // comes back.
  auto finish = [&] {
    ws->Close();
    reader.join();
  };
  auto write = [&](uint8_t op, std::string_view data) {
    try {
      ws->writeFrame(op, data);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  if (!write(kWsText, mustJSON(Json{{"t", "state"}, {"state", "replay"}, {"sid", sid}}))) {
    return finish();
  }
  uint64_t last = 0, ms = 0;
  std::string frame;
  for (;;) {
    if (gone->closed()) return finish();
    const recReader::Step step = rd->next(ms, frame);
    if (step == recReader::Step::End) break;
    if (step == recReader::Step::Damaged) {
      if (!write(kWsText, R"({"t":"error","text":"Aufzeichnung beschädigt"})")) return finish();
      break;
    }
    if (ms > last) {
      // Long silences are shortened: frames at 1000 ms and 61000 ms are 3 s apart in the replay,
      // not 60 s. Frames with equal or falling times follow without a wait.
      const auto gap = std::min<std::chrono::milliseconds>(milliseconds(ms - last), kReplayGapMax);
      // True means the browser left during the pause.
      if (g.pauseFor(*gone, gap)) return finish();
    }
    last = ms;
    if (!write(kWsBinary, frame)) return finish();
  }
  rd.reset();
  write(kWsText, R"({"t":"state","state":"replay-end"})");
  // Gives the browser up to half a second to take the end notice and close the link itself; the
  // wait ends early when the reader sees it go.
  gone->waitFor(milliseconds(500));
  finish();
}

}  // namespace pelkar
