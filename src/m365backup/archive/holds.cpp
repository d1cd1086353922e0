// The archive operations that change what is kept and for how long: legal holds, the
// extension of retention, the private mark, and deletion by destroying message keys with a
// reason and a second person, proved in the deletion log.
//
// None of them looks at the privacy view: they show no message. Each runs with the archive
// open and the customer's archive lock held by apiArchive.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "m365backup/archive/api.h"
#include "m365backup/archive/core.h"
#include "m365backup/archive/export.h"
#include "m365backup/service/api.h"
#include "m365backup/service/process.h"

namespace pelkar {

namespace {

// The proofs of every deletion, oldest first; it only ever grows.
constexpr std::string_view kDeletionLog = "archiv/loeschprotokoll.enc";
constexpr std::string_view kProcedure =
    "Kryptolöschung: Datenschlüssel der Nachrichten vernichtet, Index-Einträge auf "
    "Nummer/Hash/Datum reduziert (Siegelkette bleibt prüfbar); Objekte im Speicher gelöscht "
    "bzw. nach Ablauf von Object Lock entfernt";
constexpr std::string_view kNoReason = "Grund fehlt";
constexpr std::string_view kFourEyes =
    "Löschung nur mit Grund und Freigabe durch eine zweite Person (Vier-Augen-Prinzip)";

// A day as the requests give it, at midnight UTC; none unless it is exactly YYYY-MM-DD and a
// day of the calendar. The text form matters as much as the day: holds compare days as text.
std::optional<Time> holdsDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  return parseRFC3339(std::string(s) + "T00:00:00Z");
}

// Storage calls that failed: object key -> error text.
using holdsFailed = std::map<std::string, std::string>;

// The objects of a message whose lock follows its entry. A ".journal" object exists only for
// a message that came with a journal report; asking the storage about a missing one would
// only fail.
std::vector<std::string> holdsObjects(const mbArc& arc, const mbArcEntry& e) {
  std::vector<std::string> keys = {arc.objKey(e, ".eml"), arc.objKey(e, ".meta")};
  if (e.Journal) keys.push_back(arc.objKey(e, ".journal"));
  return keys;
}

// The end of an audit detail when the storage did not take every change.
std::string holdsFailedSuffix(const holdsFailed& failed) {
  if (failed.empty()) return "";
  return fmt::format("; {} Objekte im Speicher nicht geändert", failed.size());
}

Json holdsAnswer(int64_t changed, const holdsFailed& failed) {
  Json a = {{"ok", failed.empty()}, {"changed", changed}};
  if (!failed.empty()) a["failed"] = Json(failed);
  return a;
}

// The audit call reports nothing to the operation; audit logs its own failure.
void holdsAudit(mbArcCall& c, const std::string& event, const std::string& detail) {
  try {
    c.svc.audit(c.arc.cid, event, c.actor, detail);
  } catch (const std::exception&) {
  }
}

bool holdsSaveOr500(mbArcCall& c) {
  try {
    c.arc.save(c.ctx);
    return true;
  } catch (const std::exception& e) {
    mbJSONError(c.w, 500, e.what());
    return false;
  }
}

// Sets every entry's hold flag to what the active holds say and the storage holds after it.
// A flag that goes on is set even when the storage refuses; one that goes off stays on until
// the storage has let go of every object, so the next hold operation tries again. Returns the
// number of entries whose flag changed.
int64_t holdsApply(mbArcCall& c, holdsFailed& failed) {
  std::vector<const mbArcHold*> active;
  for (const mbArcHold& h : c.arc.state.Holds) {
    if (h.Released.empty()) active.push_back(&h);
  }
  int64_t changed = 0;
  const std::vector<std::string> months = c.arc.state.Months;
  for (const std::string& month : months) {
    for (mbArcEntry& e : c.arc.shard(month)) {
      if (e.Deleted) continue;
      const bool want = std::any_of(active.begin(), active.end(),
                                    [&](const mbArcHold* h) { return mbHoldCovers(e, *h); });
      if (want == e.Hold) continue;
      bool stored = true;
      for (const std::string& key : holdsObjects(c.arc, e)) {
        try {
          c.arc.setHold(c.ctx, key, want);
        } catch (const std::exception& x) {
          failed[key] = x.what();
          stored = false;
        }
      }
      if (!want && !stored) continue;
      e.Hold = want;
      c.arc.dirty.insert(month);
      ++changed;
    }
  }
  return changed;
}

// The deletion log, or none when none was written yet. A log that is there but does not open
// or holds no list throws: it must never be written over, and no deletion may go unrecorded.
std::optional<Json> holdsReadLog(mbArcCall& c) {
  try {
    Json log = parseJson(c.svc.readEnc(c.arc.cid, kDeletionLog));
    if (!log.is_array()) throw Error("keine Liste");
    return log;
  } catch (const Error& e) {
    if (e.notFound()) return std::nullopt;
    throw Error(std::string("Löschprotokoll nicht lesbar: ") + e.what());
  }
}

}  // namespace

std::string mbArcHoldRefusal(const mbArcHold& h) {
  if (trimSpace(h.Reason).empty()) return std::string(kNoReason);
  if (h.Scope.empty() || h.Scope == "all") return "";
  if (h.Scope == "mailbox") {
    if (trimSpace(h.Value).empty()) return "Löschsperre für ein Postfach: Postfach fehlt";
    return "";
  }
  if (h.Scope == "range") {
    const bool bad = (!h.From.empty() && !holdsDay(h.From)) || (!h.To.empty() && !holdsDay(h.To)) ||
                     (!h.From.empty() && !h.To.empty() && h.From > h.To);
    if (bad) return "Löschsperre für einen Zeitraum: Datum (JJJJ-MM-TT) ungültig";
    return "";
  }
  if (h.Scope == "items") {
    if (std::all_of(h.Items.begin(), h.Items.end(),
                    [](const std::string& s) { return trimSpace(s).empty(); })) {
      return "Löschsperre für Nachrichten: keine Nachricht angegeben";
    }
    return "";
  }
  return "Umfang der Löschsperre unbekannt (all, mailbox, range oder items)";
}

std::optional<Time> mbArcExtendEnd(std::string_view until, std::string_view reason) {
  if (trimSpace(reason).empty()) return std::nullopt;
  const std::optional<Time> day = holdsDay(until);
  if (!day) return std::nullopt;
  return day->add(std::chrono::hours(23) + std::chrono::minutes(59) + std::chrono::seconds(59));
}

bool mbArcFourEyes(std::string_view actor, std::string_view approver, std::string_view reason) {
  // An unnamed requester would let anyone delete with one approval of their own.
  if (trimSpace(reason).empty() || trimSpace(actor).empty() || trimSpace(approver).empty()) {
    return false;
  }
  return !equalFold(actor, approver);
}

mbArcHold mbArcHoldOf(const Json& body, const Values& query) {
  mbArcHold h;
  h.Scope = mbArcText(body, query, "scope");
  if (h.Scope.empty()) h.Scope = "all";
  h.Value = mbArcText(body, query, "value");
  h.From = mbArcText(body, query, "from");
  h.To = mbArcText(body, query, "to");
  h.Items = mbArcList(body, "items");
  h.Reason = std::string(trimSpace(mbArcText(body, query, "reason")));
  return h;
}

void arcHold(mbArcCall& c) {
  const std::string reason(trimSpace(mbArcText(c.body, c.query, "reason")));
  const std::string release = mbArcText(c.body, c.query, "release");
  const Time now = c.svc.clock().utc();
  std::string event, detail;
  if (!release.empty()) {
    bool released = false;
    for (mbArcHold& h : c.arc.state.Holds) {
      if (h.ID != release || !h.Released.empty()) continue;
      h.Released = formatRFC3339(now);
      h.RelBy = c.actor;
      released = true;
    }
    if (!released) {
      mbJSONError(c.w, 404, "Löschsperre nicht gefunden");
      return;
    }
    event = "archive.hold.release";
    detail = "Löschsperre " + release + " aufgehoben; Grund: " + reason;
  } else {
    mbArcHold h = mbArcHoldOf(c.body, c.query);
    h.Actor = c.actor;
    h.Created = now;
    if (const std::string refusal = mbArcHoldRefusal(h); !refusal.empty()) {
      mbJSONError(c.w, 400, refusal);
      return;
    }
    // A release names its hold by the id alone, so no two holds may share one.
    const auto taken = [&](const std::string& id) {
      return std::any_of(c.arc.state.Holds.begin(), c.arc.state.Holds.end(),
                         [&](const mbArcHold& o) { return o.ID == id; });
    };
    do {
      h.ID = randHexN(4);
    } while (taken(h.ID));
    event = "archive.hold";
    detail = fmt::format("Löschsperre {} ({} {}{}{}) gesetzt; Grund: {}", h.ID, h.Scope, h.Value,
                         h.From, h.To, h.Reason);
    c.arc.state.Holds.push_back(std::move(h));
  }
  holdsFailed failed;
  const int64_t changed = holdsApply(c, failed);
  holdsAudit(c, event, detail + holdsFailedSuffix(failed));
  if (!holdsSaveOr500(c)) return;
  mbJSON(c.w, 200, holdsAnswer(changed, failed));
}

void arcExtend(mbArcCall& c) {
  const std::string reason(trimSpace(mbArcText(c.body, c.query, "reason")));
  const std::optional<Time> end = mbArcExtendEnd(mbArcText(c.body, c.query, "until"), reason);
  if (!end) {
    mbJSONError(c.w, 400, "Datum (JJJJ-MM-TT) und Grund angeben");
    return;
  }
  std::vector<std::string> chosen = mbArcList(c.body, "items");
  if (chosen.empty()) {
    // search hands out copies; the entries themselves are looked up again below.
    for (const mbArcEntry& e : c.arc.search(mbArcFilterOf(c.body, c.query)).entries) {
      chosen.push_back(e.SHA);
    }
  }
  holdsFailed failed;
  int64_t changed = 0;
  for (const std::string& sha : chosen) {
    mbArcEntry* e = c.arc.find(sha);
    if (!e || e->Deleted || !(*end > e->RetainUntil)) continue;
    e->RetainUntil = *end;
    c.arc.dirty.insert(e->Month);
    for (const std::string& key : holdsObjects(c.arc, *e)) {
      try {
        c.arc.extend(c.ctx, key, *end);
      } catch (const std::exception& x) {
        failed[key] = x.what();
      }
    }
    ++changed;
  }
  if (!holdsSaveOr500(c)) return;
  holdsAudit(c, "archive.extend",
             fmt::format("Aufbewahrung von {} Nachrichten bis {} verlängert; Grund: {}", changed,
                         mbArcDayDE(*end), reason) +
                 holdsFailedSuffix(failed));
  mbJSON(c.w, 200, holdsAnswer(changed, failed));
}

void arcPrivate(mbArcCall& c) {
  const bool want = mbArcFlag(c.body, "private");
  const std::string reason(trimSpace(mbArcText(c.body, c.query, "reason")));
  if (reason.empty()) {
    mbJSONError(c.w, 400, std::string(kNoReason));
    return;
  }
  const std::string day = localDateDE(c.svc.clock());
  int64_t changed = 0;
  for (const std::string& sha : mbArcList(c.body, "items")) {
    mbArcEntry* e = c.arc.find(sha);
    if (!e || e->Deleted || e->Private == want) continue;
    e->Private = want;
    e->PrivateNote = want ? "manuell: " + reason + " (" + c.actor + ", " + day + ")" : "";
    c.arc.state.Private += want ? 1 : -1;
    c.arc.dirty.insert(e->Month);
    holdsAudit(c, "archive.private",
               fmt::format("Nr. {} {}; Grund: {}", e->No,
                           want ? "als privat gekennzeichnet" : "Kennzeichnung „privat“ entfernt",
                           reason));
    ++changed;
  }
  if (!holdsSaveOr500(c)) return;
  mbJSON(c.w, 200, {{"ok", true}, {"changed", changed}});
}

void arcDelete(mbArcCall& c) {
  const std::string reason(trimSpace(mbArcText(c.body, c.query, "reason")));
  const std::string approver(trimSpace(mbArcText(c.body, c.query, "approvedBy")));
  if (!mbArcFourEyes(c.actor, approver, reason)) {
    mbJSONError(c.w, 400, std::string(kFourEyes));
    return;
  }
  const bool expired = mbArcFlag(c.body, "expired");
  const bool allowPrivate = mbArcFlag(c.body, "private");
  const std::vector<std::string> items = mbArcList(c.body, "items");
  const std::string note =
      fmt::format("{}; beantragt {}, freigegeben {}", reason, c.actor, approver);

  // Read before anything is destroyed: a log that cannot take the proof stops the deletion.
  Json log = Json::array();
  try {
    if (std::optional<Json> stored = holdsReadLog(c)) log = std::move(*stored);
  } catch (const std::exception& e) {
    mbJSONError(c.w, 500, e.what());
    return;
  }

  mbArcDeletion d;
  try {
    d = c.arc.deleteEntries(c.ctx, items, expired, allowPrivate, note);
  } catch (const std::exception& e) {
    d.error = e.what();
  }
  // A failed save leaves the deletions made before it standing (objects removed, keys gone
  // from this request's index); they are proved all the same.
  if (!d.error.empty() && d.deleted == 0) {
    mbJSONError(c.w, 500, d.error);
    return;
  }

  Json proof = {{"time", formatRFC3339Nano(c.svc.clock().utc())},
                {"customer", c.t.CustomerID},
                {"archive", c.arc.state.ID},
                {"deleted", d.deleted},
                {"stillLocked", d.locked},
                {"refused", d.refused.empty() ? Json(nullptr) : Json(d.refused)},
                {"reason", reason},
                {"requestedBy", c.actor},
                {"approvedBy", approver},
                {"expiredOnly", expired},
                {"private", allowPrivate},
                {"verfahren", std::string(kProcedure)}};
  log.push_back(proof);
  try {
    c.svc.writeEnc(c.arc.cid, kDeletionLog, toJson(log));
  } catch (const std::exception& e) {
    // The proof still goes out in the answer and the deletion into the audit chain.
    logf("Löschprotokoll {}: {}", c.arc.cid, e.what());
  }
  holdsAudit(c, "archive.delete",
             fmt::format("{} Nachrichten gelöscht (Kryptolöschung), {} abgelehnt; freigegeben "
                         "von {}; Grund: {}",
                         d.deleted, d.refused.size(), approver, reason));
  if (!d.error.empty()) {
    mbJSONError(c.w, 500, d.error);
    return;
  }
  mbJSON(c.w, 200, proof);
}

void arcDeletions(mbArcCall& c) {
  std::optional<Json> log;
  try {
    log = holdsReadLog(c);
  } catch (const std::exception& e) {
    mbJSONError(c.w, 500, e.what());
    return;
  }
  mbJSON(c.w, 200, {{"entries", log ? std::move(*log) : Json(nullptr)}});
}

}  // namespace pelkar
