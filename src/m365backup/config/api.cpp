// The configuration operations of the repository API: one snapshot's areas, the comparison of
// two, one stored object, and one object written back into the tenant (or its preview).
// Configuration is no personal data: no view applies. A restore is no job; it runs in the
// request with a write client of its own, whose budget is not a running job's.

#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "base/http/http.h"
#include "base/json_members.h"
#include "base/text.h"
#include "m365backup/config/backup.h"
#include "m365backup/config/diff.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/api.h"
#include "m365backup/service/api_repo.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/process.h"

namespace pelkar {

namespace {

// The short form of a snapshot that the area list and the comparison share, with the time in UTC
// whatever zone the record carries.
Json cfgHead(const mbSnapshot& s) {
  return {{"id", s.ID}, {"time", formatRFC3339Nano(s.At.utc())}};
}

// Loads the area list behind a snapshot. On failure the 500 answer has already been sent, so a
// caller that gets nullopt must return without writing again. A tree that is valid JSON but no
// array counts as having no areas.
std::optional<Json> cfgAreas(ResponseWriter& w, const CancelCtx& ctx, mbRepo& repo,
                             const mbSnapshot& s) {
  try {
    Json tree;
    repo.GetJSON(ctx, s.Tree, tree);
    return tree.is_array() ? tree : Json::array();
  } catch (const std::exception& e) {
    mbJSONError(w, 500, e.what());
    return std::nullopt;
  }
}

// The area and the object record named; nullptr when either is missing.
std::pair<const Json*, const Json*> cfgFind(const Json& areas, const std::string& area,
                                            const std::string& id) {
  // The result points into `areas`, which must outlive it. An area whose key matches but which has
  // no object list is passed over, so the two pointers are either both set or both null.
  for (const Json& a : areas) {
    if (exactText(a, "key") != area) continue;
    const Json* objs = exactMember(a, "objects");
    if (!objs || !objs->is_array()) continue;
    for (const Json& o : *objs) {
      if (exactText(o, "id") == id) return {&a, &o};
    }
  }
  return {nullptr, nullptr};
}

}  // namespace

// The texts may come from the query or the body, as mbParam finds them; dryRun is read from the
// body alone.
mbCfgRestoreReq mbDecodeCfgRestore(const Values& query, const Json& body) {
  mbCfgRestoreReq q;
  q.snapshot = mbParam(query, body, "snapshot");
  q.area = mbParam(query, body, "area");
  q.id = mbParam(query, body, "id");
  q.mode = mbParam(query, body, "mode");
  // The default is the mode that creates a second object and leaves the existing one as it is.
  if (q.mode.empty()) q.mode = "copy";
  // Trimmed so that a reason of nothing but blanks becomes empty and is refused before the write.
  q.reason = std::string(trimSpace(mbParam(query, body, "reason")));
  q.actor = mbParam(query, body, "actor");
  q.dryRun = exactTrue(body, "dryRun");
  return q;
}

// True means that the request has been answered, errors included; false means that nothing was
// written to `w`, so the caller can still answer.
bool mbApiConfig(mbService& svc, ResponseWriter& w, Request& r, const mbTenant& t, mbRepo& repo,
                 const std::string& op, const Json& body) {
  const CancelCtx ctx(r.stopToken());
  const Values& query = r.queryValues();
  auto param = [&](std::string_view key) { return mbParam(query, body, key); };
  const auto& restorable = mbRestorable();

  if (op == "config") {
    const auto snap = mbSnapshotOr404(w, ctx, repo, param("snapshot"));
    if (!snap) return true;
    auto areas = cfgAreas(w, ctx, repo, *snap);
    if (!areas) return true;
    for (Json& a : *areas) {
      if (!a.is_object()) continue;
      // The stored "perm" names the right needed to read the area. In this answer the key is
      // reused as a mark for areas that can be written back, so the stored value has to go first.
      a.erase("perm");
      if (restorable.count(exactText(a, "key"))) a["perm"] = "restorable";
    }
    Json stats = Json::object();
    for (const auto& [k, v] : snap->Stats) stats[k] = v;
    Json head = cfgHead(*snap);
    head["stats"] = std::move(stats);
    mbJSON(w, 200, Json{{"snapshot", std::move(head)}, {"areas", std::move(*areas)}});
    return true;
  }

  if (op == "config/diff") {
    auto from = mbSnapshotOr404(w, ctx, repo, param("from"));
    if (!from) return true;
    auto to = mbSnapshotOr404(w, ctx, repo, param("to"));
    if (!to) return true;
    // Puts the older snapshot first whatever order was asked for: with from = 5 May and to = 2 May
    // the comparison runs from 2 to 5 May, so "added" means added later in time.
    if (to->At.sys() < from->At.sys()) std::swap(from, to);
    mbConfigDiffResult d;
    try {
      d = ConfigDiff(repo, ctx, *from, *to);
    } catch (const std::exception& e) {
      mbJSONError(w, 500, e.what());
      return true;
    }
    Json areas = Json::array();
    for (const mbAreaDiff& a : d.areas) areas.push_back(mbAreaDiffJSON(a));
    Json counts = Json::object();
    for (const auto& [k, v] : d.counts) counts[k] = v;
    mbJSON(w, 200,
           Json{{"from", cfgHead(*from)},
                {"to", cfgHead(*to)},
                {"areas", std::move(areas)},
                {"counts", std::move(counts)}});
    return true;
  }

  if (op == "config/object") {
    const auto snap = mbSnapshotOr404(w, ctx, repo, param("snapshot"));
    if (!snap) return true;
    const auto areas = cfgAreas(w, ctx, repo, *snap);
    if (!areas) return true;
    const std::string key = param("area"), id = param("id");
    // Both pointers lead into `areas`, which therefore stays alive until the answer is built.
    const auto [area, obj] = cfgFind(*areas, key, id);
    if (!obj) {
      mbJSONError(w, 404, "Objekt nicht im Stand");
      return true;
    }
    Json decoded;
    // Two failures are kept apart: a blob that cannot be fetched ends in a 500, while one that is
    // fetched but is not JSON is still answered, with "object" as null.
    try {
      const std::string raw = repo.GetBlob(ctx, exactText(*obj, "blob"));
      try {
        decoded = parseJson(raw);
      } catch (const std::exception&) {
        decoded = nullptr;
      }
    } catch (const std::exception& e) {
      mbJSONError(w, 500, e.what());
      return true;
    }
    mbJSON(w, 200,
           Json{{"area", key},
                {"areaTitle", exactText(*area, "title")},
                {"id", id},
                {"name", exactText(*obj, "name")},
                {"hash", exactText(*obj, "hash")},
                {"object", std::move(decoded)},
                {"restorable", restorable.count(key) > 0}});
    return true;
  }

  if (op == "config/restore") {
    const mbCfgRestoreReq q = mbDecodeCfgRestore(query, body);
    const auto snap = mbSnapshotOr404(w, ctx, repo, q.snapshot);
    if (!snap) return true;
    const auto areas = cfgAreas(w, ctx, repo, *snap);
    if (!areas) return true;
    // A missing object, an unreadable blob and a blob that holds no JSON object all leave `stored`
    // without an object, so they end in the same 404.
    Json stored;
    if (const auto [area, obj] = cfgFind(*areas, q.area, q.id); obj) {
      try {
        stored = parseJson(repo.GetBlob(ctx, exactText(*obj, "blob")));
      } catch (const std::exception&) {
      }
    }
    if (!stored.is_object()) {
      mbJSONError(w, 404, "Objekt nicht im Stand");
      return true;
    }
    // Built before the permission checks, because the preview shows this very payload and request
    // line.
    mbRestorePayloadResult prep;
    try {
      prep = mbRestorePayload(q.area, stored, q.mode, svc.clock());
    } catch (const std::exception& e) {
      mbJSONError(w, 400, e.what());
      return true;
    }
    // at() finds its entry here, since mbRestorePayload has already thrown for an area that is not
    // in the table.
    const mbRestoreSpec& spec = restorable.at(q.area);
    const bool enabled = t.Policy.RestoreEnabled && t.Write.ok();
    // A GET ends here even without dryRun, so it never writes to the tenant. The preview is given
    // even where restoring is switched off; "restoreEnabled" tells the caller so.
    if (q.dryRun || r.method() == "GET") {
      mbJSON(w, 200,
             Json{{"preview", std::move(prep.payload)},
                  {"target", prep.line},
                  {"perm", spec.Perm},
                  {"restoreEnabled", enabled}});
      return true;
    }
    if (!enabled) {
      mbJSONError(w, 403,
                  "Schreibweg nicht freigegeben bzw. keine Rücksicherungs-App hinterlegt "
                  "(Standard: aus)");
      return true;
    }
    // Asked for only after the preview branch, so a preview needs no reason.
    if (q.reason.empty()) {
      mbJSONError(w, 400, "Grund fehlt");
      return true;
    }
    std::shared_ptr<mbGraph> g;
    try {
      g = svc.newGraph(t, t.Write);
    } catch (const std::exception& e) {
      mbJSONError(w, 400, e.what());
      return true;
    }
    // Splits at the first blank: "PATCH v1.0/groups/42" gives the method "PATCH" and the path
    // "v1.0/groups/42", which is then appended to GraphBase and a slash.
    const size_t blank = prep.line.find(' ');
    const std::string method = prep.line.substr(0, blank);
    const std::string path = blank == std::string::npos ? "" : prep.line.substr(blank + 1);
    const std::string payload = toJson(prep.payload);
    mbResponse res;
    // A failed write is kept here instead of being answered at once, so that the audit entry below
    // is written for failures too, with failure.empty() as the outcome.
    std::string failure;
    try {
      res = g->Do(ctx, method, g->GraphBase + "/" + path, nullptr, 2, &payload);
    } catch (const std::exception& e) {
      failure = mbFriendlyErr(e, spec.Perm);
    }
    try {
      svc.audit(t.CustomerID, "config.restore", q.actor,
                fmt::format("{} {} ({}) aus Stand {} → {}: {}; Grund: {}", q.area, q.id, q.mode,
                            q.snapshot, prep.line, failure.empty(), q.reason));
    } catch (const std::exception&) {
      // audit has logged it; the tenant was written (or not) all the same, and a caller told
      // otherwise would write it a second time.
    }
    if (!failure.empty()) {
      mbJSONError(w, 502, failure);
      return true;
    }
    // By now the write has succeeded. A reply without a body, as Graph often gives to a PATCH, or
    // one that is not a JSON object only leaves "id" and "displayName" null in the answer.
    Json answer = Json::object();
    try {
      Json v = parseJson(res.body);
      if (v.is_object()) answer = std::move(v);
    } catch (const std::exception&) {
    }
    const Json* id = exactMember(answer, "id");
    const Json* name = exactMember(answer, "displayName");
    mbJSON(
        w, 200,
        Json{{"ok", true},
             {"target", prep.line},
             {"result",
              {{"id", id ? *id : Json(nullptr)}, {"displayName", name ? *name : Json(nullptr)}}}});
    return true;
  }
  return false;
}

}  // namespace pelkar
