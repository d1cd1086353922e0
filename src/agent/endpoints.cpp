// POST /agent/enroll and POST /agent/report.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "agent/agent.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "model/agent_key.h"
#include "model/history.h"
#include "server/access.h"
#include "server/app.h"
#include "server/json_io.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kUnknownDevice =
    "Gerät unbekannt oder Token ungültig – bitte neu registrieren";
const Actor kConnector{"", std::string(kAgentConnector)};

std::string devSecret(std::string_view id) {
  return "dev:" + std::string(id);
}

// "review" unless the setting says "auto" or "reject".
std::string approvalMode(const Tx& tx) {
  std::string mode = tx.SettingStr("agentApproval", "review");
  return mode == "auto" || mode == "reject" ? mode : "review";
}

// The last live organisation whose agent key equals `key`; every candidate is compared in
// full, so the time taken does not tell how much of a key was right.
const Obj* orgByKey(const Tx& tx, std::string_view key) {
  const Obj* match = nullptr;
  for (const Obj* o : tx.Live("Organisation")) {
    const std::string k = agentKey(tx, o->ID);
    if (!k.empty() && k.size() == key.size() && constantTimeEqual(k, key)) match = o;
  }
  return match;
}

const Obj* findComputer(const Tx& tx, const std::string& orgID, const std::string& machineID,
                        std::string_view hostname) {
  const Obj* match = nullptr;
  const std::vector<const Obj*> pcs = tx.Live("WindowsComputer");
  if (!machineID.empty()) {
    for (const Obj* pc : pcs) {
      auto it = pc->P.find("machineId");
      if (it != pc->P.end() && it->second.is_string() &&
          it->second.get_ref<const std::string&>() == machineID && pc->R1("org") == orgID) {
        match = pc;
      }
    }
    if (match) return match;
  }
  for (const Obj* pc : pcs) {
    if (equalFold(trimSpace(pc->S("displayName")), hostname) && pc->R1("org") == orgID &&
        pc->S("machineId").empty()) {
      match = pc;
    }
  }
  return match;
}

bool liveToken(const Tx& tx, std::string_view id) {
  auto it = tx.D().Secrets.find(devSecret(id));
  return it != tx.D().Secrets.end() && !it->second.empty();
}

// True when the token is the device's: the device's secret and object exist, the object is
// not deleted, and the digest matches.
bool tokenValid(const Tx& tx, const std::string& id, const std::string& token) {
  auto it = tx.D().Secrets.find(devSecret(id));
  if (it == tx.D().Secrets.end() || it->second.empty()) return false;
  const Obj* pc = tx.Get(id);
  if (!pc || pc->Deleted) return false;
  const std::string digest = sha(token);
  return digest.size() == it->second.size() && constantTimeEqual(digest, it->second);
}

struct Enrolled {
  std::string id;
  std::string state;
  std::string name;
  bool reenrolled = false;  // a live token was replaced: the computer waits for approval again
};

void setAgentState(Tx& tx, Obj& pc, std::string_view to) {
  Json before = nullptr;
  if (auto it = pc.P.find("agentState"); it != pc.P.end()) before = it->second;
  pc.P["agentState"] = std::string(to);
  addHist(tx, pc, kConnector, "Agent-Status geändert", {{"agentState", before, std::string(to)}});
}

Enrolled enroll(Tx& tx, const enrollReq& req, const std::string& token) {
  const Obj* org = orgByKey(tx, req.key);
  if (!org) throw ApiError(403, "Schlüssel ungültig");
  const std::string mode = approvalMode(tx);
  if (mode == "reject") {
    throw ApiError(403, "Neue Agents werden derzeit abgelehnt (Einstellung in der Verwaltung)");
  }
  const std::string machineID(trimSpace(req.machine_id));
  const std::string hostname(trimSpace(req.hostname));
  const std::string fresh = mode == "auto" ? "managed" : "pending";

  Enrolled out;
  if (const Obj* found = findComputer(tx, org->ID, machineID, hostname)) {
    // The customer-wide key alone must not take over a computer whose agent is still
    // running: the new token is handed out, but a managed computer waits for approval again.
    out.reenrolled = liveToken(tx, found->ID);
    Obj* pc = tx.Mut(found);
    pc->P["machineId"] = machineID;
    const std::string state = pc->S("agentState");
    if (state.empty() || state == "rejected") {
      pc->P["agentState"] = fresh;
    } else if (out.reenrolled && state == "managed") {
      setAgentState(tx, *pc, "pending");
    }
    out.id = pc->ID;
    out.state = pc->S("agentState");
    out.name = pc->S("displayName");
  } else {
    Obj o;
    o.Class = "WindowsComputer";
    o.P["displayName"] = hostname;
    o.P["os"] = req.os;
    o.P["machineId"] = machineID;
    o.P["agentState"] = fresh;
    o.P["assetStatus"] = "as.deployed";
    o.P["health"] = "unknown";
    o.P["agentVersion"] = req.version;
    o.Rel["org"] = {org->ID};
    Obj* pc = tx.Add(std::move(o));
    addHist(tx, *pc, kConnector, "Durch Agent ermittelt", {});
    out.id = pc->ID;
    out.state = fresh;
    out.name = hostname;
  }
  tx.Secrets()[devSecret(out.id)] = sha(token);
  return out;
}

// "Bearer " exactly; anything else is taken whole as the token.
std::string bearerToken(const Request& r) {
  std::string v = r.header("Authorization");
  if (hasPrefix(v, "Bearer ")) v.erase(0, 7);
  return v;
}

// Takes the waiting remote-support request off the computer; it is answered only while it is
// younger than 90 s (a time ahead of ours counts as fresh).
void takeRemote(Obj& pc, const Time& now, ReportAnswer& out) {
  auto it = pc.P.find("rcRequest");
  if (it == pc.P.end() || !it->second.is_object()) return;
  const Json& rc = it->second;
  std::string at;
  if (auto a = rc.find("at"); a != rc.end() && a->is_string()) at = a->get<std::string>();
  if (std::optional<Time> t = parseRFC3339(at); t && since(*t, now) < std::chrono::seconds(90)) {
    Json remote = Json::object();
    for (const char* k : {"sid", "token", "tech", "techOrg"}) {
      auto v = rc.find(k);
      remote[k] = v == rc.end() ? Json(nullptr) : *v;
    }
    out.remote = std::move(remote);
  }
  pc.P.erase("rcRequest");
}

void writeReportAnswer(ResponseWriter& w, const ReportAnswer& a) {
  std::string out;
  JsonWriter j(out);
  j.beginObject();
  j.key("ok");
  j.boolean(true);
  j.key("state");
  j.string(a.state);
  j.key("watch_services");
  if (!a.watch) {
    j.null();
  } else {
    j.beginArray();
    for (const std::string& s : *a.watch) j.string(s);
    j.endArray();
  }
  j.key("interval");
  j.integer(60);
  if (!a.remote.is_null()) {
    j.key("remote");
    j.value(a.remote);
  }
  j.endObject();
  writeJSONText(w, std::move(out));
}

}  // namespace

void takeReport(const AgentMonitoring& mon, Tx& tx, const std::string& id, const std::string& token,
                const reportReq& rep, ReportAnswer& answer) {
  if (!tokenValid(tx, id, token)) throw ApiError(401, std::string(kUnknownDevice));
  const Time now = tx.now().utc();
  Obj* pc = tx.Mut(id);
  answer.state = pc->S("agentState");
  pc->SetT("lastHeartbeat", now);
  pc->P["agentVersion"] = rep.version;
  if (answer.state != "managed") return;
  ingest(mon, tx, *pc, rep, now);
  if (mon.watchedServices) answer.watch = mon.watchedServices(tx, *pc);
  takeRemote(*pc, now, answer);
}

void hEnroll(App& app, ResponseWriter& w, Request& r) {
  const std::string addr = auditAddress(r);
  if (!accessGuards(app).limiter.allow(kLimitEnroll, addr)) {
    throw ApiError(429, std::string(kLimitEnroll.answer));
  }
  enrollReq req;
  try {
    req = decodeEnroll(readJSON(r));
    checkEnroll(req);
  } catch (const Error&) {
    throw ApiError(400, std::string(kBadRequest));
  }
  const std::string token = randToken(32);
  const Enrolled e = app.store().Write([&](Tx& tx) { return enroll(tx, req, token); });
  if (e.reenrolled) {
    audit(secLog(app), &r, nullptr, "agent.reenroll", fmt::format("{} ({})", e.name, e.id), false);
  }
  // The agent must not hold a token the disk has not got.
  agentState(app).saves.saveAfter(app.store());
  logf("Agent angemeldet: {} ({}, {})", trimSpace(req.hostname), e.id, e.state);
  writeJSON(w, Json{{"device_id", e.id}, {"token", token}, {"state", e.state}});
}

void hAgentReport(App& app, ResponseWriter& w, Request& r) {
  const std::string id = r.header("X-Device-ID");
  const std::string token = bearerToken(r);
  // The token first: the body of a stranger is not even decoded.
  const bool known = app.store().Read([&](const Tx& tx) { return tokenValid(tx, id, token); });
  if (!known) throw ApiError(401, std::string(kUnknownDevice));
  reportReq rep;
  try {
    rep = decodeReport(readJSON(r));
    // Refused whole, before anything is written: not even the heartbeat of such a report counts.
    checkReport(rep);
  } catch (const Error& e) {
    logf("Agent-Bericht von {} abgewiesen: {}", id, e.what());
    throw ApiError(400, std::string(kBadRequest));
  }

  const AgentMonitoring& mon = agentState(app).monitoring;
  ReportAnswer answer;
  bool accepted = false;
  try {
    app.store().Write([&](Tx& tx) {
      takeReport(mon, tx, id, token, rep, answer);
      accepted = true;
    });
  } catch (const ApiError& e) {
    if (e.status() == 401 && answer.state.empty() && !accepted) throw;
    logf("Agent-Bericht von {} nicht übernommen: {}", id, e.what());
    answer.watch.reset();
    answer.remote = nullptr;
  } catch (const std::exception& e) {
    // A report that could not be taken over is still answered: the agent keeps running.
    logf("Agent-Bericht von {} nicht übernommen: {}", id, e.what());
    answer.watch.reset();
    answer.remote = nullptr;
  }
  writeReportAnswer(w, answer);
}

int SaveBatch::waiting() {
  std::lock_guard lock(mu_);
  return int(taken_ - (running_ ? covering_ : saved_));
}

AgentState& agentState(App& app) {
  AgentState* s = app.attached().find<AgentState>();
  if (!s) throw Error("Agent-Modul nicht angebunden");
  return *s;
}

void SaveBatch::saveAfter(Store& store) {
  std::unique_lock lock(mu_);
  const uint64_t mine = ++taken_;
  while (saved_ < mine) {
    if (running_) {
      cv_.wait(lock);
      continue;
    }
    // Every ticket taken so far belongs to a transaction that has committed.
    running_ = true;
    const uint64_t covers = covering_ = taken_;
    lock.unlock();
    try {
      store.Save();
    } catch (const std::exception& e) {
      logf("Speichern nach Agent-Anmeldung fehlgeschlagen: {}", e.what());
    }
    lock.lock();
    running_ = false;
    saved_ = covers;
    cv_.notify_all();
  }
}

}  // namespace pelkar
