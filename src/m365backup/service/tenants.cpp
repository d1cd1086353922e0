// Customer set-up, update and status of the signed API.

#include <cstdlib>
#include <filesystem>

#include "base/endpoint.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/json_members.h"
#include "base/log.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/api.h"
#include "m365backup/service/process.h"

namespace pelkar {

namespace {

constexpr double kStatusNever = 1e9;  // hours: no successful run at all
// The limit is inclusive: a run exactly 48 hours old still counts as fresh. The German reason text
// in status() spells the number out, so the two have to change together; the same goes for the 35
// days of the test restore.
constexpr double kStatusStaleHours = 48;
constexpr double kStatusTestRestoreHours = 840;  // 35 days

// One app registration of the request merged into the stored one.
void mergeCreds(mbCreds& stored, const mbCreds& req) {
  // An empty client ID normally means "keep", but together with the secret "-" it is taken as
  // sent, so ClientID "" with Secret "-" clears both fields of the registration.
  if (!req.ClientID.empty() || req.Secret == "-") stored.ClientID = req.ClientID;
  if (req.Secret == "-") {
    stored.Secret.clear();
  } else if (!req.Secret.empty()) {
    stored.Secret = req.Secret;
  }
  // Certificate and key move only as a pair: "-" in CertPEM drops both, and a request carrying
  // just one half changes neither. Otherwise a new certificate could end up beside the old private
  // key.
  if (req.CertPEM == "-") {
    stored.CertPEM.clear();
    stored.KeyPEM.clear();
  } else if (!req.CertPEM.empty() && !req.KeyPEM.empty()) {
    stored.CertPEM = req.CertPEM;
    stored.KeyPEM = req.KeyPEM;
  }
}

// The request's target in place of the stored one, the stored secret key kept when the
// request sends none.
void replaceTarget(mbStorageCfg& stored, const mbStorageCfg& req) {
  // Has to be worked out before the assignment below, which overwrites the stored key. An empty
  // key in the request therefore means "unchanged" and cannot clear it.
  std::string secretKey = req.SecretKey.empty() ? stored.SecretKey : req.SecretKey;
  stored = req;
  stored.SecretKey = std::move(secretKey);
  // The area is no part of the saved target: putTenant sets it on a local copy of the
  // configuration just before opening the store.
  stored.area.clear();
}

}  // namespace

// The secret key leaves only as the yes/no member hasSecret; the access key is returned in clear.
Json mbStoragePublic(const mbStorageCfg& s) {
  return Json{{"kind", s.Kind},
              {"path", s.Path},
              {"endpoint", s.Endpoint},
              {"region", s.Region},
              {"bucket", s.Bucket},
              {"accessKey", s.AccessKey},
              {"hasSecret", !s.SecretKey.empty()},
              {"pathStyle", s.PathStyle},
              {"lockMode", s.LockMode},
              {"lockDays", s.LockDays}};
}

// Keeps the parsed document beside the record, since putTenant has to see whether certain members
// were sent at all, which the filled record no longer shows. Any exception on the way, from the
// parser or from reading the record, becomes nullopt and so a 400.
std::optional<mbTenantPut> mbDecodeTenantPut(std::string_view body) {
  try {
    mbTenantPut put;
    put.doc = decodeJsonValue(body);
    put.record = mbReadTenant(put.doc);
    return put;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Yields an address only when the variable is exactly "1" and the stored address passes the
// loopback check again. A stored address that fails is treated like none, so callers get an empty
// string rather than an exception.
std::string mbSimEndpoint(const mbTenant& t) {
  const char* allow = std::getenv("M365B_ALLOW_SIM");
  if (t.Sim.empty() || !allow || std::string_view(allow) != "1") return "";
  try {
    return checkLoopbackEndpoint(t.Sim, "sim");
  } catch (const Error&) {
    return "";
  }
}

Json mbService::tenantPublic(const mbTenant& t) {
  // Serialised and parsed back only to take the policy in its stored spelling. The other members
  // are picked one by one, with credentials and storage going through their public forms, so the
  // full record is not what gets returned.
  Json stored = parseJson(mbTenantJSON(t));
  return Json{{"customerId", t.CustomerID},
              {"name", t.Name},
              {"tenantId", t.TenantID},
              {"domain", t.Domain},
              {"read", mbCredsPublic(t.Read)},
              {"write", mbCredsPublic(t.Write)},
              {"policy", std::move(stored["policy"])},
              {"storage", mbStoragePublic(t.Storage)},
              {"copy", mbStoragePublic(t.Copy)},
              {"repoId", t.RepoID},
              {"created", formatRFC3339Nano(t.Created.utc())},
              {"updated", formatRFC3339Nano(t.Updated.utc())}};
}

void mbService::putTenant(ResponseWriter& w, const std::string& customer, const std::string& body) {
  if (!mbValidCustomerID(customer)) {
    mbJSONError(w, 400, "ungültige Kundennummer (erlaubt: A–Z, a–z, 0–9, „.“, „_“, „-“)");
    return;
  }
  std::optional<mbTenantPut> put = mbDecodeTenantPut(body);
  if (!put) {
    mbJSONError(w, 400, "ungültige Daten");
    return;
  }
  const Json& doc = put->doc;
  mbTenant& req = put->record;
  // The Graph client sends the app's secret to this address: only a simulator on this machine
  // may take Microsoft's place.
  if (!req.Sim.empty() && req.Sim != "-") {
    try {
      checkLoopbackEndpoint(req.Sim, "sim");
    } catch (const Error& e) {
      mbJSONError(w, 400, e.what());
      return;
    }
  }
  const Json* reqPolicy = memberValue(doc, "policy");
  // A policy replaces the stored one as a whole, so it counts as given only when it carries one of
  // the two schedules. A policy object with neither of them leaves the stored policy as it is.
  const bool policyGiven =
      reqPolicy && (memberValue(*reqPolicy, "configTimes") || memberValue(*reqPolicy, "fileTimes"));

  // One change of this customer at a time: two first set-ups would otherwise both make a
  // repository, and the record published last would lose the other's changes.
  const std::shared_ptr<std::mutex> lockOf = changeLock(customer);
  std::lock_guard changing(*lockOf);
  // Read under the change lock, so that it already holds the result of the previous change. The
  // published record is const; the edits go to the copy `rec`, and each early return below leaves
  // the published one as it was.
  std::shared_ptr<const mbTenant> cur = tenant(customer);
  const Time now = clock().utc();
  mbTenant rec;
  if (cur) {
    rec = *cur;
  } else {
    rec.CustomerID = customer;
    rec.Created = now;
    rec.Policy = mbDefaultPolicy();
  }

  // An empty name or tenant ID means "unchanged". Domain and Domains, in contrast, are taken as
  // they come, so empty values clear them.
  if (!req.Name.empty()) rec.Name = req.Name;
  if (!req.TenantID.empty()) rec.TenantID = req.TenantID;
  rec.Domain = req.Domain;
  rec.Domains = req.Domains;
  if (req.Sim == "-") {
    rec.Sim.clear();
  } else if (!req.Sim.empty()) {
    rec.Sim = req.Sim;
  }
  mergeCreds(rec.Read, req.Read);
  mergeCreds(rec.Write, req.Write);
  if (policyGiven) {
    req.Policy.ExcludeUsers = mbCleanList(req.Policy.ExcludeUsers);
    req.Policy.ExcludeSites = mbCleanList(req.Policy.ExcludeSites);
    rec.Policy = req.Policy;
  }
  const bool hasRepo = !rec.RepoID.empty();
  if (!req.Storage.Kind.empty()) {
    const mbStorageCfg& s = rec.Storage;
    // Once a repository exists, the four values that say where the data lies are frozen. Region,
    // keys, path style and lock settings are not compared and may still change.
    if (hasRepo && (req.Storage.Kind != s.Kind || req.Storage.Bucket != s.Bucket ||
                    req.Storage.Path != s.Path || req.Storage.Endpoint != s.Endpoint)) {
      mbJSONError(w, 409,
                  "Das Hauptspeicherziel kann nach der Ersteinrichtung nicht gewechselt werden "
                  "(Daten liegen dort). Zugangsdaten/Object-Lock-Frist sind änderbar.");
      return;
    }
    replaceTarget(rec.Storage, req.Storage);
  } else if (!hasRepo && !rec.Storage.Kind.empty()) {
    replaceTarget(rec.Storage, req.Storage);
  }
  // A storage record without kind for a customer with a repository keeps the stored target:
  // taking it would point the customer at the local default, away from its data.
  if (!req.Copy.Kind.empty() || !rec.Copy.Kind.empty()) replaceTarget(rec.Copy, req.Copy);
  rec.Updated = now;

  Json answer = {{"ok", true}};
  std::string recoveryCode;
  // An empty RepoID marks a set-up not yet completed. It also holds after an attempt that made the
  // repository but could not save the record, because such a record is not published.
  if (rec.RepoID.empty()) {
    mbStorageCfg cfg = rec.Storage;
    // Set on the copy only, so the record written below does not carry it.
    cfg.area = "sicherung";
    std::shared_ptr<mbStore> st;
    try {
      // Opened before the customer's key is asked for, so that a wrong target ends here with 400,
      // as an error in the request, while trouble with the key is a 500.
      st = mbOpenStore(dataDir, cfg);
    } catch (const std::exception& e) {
      mbJSONError(w, 400, e.what());
      return;
    }
    std::string kek;
    try {
      kek = tenantKEK(customer, true);
    } catch (const std::exception& e) {
      mbJSONError(w, 500, e.what());
      return;
    }
    // Not the request's context: a caller that hangs up must not leave half a set-up.
    const CancelCtx background;
    const std::string prefix = mbSafeName(customer) + "/";
    try {
      mbRepoInitResult made = mbRepoInit(background, st, prefix, customer, kek);
      rec.RepoID = made.repo->head.ID;
      recoveryCode = std::move(made.recoveryCode);
    } catch (const std::exception& e) {
      // Initialising also fails when an earlier attempt already made the repository. Opening it
      // with the same key then recovers its ID, this time without a recovery code. If that fails
      // too, the answer carries the first error, saved here before the second attempt.
      const std::string why = e.what();
      try {
        rec.RepoID = mbRepoOpen(background, st, prefix, kek, "")->head.ID;
      } catch (const std::exception&) {
        mbJSONError(w, 409,
                    "Repository: " + why +
                        " – mit Wiederherstellungsschlüssel übernehmen (README, "
                        "Notfall)");
        return;
      }
    }
    if (!recoveryCode.empty()) {
      answer["recoveryCode"] = recoveryCode;
      try {
        audit(customer, "repo.init", "",
              "Repository " + rec.RepoID + " angelegt (" + st->Name() + ")");
      } catch (const std::exception&) {
        // Logged by audit; the repository exists and its code must still reach the caller.
      }
    }
  }
  try {
    // Saved first, published second: if writing fails, the map still holds the old record and
    // memory agrees with what is stored.
    writeEnc(customer, "kunde.enc", mbTenantJSON(rec));
  } catch (const std::exception& e) {
    // The code exists nowhere else; the next PUT takes the repository over without it.
    Json failed = {{"error", e.what()}};
    if (!recoveryCode.empty()) failed["recoveryCode"] = recoveryCode;
    mbJSON(w, 500, failed);
    return;
  }
  auto published = std::make_shared<const mbTenant>(rec);
  {
    // Held only for the exchange of the pointer. Readers that fetched the old record before keep a
    // complete, unchanging one through their shared_ptr.
    std::lock_guard lock(mu);
    tenants[customer] = published;
  }
  answer["tenant"] = tenantPublic(*published);
  mbJSON(w, 200, answer);
}

// Counts by walking the directory, which works for local targets only. For others it throws, and
// status() then leaves storedBytes and storedObjects out.
std::pair<int64_t, int64_t> mbService::repoSize(const CancelCtx&, const mbTenant& t) {
  if (!t.Storage.Kind.empty() && t.Storage.Kind != "local") throw Error("nur lokal");
  const std::string root = t.Storage.Path.empty() ? joinPath(dataDir, "repo") : t.Storage.Path;
  namespace stdfs = std::filesystem;
  int64_t bytes = 0, files = 0;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(joinPath(root, mbSafeName(t.CustomerID)),
                                         stdfs::directory_options::skip_permission_denied, ec);
  // A missing directory sets `ec` in the constructor, the loop does not start and the result is
  // {0, 0}. An error while advancing ends the walk with what was counted up to then.
  for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entryEc;
    if (it->is_directory(entryEc)) continue;
    const uintmax_t size = it->file_size(entryEc);
    // Separate error code: a file that vanishes between listing and sizing is left out without
    // ending the walk.
    if (entryEc) continue;
    bytes += int64_t(size);
    ++files;
  }
  return {bytes, files};
}

Json mbService::status(const CancelCtx& ctx, const std::string& customer) {
  std::shared_ptr<const mbTenant> t;
  std::shared_ptr<mbJob> job;
  {
    // Both pointers are fetched under one lock, which is released before the file reads, the
    // directory walk and the hooks, so that these do not hold up other requests.
    std::lock_guard lock(mu);
    if (auto it = tenants.find(customer); it != tenants.end()) t = it->second;
    if (auto it = running.find(customer); it != running.end()) job = it->second;
  }
  Json out = {{"configured", t != nullptr}};
  if (!t) return out;
  out["tenant"] = tenantPublic(*t);
  if (job) out["running"] = job->snapshot();

  // Stays an empty array when the list cannot be read. Enabled workloads with a label then show as
  // never backed up.
  Json runs = Json::array();
  try {
    runs = readEncJson(customer, "laeufe.enc");
  } catch (const std::exception&) {
  }
  std::map<std::string, Json> last;
  std::map<std::string, std::string> lastOK;
  if (runs.is_array()) {
    for (const Json& run : runs) {
      if (!run.is_object()) continue;
      const std::string kind = exactText(run, "kind");
      // Later entries overwrite earlier ones, so the order of the list decides. `last` takes any
      // status, lastOK only runs that saved something: after "ok" and then "failed", `last` shows
      // the failure while lastOK keeps the time of the earlier run.
      last[kind] = run;
      const std::string st = exactText(run, "status");
      if (st == "ok" || st == "warning" || st == "partial")
        lastOK[kind] = exactText(run, "finished");
    }
  }
  Json lastJ = Json::object();
  // Only the answer gets masked runs. `last` itself stays complete, because the checks below and
  // the hooks read from it.
  for (const auto& [kind, run] : last) lastJ[kind] = mbMaskJob(run, reg.maskedKinds);
  out["last"] = std::move(lastJ);
  Json okJ = Json::object();
  for (const auto& [kind, at] : lastOK) okJ[kind] = at;
  out["lastSuccess"] = std::move(okJ);

  const Time now = clock();
  // Age of the last success in hours. The difference is in nanoseconds, so 172,800 s / 3.6e12 ns
  // gives 48. No success, or a time that cannot be parsed, gives kStatusNever, which exceeds both
  // limits without a special case.
  const std::function<double(const std::string&)> hours = [&](const std::string& kind) {
    auto it = lastOK.find(kind);
    if (it == lastOK.end()) return kStatusNever;
    std::optional<Time> at = parseRFC3339(it->second);
    if (!at) return kStatusNever;
    return double(since(*at, now).count()) / 3.6e12;
  };
  // The colour only gets worse here: red is set directly, yellow only while the light is still
  // green. The order of the checks thus affects the order of the reasons, not the colour.
  std::string light = "gruen";
  std::vector<std::string> reasons;
  const auto stale = [&](const char* what, const std::string& kind) {
    const double age = hours(kind);
    if (age <= kStatusStaleHours) return;
    light = "rot";
    reasons.push_back(std::string(what) + (age >= kStatusNever
                                               ? " noch nie erfolgreich gesichert"
                                               : " seit über 48 Stunden nicht gesichert"));
  };
  const auto yellow = [&](std::string reason) {
    if (light == "gruen") light = "gelb";
    reasons.push_back(std::move(reason));
  };
  const mbPolicy& p = t->Policy;
  for (const mbWorkloadKind& w : reg.kinds) {
    if (!w.label.empty() && w.enabled(p)) stale(w.label.c_str(), w.job);
  }
  // Unlike the age check above, this does not ask whether the policy enables the workload: a
  // failed last run of a workload since switched off still turns the light red.
  for (const mbWorkloadKind& w : reg.kinds) {
    if (w.label.empty()) continue;
    const std::string& kind = w.job;
    auto it = last.find(kind);
    if (it == last.end()) continue;
    const std::string st = exactText(it->second, "status");
    if (st == "failed") {
      light = "rot";
      auto err = it->second.find("error");
      reasons.push_back("letzter Lauf " + std::string(kind) +
                        " fehlgeschlagen: " + goPrint(err == it->second.end() ? Json() : *err));
    } else if (st == "warning") {
      yellow("letzter Lauf " + std::string(kind) + ": mit Warnungen");
    } else if (st == "partial") {
      yellow("letzter Lauf " + std::string(kind) +
             ": unvollständig (Volumengrenze/ausstehende Dateien)");
    }
  }
  if (hours("testrestore") > kStatusTestRestoreHours) {
    yellow("keine erfolgreiche Prüf-Rücksicherung in den letzten 35 Tagen");
  }
  if (!p.Enabled) yellow("Zeitplan ausgeschaltet");
  // Hooks come after the built-in checks and before light and reasons are copied into the answer,
  // because they may change both.
  for (const mbStatusHook& hook : reg.statusHooks)
    hook(*this, *t, out, last, hours, light, reasons);
  out["ampel"] = light;
  out["ampelGruende"] = reasons;

  // Reported as 0 when there is no readable list, whereas the storage figures below are simply
  // absent when they cannot be had.
  int64_t drives = 0;
  try {
    Json list = readEncJson(customer, "laufwerke.enc");
    if (list.is_array() || list.is_object()) drives = int64_t(list.size());
  } catch (const std::exception&) {
  }
  out["drives"] = drives;
  try {
    auto [bytes, files] = repoSize(ctx, *t);
    out["storedBytes"] = bytes;
    out["storedObjects"] = files;
  } catch (const std::exception&) {
  }
  try {
    out["storageStats"] = readEncJson(customer, "speicherstatistik.enc");
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace pelkar
