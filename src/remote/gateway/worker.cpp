/*
 * Serves the link from the device's worker process into its session. hWsWorker admits one worker
 * per session by its token, then reads until the link breaks or falls silent: binary messages go
 * to onFrame, which feeds the viewer's queue and the recording, and texts go to onWorkerMsg, which
 * hands consent, permissions, chat and file transfers to their handlers. Session fields change
 * under g.mu, while sending and logging happen after it is released. Losing the link pauses an
 * active session, which a returning worker resumes, but ends one still waiting for consent.
 */
#include "remote/gateway/worker.h"

#include <chrono>
#include <stop_token>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "base/text.h"
#include "remote/common/frame.h"
#include "remote/gateway/agents.h"
#include "remote/gateway/http.h"
#include "remote/gateway/lockdown.h"
#include "remote/gateway/log.h"
#include "remote/gateway/recording.h"
#include "remote/gateway/sessions.h"
#include "remote/gateway/state.h"

namespace pelkar {
namespace {

// Renewed before each read, so frames, messages and pings all count as signs of life.
constexpr auto kWorkerSilence = std::chrono::seconds(45);
constexpr size_t kClipMax = 65536;
constexpr size_t kWkChatLines = 300;
constexpr size_t kWkPermLines = 200;
constexpr std::string_view kUnattendedBy = "unbeaufsichtigt (Freigabe laut Richtlinie)";

std::string wkCut(std::string_view s, size_t n) {
  return std::string(cutRunes(trimSpace(s), n));
}

void wkPlain(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  w.write(std::string(text) + "\n");
}

// The name as a quoted text with escapes, as the file lines of the log show it.
std::string wkQuoted(std::string_view s) {
  // JSON escaping turns line breaks and quotes in a device-supplied name into escapes, so a file
  // name cannot start a log line of its own.
  return toJson(Json(std::string(s)));
}

void wkSend(wsConn& c, std::string_view text) {
  try {
    c.WriteText(text);
  } catch (const std::exception&) {
    // The link's reader sees the broken link for itself.
  }
}

void handleConsent(rgw& g, const std::shared_ptr<rgwSession>& s, const rgwWorkerMsg& m) {
  std::string by, sid, state;
  {
    std::lock_guard lock(g.mu);
    // Only a pending session takes its decision from here, so a repeated consent does not
    // overwrite who agreed or when it started.
    if (s->State == "pending") {
      s->changed();
      if (std::string l = wkCut(m.logon, 200); !l.empty()) s->ConsentLogon = std::move(l);
      if (m.allow) {
        const Time now = g.now();
        s->State = "active";
        s->lastInput = now;
        // Without a user present, the fixed text is recorded and the name sent by the worker is
        // ignored.
        s->ConsentBy = s->Unattended ? std::string(kUnattendedBy) : wkCut(m.by, 120);
        s->Paused = false;
        if (s->Started.isZero()) s->Started = now;
        g.saveLocked();
      }
    }
    state = s->State;
    by = s->ConsentBy;
    sid = s->ID;
  }
  if (state == "active") {
    // Opened at acceptance, owner-only; recOpen leaves an unopenable file unreported.
    recOpen(g, *s);
    gwLog(g, "session.active", sid + " angenommen von " + by);
    std::string msg;
    {
      std::lock_guard lock(g.mu);
      msg = stateMsgLocked(g, *s);
    }
    toViewer(g, *s, msg);
  } else if (!m.allow && state == "pending") {
    // A refusal leaves the state at pending, and that is what leads here; endSession then does the
    // closing without g.mu held.
    endSession(g, s, "abgelehnt", "Benutzer hat abgelehnt");
  }
}

void handlePerms(rgw& g, const std::shared_ptr<rgwSession>& s, const rgwWorkerMsg& m) {
  std::vector<std::string> changes;
  std::string sid, msg;
  {
    std::lock_guard lock(g.mu);
    // The user's wish counts only within the policy, and view-only switches all three off. If the
    // user allows files while AllowFiles is false, `files` stays false and no change is noted.
    const bool ctl = m.control && !s->ViewOnly;
    const bool clip = m.clip && s->AllowClip && !s->ViewOnly;
    const bool files = m.files && s->AllowFiles && !s->ViewOnly;
    // The pointers lead into the session, so the list is only usable while g.mu is held.
    const std::tuple<const char*, bool*, bool> list[] = {{"Maus & Tastatur", &s->UserCtl, ctl},
                                                         {"Zwischenablage", &s->UserClip, clip},
                                                         {"Dateien", &s->UserFiles, files}};
    // Compares before storing, so a repeated message with the same switches adds nothing to either
    // log; the viewer gets the state regardless.
    for (const auto& [name, field, now] : list) {
      if (*field != now) changes.push_back(std::string(name) + (now ? " erlaubt" : " gesperrt"));
      *field = now;
    }
    s->changed();
    if (!changes.empty() && s->PermLog.size() < kWkPermLines) {
      s->PermLog.push_back(rgwChat{"benutzer", "Benutzer: " + join(changes, ", "), g.now().utc()});
    }
    sid = s->ID;
    msg = stateMsgLocked(g, *s);
  }
  if (!changes.empty()) {
    gwLog(g, "session.perms", sid + " Benutzer " + wkCut(m.by, 80) + ": " + join(changes, ", "));
  }
  toViewer(g, *s, msg);
}

void handleFileOutcome(rgw& g, const std::shared_ptr<rgwSession>& s, const rgwWorkerMsg& m) {
  const std::string name = wkCut(m.name, 200);
  const std::string reason = wkCut(m.reason, 200);
  std::string sid;
  {
    std::lock_guard lock(g.mu);
    sid = s->ID;
    // Only a successful transfer enters the session's file list; a failed one is logged and shown
    // to the viewer.
    if (m.t == "fileok") {
      s->Files.push_back(rgwFile{name, m.size, wkCut(m.sha256, 64), "zum-gerät", g.now()});
      s->changed();
    }
  }
  if (m.t == "fileok") {
    gwLog(g, "file.transferred",
          fmt::format("{} Datei {} {} Byte SHA-256 {} zum Gerät", sid, wkQuoted(name), m.size,
                      m.sha256));
  } else {
    gwLog(g, "file.failed", sid + " " + reason);
  }
  toViewer(
      g, *s,
      mustJSON(Json{
          {"t", m.t}, {"name", name}, {"size", m.size}, {"sha256", m.sha256}, {"reason", reason}}));
}

void handleFilePart(rgw& g, const std::shared_ptr<rgwSession>& s, const rgwWorkerMsg& m,
                    std::string_view raw) {
  bool pass = false, tooBig = false;
  {
    std::lock_guard lock(g.mu);
    // A new id starts a new transfer with its count at zero, so the limit applies per file and not
    // to the whole session.
    if (m.id != s->xferID) {
      s->xferID = m.id;
      s->xferBytes = 0;
    }
    // Estimated from the base64 length without looking at padding: "TWE=" counts as 3 bytes though
    // it holds 2. The 4096 spare bytes below absorb such excess, so a 10 MB limit trips above
    // 10489856.
    s->xferBytes += int64_t(m.data.size() * 3 / 4);
    const bool within = s->xferBytes <= s->MaxFileMB * 1048576 + 4096;
    pass = s->AllowFiles && s->State == "active" && within;
    tooBig = s->AllowFiles && !within;
  }
  if (pass) {
    toViewerWait(g, *s, raw);
  } else if (tooBig) {
    toViewer(
        g, *s,
        R"({"t":"fileerr","reason":"Datei größer als das Limit der Richtlinie – Übertragung abgebrochen."})");
  }
}

void handleFileDone(rgw& g, const std::shared_ptr<rgwSession>& s, const rgwWorkerMsg& m,
                    std::string_view raw) {
  bool counted = false;
  std::string sid;
  const std::string name = wkCut(m.name, 200);
  {
    std::lock_guard lock(g.mu);
    // The transfer counts only if its parts came under the same id and stayed within the limit;
    // for one that grew too large, the viewer already got an error from handleFilePart.
    counted = s->AllowFiles && m.id == s->xferID && s->xferBytes <= s->MaxFileMB * 1048576 + 4096;
    if (counted) {
      s->Files.push_back(rgwFile{name, m.size, wkCut(m.sha256, 64), "zum-techniker", g.now()});
      s->changed();
    }
    // Cleared whatever the outcome, so a repeated "filedone" with the same non-empty id no longer
    // matches and is not listed twice.
    s->xferID.clear();
    sid = s->ID;
  }
  if (!counted) return;
  gwLog(g, "file.transferred",
        fmt::format("{} Datei {} {} Byte SHA-256 {} vom Gerät zum Techniker", sid, wkQuoted(name),
                    m.size, m.sha256));
  toViewerWait(g, *s, raw);
}

}  // namespace

void onFrame(rgw& g, const std::shared_ptr<rgwSession>& s, rgwFrame frame) {
  // Frames shorter than the header are dropped before the first byte is read for the frame kind.
  if (!frame || frame->size() < kFrameHeader) return;
  const bool key = uint8_t((*frame)[0]) == kKeyFrame;
  bool forward = false, record = false;
  std::shared_ptr<rgwFrameQueue> out;
  {
    std::lock_guard lock(g.mu);
    if (s->State != "active") return;
    ++s->Frames;
    s->changed();
    if (key) {
      s->wantKey = false;
      // The recording begins with a key frame, so that a replay has a complete picture to start
      // from.
      if (s->rec) s->recKeyed = true;
    }
    // After a loss or a new viewer, other frames are held back until a key frame comes, since they
    // build on pictures the browser does not have.
    forward = key || !s->wantKey;
    record = s->Record && s->rec && s->recKeyed && s->RecBytes < kRecLimit;
    out = s->viewerOut;
  }
  // Handed on first and recorded by the file's own threads, so that neither the viewer nor
  // the next frame waits for sealing and the disk; both hold the same bytes.
  if (forward && out && !out->tryPush(frame)) {
    {
      // The queue refused the frame, so the ones that follow would build on a gap. If the refused
      // frame was itself a key frame, this takes back the clearing above.
      std::lock_guard lock(g.mu);
      s->wantKey = true;
    }
    askKey(g, *s);
  }
  // Moved only here, after the queue got its own reference to the same bytes.
  if (record) recWriteLater(g, *s, std::move(frame));
}

void onWorkerMsg(rgw& g, const std::shared_ptr<rgwSession>& s, const rgwWorkerMsg& m,
                 std::string_view raw) {
  const std::string& t = m.t;
  if (t == "consent") {
    handleConsent(g, s, m);
  } else if (t == "perms") {
    handlePerms(g, s, m);
  } else if (t == "stats") {
    toViewer(g, *s, raw);
  } else if (t == "monitors") {
    {
      std::lock_guard lock(g.mu);
      s->monMsg = std::string(raw);
    }
    toViewer(g, *s, raw);
  } else if (t == "clip") {
    bool allow = false;
    {
      std::lock_guard lock(g.mu);
      allow = s->AllowClip;
    }
    // Longer text is dropped without a notice. The message is rebuilt from the text alone, so
    // other members the worker sent do not reach the browser.
    if (allow && m.text.size() <= kClipMax) {
      toViewer(g, *s, mustJSON(Json{{"t", "clip"}, {"text", m.text}}));
    }
  } else if (t == "chat") {
    const std::string text = wkCut(m.text, 1000);
    if (text.empty()) return;
    const Time now = g.now();
    {
      std::lock_guard lock(g.mu);
      // A full log stops only the storing; the user's line still reaches the technician, unlike
      // the other direction in onBrowserMsg.
      if (s->Chat.size() < kWkChatLines) s->Chat.push_back(rgwChat{"benutzer", text, now});
      s->changed();
    }
    toViewer(g, *s,
             mustJSON(Json{{"t", "chat"},
                           {"from", "benutzer"},
                           {"text", text},
                           {"at", formatRFC3339(now.utc())}}));
  } else if (t == "info") {
    toViewer(g, *s, mustJSON(Json{{"t", "info"}, {"text", wkCut(m.reason, 200)}}));
  } else if (t == "fileok" || t == "fileerr") {
    handleFileOutcome(g, s, m);
  } else if (t == "filepart") {
    handleFilePart(g, s, m, raw);
  } else if (t == "filedone") {
    handleFileDone(g, s, m, raw);
  } else if (t == "end") {
    endSession(g, s, "benutzer-beendet", "Benutzer hat die Sitzung beendet");
  }
  // "resume" and everything else: nothing beyond keeping the link alive.
}

void hWsWorker(rgw& g, ResponseWriter& w, Request& r) {
  const std::string ip = rgwClientIP(r, g.trustedProxies);
  if (g.api.tooManyFails(ip, g.now())) return wkPlain(w, 429, "zu viele Fehlversuche");
  const std::string sid = r.query("sid");
  const std::string tok = r.query("tok");
  // Must run under g.mu. The empty test comes before the comparison, because a request without
  // "tok" would otherwise equal a session that has no token. The comparison takes constant time,
  // so its duration does not tell how much of a guess was right.
  auto admissible = [&](const std::shared_ptr<rgwSession>& s) {
    return s && s->State != "ended" && !s->worker && !s->workerJoining &&
           !lockForLocked(g, s->Customer) && !s->agentTok.empty() &&
           constantTimeEqual(tok, s->agentTok);
  };
  std::shared_ptr<rgwSession> s;
  {
    std::lock_guard lock(g.mu);
    auto it = g.sessions.find(sid);
    if (it != g.sessions.end() && admissible(it->second)) {
      s = it->second;
      // The slot is this link's from here on: a second worker that comes while this one's
      // answer is on its way is refused with 403 like any later one, instead of both being
      // upgraded and one of them cut off without a word.
      s->workerJoining = true;
    }
  }
  if (!s) {
    // An unknown session, a wrong token and a taken slot get the same answer and count alike as a
    // failure of the address.
    g.api.fail(ip, g.now());
    return wkPlain(w, 403, "Sitzung unbekannt");
  }
  std::shared_ptr<wsConn> ws;
  try {
    // Done without g.mu because it waits on the network; workerJoining keeps the slot until one of
    // the two paths below clears it.
    ws = std::shared_ptr<wsConn>(wsAccept(w, r));
  } catch (const std::exception&) {
    std::lock_guard lock(g.mu);
    s->workerJoining = false;
    return;
  }
  bool resumed = false;
  {
    std::lock_guard lock(g.mu);
    s->workerJoining = false;
    // An end meanwhile (whose farewell this link never got) closes it.
    if (s->State == "ended") {
      ws->Close();
      return;
    }
    s->worker = ws;
    // A worker coming back to a paused session continues under the consent already given. One that
    // joins a pending session changes nothing here and has to send "consent" first.
    if (s->State == "active" && s->Paused) {
      s->Paused = false;
      s->lastInput = g.now();
      s->changed();
      resumed = true;
    }
  }
  // Declared after `ws`, so it is gone before the pointer it refers to; on shutdown it closes the
  // link and the read loop ends.
  std::stop_callback stopLink(r.stopToken(), [&ws] { ws->Close(); });
  if (resumed) {
    gwLog(g, "session.resumed",
          sid + " Gerät wieder verbunden (ohne neue Zustimmung, Unterbrechung kurz)");
    std::string msg;
    {
      std::lock_guard lock(g.mu);
      msg = stateMsgLocked(g, *s);
    }
    toViewer(g, *s, msg);
    // The picture broke off with the old link, so a key frame is requested for the viewer to
    // continue from.
    askKey(g, *s);
  }
  // Shared, because wrapped frames can still sit in the viewer's queue or with the recorder after
  // this handler has returned.
  const auto pool = std::make_shared<rgwFramePool>();
  for (;;) {
    ws->SetReadDeadline(std::chrono::system_clock::now() + kWorkerSilence);
    wsMessage m;
    try {
      m = ws->Read(pool->take());
    } catch (const std::exception&) {
      break;
    }
    if (m.op == kWsClose) break;
    if (m.op == kWsBinary) {
      // The buffer now belongs to the frame, hence the `continue` past the put() at the end of the
      // loop.
      onFrame(g, s, pool->wrap(std::move(m.data)));
      continue;
    }
    if (m.op == kWsText) {
      if (std::optional<rgwWorkerMsg> msg = decodeWorkerMsg(m.data)) {
        // Answered here on the worker's own link, without touching the session or g.mu.
        if (msg->t == "ping") {
          wkSend(*ws, R"({"t":"pong"})");
        } else {
          onWorkerMsg(g, s, *msg, m.data);
        }
      }
    }
    // Only after the handlers are done, since they were given m.data as a view and not a copy.
    pool->put(std::move(m.data));
  }
  ws->Close();
  bool paused = false, end = false;
  std::string msg;
  {
    std::lock_guard lock(g.mu);
    // Cleared only if the session still points to this link; the checks that follow act only when
    // no worker is left.
    if (s->worker == ws) s->worker.reset();
    // An active session waits for the device: it stays "active" with Paused set, which is the pair
    // the resume test above looks for.
    if (s->State == "active" && !s->worker) {
      s->Paused = true;
      s->PausedAt = g.now();
      s->changed();
      paused = true;
      msg = stateMsgLocked(g, *s);
    } else if (s->State != "ended" && !s->worker) {
      // Any other state that has not ended, such as pending, has no consent to resume under, so
      // the session ends with the link.
      end = true;
    }
  }
  if (paused) {
    gwLog(g, "session.paused", sid + " Verbindung des Geräts unterbrochen");
    toViewer(g, *s, msg);
  } else if (end) {
    // endSession runs after the block so that g.mu is free, as in handleConsent.
    endSession(g, s, "gerät-getrennt", "Verbindung des Geräts beendet");
  }
}

}  // namespace pelkar
