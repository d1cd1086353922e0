#include "m365backup/service/api.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "base/error.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/json_members.h"
#include "base/log.h"
#include "base/signed_request.h"
#include "base/text.h"
#include "m365backup/backend/s3.h"
#include "m365backup/backend/target.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/maintenance.h"
#include "m365backup/service/privacy.h"
#include "m365backup/service/process.h"
#include "m365backup/service/stats.h"

namespace pelkar {

namespace {

constexpr int64_t kApiJobsDefault = 50;

// strconv.Atoi: an optional sign, then apiDecimal digits; nothing for anything else.
std::optional<int64_t> apiDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

// The run records, oldest first; none when the file is missing or unreadable.
Json apiRuns(mbService& svc, const std::string& customer) {
  try {
    Json list = svc.readEncJson(customer, "laeufe.enc");
    if (list.is_array()) return list;
  } catch (const std::exception&) {
  }
  return Json::array();
}

}  // namespace

void mbJSON(ResponseWriter& w, int status, const Json& value) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  std::string out = toJson(value);
  out.push_back('\n');
  w.write(out);
}

void mbJSONError(ResponseWriter& w, int status, const std::string& message) {
  mbJSON(w, status, Json{{"error", message}});
}

bool mbAuditOr500(mbService& svc, ResponseWriter& w, const std::string& customer,
                  const std::string& event, const std::string& actor, const std::string& detail) {
  try {
    svc.audit(customer, event, actor, detail);
    return true;
  } catch (const std::exception&) {
    mbJSONError(w, 500, "Protokolleintrag nicht geschrieben – Vorgang abgebrochen");
    return false;
  }
}

bool mbForeignRestoreOr403(mbService& svc, ResponseWriter& w, const mbView& view,
                           const mbSnapshot& snap, const std::string& customer,
                           const std::string& actor, const mbForeignRestore& texts) {
  if (view.unit(snap.Unit, 2)) return true;
  if (!mbAuditOr500(svc, w, customer, std::string(texts.event), actor,
                    fmt::format("{}: {} ohne Einsicht abgelehnt", snap.UnitName, texts.what))) {
    return false;
  }
  mbJSONError(w, 403,
              fmt::format("Einsicht nicht freigegeben – {} nur in einer befristeten "
                          "Einsichtssitzung mit Freigabe",
                          texts.into));
  return false;
}

bool mbRestoreAllowedOr4xx(ResponseWriter& w, const std::string& method, const mbTenant& t,
                           std::string_view alternative) {
  if (method != "POST") {
    mbJSONError(w, 405, "POST");
    return false;
  }
  if (!t.Policy.RestoreEnabled) {
    mbJSONError(w, 403,
                fmt::format("Rücksicherung in den Mandanten ist für diesen Kunden nicht "
                            "freigegeben (Richtlinie: Schreibweg aus). Alternativ: {}.",
                            alternative));
    return false;
  }
  if (!t.Write.ok()) {
    mbJSONError(w, 403,
                "Keine Rücksicherungs-App (Schreibrechte) hinterlegt – Skript "
                "New-TOLVIAppRegistration.ps1 -SicherungRuecksicherung");
    return false;
  }
  return true;
}

mbSnapshot findSnapshot(const CancelCtx& ctx, mbRepo& repo, const std::string& id) {
  for (mbSnapshot& s : repo.Snapshots(ctx).snapshots) {
    if (s.ID == id) return std::move(s);
  }
  throw Error("Stand nicht gefunden");
}

std::vector<std::string> mbCleanList(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& s : list) {
    std::string_view t = trimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::function<void(ResponseWriter&, Request&)> mbService::handler() {
  auto mux = std::make_shared<ServeMux>();
  mux->handle("/healthz", [this](ResponseWriter& w, Request&) {
    size_t count;
    {
      std::lock_guard lock(mu);
      count = tenants.size();
    }
    mbJSON(w, 200,
           Json{{"ok", true},
                {"version", kMbVersion},
                {"tenants", count},
                {"dienst", "Pelkar m365-backup"}});
  });
  mux->handle("/api/", [this](ResponseWriter& w, Request& r) {
    // Everything the headers alone can refuse is refused before a byte of the body is read,
    // so that an unsigned caller cannot make the service hold 8 MiB per connection.
    if (!signedHeadersOK(secret, r.header(kSignedTsHeader), r.header(kSignedNonceHeader),
                         clock())) {
      mbJSONError(w, 401, "Signatur ungültig");
      return;
    }
    std::string body;
    try {
      r.setBodyLimit(kMbBodyLimit);
      body = r.body();
    } catch (const Error&) {
      // A broken connection leaves what arrived; its signature decides.
      try {
        body = r.body();
      } catch (const Error&) {
      }
    }
    if (!signedOK(r, body)) {
      mbJSONError(w, 401, "Signatur ungültig");
      return;
    }
    api(w, r, body);
  });
  return [mux](ResponseWriter& w, Request& r) { mux->serve(w, r); };
}

bool mbService::signedOK(const Request& r, std::string_view body) {
  const std::string digest = bodyDigestHex(body);
  const Time now = clock();
  std::lock_guard lock(mu);
  return signedRequestOK(secret, r.header(kSignedTsHeader), r.header(kSignedNonceHeader),
                         r.method(), r.target(), digest, r.header(kSignedSigHeader), now, nonces);
}

mbView mbService::viewOf(const Request& r, const std::string& customer) {
  return mbViewOf(secret, r.header(kMbViewHeader), customer, clock());
}

void mbService::api(ResponseWriter& w, Request& r, const std::string& body) {
  std::string_view rest = r.path();
  if (rest.starts_with("/api/")) rest.remove_prefix(5);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  const std::vector<std::string> parts = split(rest, "/");
  if (parts.empty() || parts[0] != "tenants") {
    mbJSONError(w, 404, "unbekannt");
    return;
  }
  if (parts.size() == 1) {
    Json list = Json::array();
    std::lock_guard lock(mu);
    for (const auto& [id, t] : tenants) {
      list.push_back({{"customerId", id}, {"name", t->Name}, {"running", running.count(id) > 0}});
    }
    mbJSON(w, 200, Json{{"tenants", std::move(list)}});
    return;
  }
  const std::string& cid = parts[1];
  std::string op;
  for (size_t i = 2; i < parts.size(); ++i) {
    if (i > 2) op += '/';
    op += parts[i];
  }
  const std::string& method = r.method();
  const CancelCtx ctx(r.stopToken());

  std::shared_ptr<const mbTenant> t = tenant(cid);
  if (!t && !(method == "PUT" && op.empty()) && op != "status") {
    mbJSONError(w, 404, "Kunde im Sicherungsdienst nicht eingerichtet");
    return;
  }
  Json req = Json::object();
  if (!body.empty()) {
    try {
      Json v = decodeJsonValue(body);
      if (v.is_object()) req = std::move(v);
    } catch (const std::exception&) {
    }
  }

  if (op.empty()) {
    if (method == "PUT") {
      putTenant(w, cid, body);
    } else {
      mbJSON(w, 200, status(ctx, cid));
    }
    return;
  }
  if (op == "status") {
    mbJSON(w, 200, status(ctx, cid));
    return;
  }

  if (method == "POST" && op == "run") {
    const std::string kind = exactText(req, "kind");
    mbWorkload fn;
    if (kind == "all") {
      fn = mbRunAll(reg);
    } else if (auto it = reg.workloads.find(kind); it != reg.workloads.end()) {
      fn = it->second;
    }
    if (!fn) {
      mbJSONError(w, 400, "unbekannte Art");
      return;
    }
    req["trigger"] = "manuell";
    std::shared_ptr<mbJob> job;
    try {
      job = startJob(cid, kind, std::move(req), std::move(fn));
    } catch (const std::exception& e) {
      mbJSONError(w, 409, e.what());
      return;
    }
    mbJSON(w, 200, Json{{"job", job->ID}});
    return;
  }
  if (method == "POST" && op == "cancel") {
    bool stopped = false;
    {
      std::lock_guard lock(mu);
      if (auto it = running.find(cid); it != running.end()) {
        it->second->cancel();
        stopped = true;
      }
    }
    mbJSON(w, 200, Json{{"ok", stopped}});
    return;
  }
  if (method == "POST" && op == "storage-test") {
    const std::string which = exactText(req, "which");
    const auto answer = [&w](bool ok, const std::string& message) {
      mbJSON(w, 200, Json{{"ok", ok}, {"message", message}});
    };
    try {
      mbStorageCfg cfg;
      if (which == "archive") {
        if (!t->Mail) {
          answer(false, "Zusatzmodul E-Mail-Sicherung/Archiv nicht gebucht");
          return;
        }
        cfg = arcStoreCfg(t->Mail->Storage);
      } else {
        cfg = which == "copy" ? t->Copy : t->Storage;
        cfg.area = "sicherung";
      }
      // The copy is tested where maintenance writes it.
      std::shared_ptr<mbStore> store =
          mbOpenStore(which == "copy" ? mbCopyBase(dataDir) : dataDir, cfg);
      answer(true, mbStoreTest(ctx, *store, mbSafeName(cid) + "/"));
    } catch (const std::exception& e) {
      answer(false, e.what());
    }
    return;
  }
  if (method == "POST" && op == "crypto-erase") {
    if (exactText(req, "confirm") != cid) {
      mbJSONError(w, 400, "Bestätigung fehlt (Kundennummer)");
      return;
    }
    // The archive has deletion rules of its own (retention, holds); its key must not go
    // with the customer's by a side door.
    if (arcExists(cid)) {
      mbJSONError(w, 409,
                  "Kunde hat ein GoBD-Archiv – Kryptolöschung erst nach dessen Löschung über "
                  "die Archivverwaltung");
      return;
    }
    const std::shared_ptr<std::mutex> lockOf = changeLock(cid);
    std::lock_guard changing(*lockOf);
    std::shared_ptr<const mbTenant> gone;
    {
      std::lock_guard lock(mu);
      if (running.count(cid)) {
        mbJSONError(w, 409, "Auftrag läuft");
        return;
      }
      auto it = tenants.find(cid);
      if (it == tenants.end()) {
        mbJSONError(w, 404, "Kunde im Sicherungsdienst nicht eingerichtet");
        return;
      }
      gone = it->second;
      tenants.erase(it);
    }
    const std::string actor = exactText(req, "actor");
    Json proof = {{"customer", cid},
                  {"repoId", gone->RepoID},
                  {"time", formatRFC3339Nano(clock().utc())},
                  {"actor", actor},
                  {"reason", exactText(req, "reason")},
                  {"verfahren",
                   "Kryptolöschung: Kundenschlüssel und Zustände im Dienst vernichtet; "
                   "verschlüsselte Objekte im Speicher werden nach Ablauf von Object Lock "
                   "gelöscht"}};
    std::error_code ec;
    std::filesystem::remove_all(tdir(cid), ec);
    logf("Kryptolöschung {} durch {}", cid, actor);
    mbJSON(w, 200, proof);
    return;
  }

  if (op == "jobs") {
    std::optional<int64_t> limit = apiDecimal(r.query("limit"));
    const int64_t n = limit && *limit > 0 ? *limit : kApiJobsDefault;
    const std::string kind = r.query("kind");
    const Json runs = apiRuns(*this, cid);
    std::vector<const Json*> kept;
    for (const Json& run : runs) {
      if (kind.empty() || exactText(run, "kind") == kind) kept.push_back(&run);
    }
    const bool open = viewOf(r, cid).all(1);
    Json out = Json::array();
    const size_t take = std::min<size_t>(kept.size(), size_t(n));
    for (size_t i = 0; i < take; ++i) {
      const Json& run = *kept[kept.size() - 1 - i];
      out.push_back(open ? run : mbMaskJob(run, reg.maskedKinds));
    }
    mbJSON(w, 200, Json{{"jobs", std::move(out)}});
    return;
  }
  if (op == "job") {
    const std::string id = r.query("id");
    const Json runs = apiRuns(*this, cid);
    for (const Json& run : runs) {
      const std::string* runID = memberString(run, "id");
      if (!runID || *runID != id || !run.contains("id")) continue;
      mbJSON(w, 200, viewOf(r, cid).all(1) ? run : mbMaskJob(run, reg.maskedKinds));
      return;
    }
    mbJSONError(w, 404, "Lauf nicht gefunden");
    return;
  }
  if (op == "stats") {
    if (method != "POST") {
      try {
        mbJSON(w, 200, readEncJson(cid, "speicherstatistik.enc"));
        return;
      } catch (const std::exception&) {
      }
    }
    try {
      mbJSON(w, 200, parseJson(mbStatsJSON(mbComputeStats(*this, ctx, *t))));
    } catch (const std::exception& e) {
      mbJSONError(w, 500, e.what());
    }
    return;
  }
  if (op == "protocol") {
    Json entries = Json::array();
    try {
      Json chain = readEncJson(cid, "protokoll.enc");
      if (chain.is_array()) entries = std::move(chain);
    } catch (const std::exception&) {
    }
    mbJSON(w, 200, Json{{"entries", std::move(entries)}});
    return;
  }

  const std::string word = op.substr(0, op.find('/'));
  if (auto ext = reg.apiExt.find(word); ext != reg.apiExt.end()) {
    ext->second(*this, w, r, *t, op, req, r.queryValues());
    return;
  }
  apiRepo(w, r, *t, op, req);
}

}  // namespace pelkar
