/*
 * Reads the tenant's configuration area by area, completes each item with its sub-resources, and
 * stores its normalised text as a blob. Blobs are stored before the tree that names them, and the
 * tree before the snapshot, so a run that breaks off leaves no snapshot with missing parts. A read
 * error in an area or sub-resource is recorded and the run goes on, while storing errors and
 * cancellation end it. Later comparisons go by the hash of the normalised text, so a change to the
 * normalising makes unchanged objects look changed.
 */
#include "m365backup/config/backup.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/http/url.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/export.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/process.h"
#include "m365backup/service/registry.h"
#include "m365backup/service/state.h"
#include "m365backup/service/stats.h"

namespace pelkar {

namespace {

constexpr std::string_view kPhase = "Konfiguration";

bool dropped(const std::string& key) {
  static const std::set<std::string, std::less<>> kVolatile(mbVolatile().begin(),
                                                            mbVolatile().end());
  if (kVolatile.count(key)) return true;
  if (key == "@odata.etag" || key == "@odata.nextLink" || key == "key" || key == "secretText") {
    return true;
  }
  for (std::string_view end :
       {"@odata.navigationLink", "@odata.associationLink", "@odata.context"}) {
    if (std::string_view(key).ends_with(end)) return true;
  }
  return false;
}

// The first of `keys` that holds a non-empty text.
std::string firstText(const Json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return "";
  for (std::string_view k : keys) {
    auto it = obj.find(k);
    if (it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return "";
}

// `path` must begin with a slash, as it is joined directly to the version.
std::string graphURL(const mbGraph& g, bool beta, std::string_view path) {
  return g.GraphBase + (beta ? "/beta" : "/v1.0") + std::string(path);
}

// The id is escaped because it may hold characters with a meaning in a URL, such as a slash. Only
// the first "{id}" is replaced; a path without one comes back unchanged.
std::string withID(std::string_view url, const std::string& id) {
  std::string out(url);
  const size_t at = out.find("{id}");
  if (at != std::string::npos) out.replace(at, 4, pathEscape(id));
  return out;
}

// Each entry as id (null when missing), display name, user principal name (when not null)
// and type, sorted by the id's text.
Json reducedIDs(std::vector<Json>& list) {
  std::vector<Json> out;
  out.reserve(list.size());
  for (const Json& e : list) {
    Json r = Json::object();
    auto id = e.is_object() ? e.find("id") : e.end();
    r["id"] = e.is_object() && id != e.end() ? *id : Json(nullptr);
    if (e.is_object()) {
      if (auto n = e.find("displayName"); n != e.end()) r["displayName"] = *n;
      if (auto u = e.find("userPrincipalName"); u != e.end() && !u->is_null()) {
        r["userPrincipalName"] = *u;
      }
      if (auto t = e.find("@odata.type"); t != e.end()) r["@odata.type"] = *t;
    }
    out.push_back(std::move(r));
  }
  // Sorting keeps the hash of the parent object independent of the order in which the service
  // lists the entries. Entries whose ids compare equal keep their order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Json& a, const Json& b) { return js(a, "id") < js(b, "id"); });
  return Json(std::move(out));
}

// Reads an area in one of three ways: by cmdlet when EXO is set, as a paged list, or as a single
// object. Errors pass to runConfig, which records them for the area.
std::vector<Json> readArea(mbGraph& g, const CancelCtx& ctx, const mbArea& a) {
  std::vector<Json> items;
  if (!a.EXO.empty()) {
    Json params = Json::object();
    for (const auto& [k, v] : a.EXOPar) params[k] = v;
    return g.EXO(ctx, a.EXO, params);
  }
  const std::string url = graphURL(g, a.Beta, a.URL);
  if (!a.Single) return g.ListAll(ctx, url, 2, nullptr);
  Json v;
  g.GetJSON(ctx, url, 1, nullptr, v);
  if (v.is_null()) return items;
  // A single read may still answer with a "value" list; its entries then become the items, and
  // those that are not objects are left out.
  if (const Json* list = memberArray(v, "value"); list && v.is_object()) {
    for (const Json& e : *list) {
      if (e.is_object()) items.push_back(e);
    }
    return items;
  }
  if (!v.is_object()) return items;
  // The area's key serves as the id, so the object has the same id in each run and the comparison
  // can pair it.
  if (!v.contains("id")) v["id"] = a.Key;
  items.push_back(std::move(v));
  return items;
}

// Adds what the list call does not return. A failure is noted inside the item instead of losing
// it, and the leading underscore keeps that note out of a restore, which drops such keys.
void readSubs(mbGraph& g, const CancelCtx& ctx, const mbArea& a, const std::string& id,
              Json& item) {
  for (const mbSub& s : a.Subs) {
    const std::string url = graphURL(g, s.Beta, withID(s.URL, id));
    if (s.Merge) {
      try {
        Json full;
        g.GetJSON(ctx, url, 1, nullptr, full);
        // This replaces the whole item, including fields that earlier entries of Subs have set, so
        // a Merge entry has to come before the others.
        if (full.is_object()) item = std::move(full);
      } catch (const std::exception& e) {
        // A cancelled call lands here too; the check ends the run then, so that a cancellation is
        // not stored as a read error.
        ctx.check();
        item["_fehler"] = mbFriendlyErr(e, a.Perm);
      }
      continue;
    }
    try {
      std::vector<Json> list = g.ListAll(ctx, url, 2, nullptr);
      item[s.Field] = s.IDs ? reducedIDs(list) : Json(std::move(list));
    } catch (const std::exception& e) {
      ctx.check();
      // The field name is part of the key, so several failed sub-resources stay apart: a Field of
      // "assignments" gives "_fehler_assignments".
      item["_fehler_" + s.Field] = mbFriendlyErr(e, a.Perm);
    }
  }
}

// An area without objects is written with "objects" as null, not as an empty list, so readers of
// the tree must accept both null and an array.
void writeArea(Json& out, const mbArea& a, Json objects, const std::string& err) {
  Json rec = {{"key", a.Key}, {"group", a.Group}, {"title", a.Title}};
  rec["objects"] = objects.empty() ? Json(nullptr) : std::move(objects);
  if (!err.empty()) rec["error"] = err;
  if (!a.Perm.empty()) rec["perm"] = a.Perm;
  out.push_back(std::move(rec));
}

}  // namespace

Json mbNormalize(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (dropped(it.key())) continue;
      out[it.key()] = mbNormalize(it.value());
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    // List order is kept, so the same entries in another order give another hash; only lists
    // reduced by reducedIDs are sorted beforehand.
    for (const Json& e : v) out.push_back(mbNormalize(e));
    return out;
  }
  return v;
}

// The fallback depends on the position: the item at index 3 without any of these texts becomes
// "#3", and it gets another id once the order changes.
std::string mbObjID(const Json& obj, size_t index) {
  std::string id = firstText(obj, {"id", "Guid", "Identity", "Name"});
  return id.empty() ? "#" + std::to_string(index) : id;
}

// Needs job.g and job.repo; without job.svc the time comes from the system clock.
void runConfig(mbJob& job, const CancelCtx& ctx) {
  if (!job.g) throw Error("kein Microsoft-Graph-Client für diesen Auftrag");
  mbGraph& g = *job.g;
  const std::vector<mbArea> areas = mbConfigAreas();
  job.setPhase(std::string(kPhase), int64_t(areas.size()));
  Json tree = Json::array();
  int64_t objects = 0;
  int64_t areaErrors = 0;
  for (size_t i = 0; i < areas.size(); ++i) {
    ctx.check();
    const mbArea& a = areas[i];
    job.progress(int64_t(i), a.Title);
    std::vector<Json> items;
    std::string err;
    try {
      items = readArea(g, ctx, a);
    } catch (const std::exception& e) {
      ctx.check();
      err = mbFriendlyErr(e, a.Perm);
    }
    // The failed area stays in the tree with its error, so that a comparison can skip it instead
    // of reporting its objects as removed.
    if (!err.empty()) {
      job.warn(a.Title + ": " + err);
      ++areaErrors;
      writeArea(tree, a, Json::array(), err);
      continue;
    }
    struct Obj {
      std::string id, name, hash, blob;
    };
    std::vector<Obj> objs;
    for (size_t k = 0; k < items.size(); ++k) {
      Json& item = items[k];
      // Taken before readSubs, which needs it for the URLs and may replace the item through Merge.
      const std::string id = mbObjID(item, k);
      readSubs(g, ctx, a, id, item);
      const std::string text = toJson(mbNormalize(item));
      Obj o;
      o.id = id;
      // Hash and blob come from the same normalised text, so equal hashes mean equal stored
      // content.
      o.hash = sha256Hex(text);
      o.blob = job.repo->PutBlobHint(ctx, text, false);
      o.name = firstText(item, {"displayName", "name", "Name", "DisplayName", "userPrincipalName",
                                "Identity", "id"});
      objs.push_back(std::move(o));
      ++job.Items;
      ++objects;
    }
    // Sorted by id so that the list does not depend on the order in which the service returned the
    // objects.
    std::sort(objs.begin(), objs.end(), [](const Obj& x, const Obj& y) { return x.id < y.id; });
    Json list = Json::array();
    for (const Obj& o : objs) {
      list.push_back({{"id", o.id}, {"name", o.name}, {"hash", o.hash}, {"blob", o.blob}});
    }
    writeArea(tree, a, std::move(list), "");
  }
  job.progress(int64_t(areas.size()), "");
  mbSnapshot snap;
  snap.Tree = job.repo->PutJSON(ctx, tree);
  snap.At = (job.svc ? job.svc->clock() : Time::now()).utc();
  snap.Kind = "config";
  snap.Unit = "tenant";
  snap.UnitName = "Mandantenkonfiguration";
  snap.UnitType = "config";
  snap.RunID = job.ID;
  snap.Stats = {{"objects", objects}, {"areas", int64_t(areas.size())}, {"areaErrors", areaErrors}};
  job.repo->SaveSnapshot(ctx, snap);
  // Locked only after the repository calls, so storing never holds job.mu. The snapshot's ID is
  // read after SaveSnapshot, as nothing in this function assigns it.
  std::lock_guard lock(job.mu);
  job.Result["configSnapshot"] = snap.ID;
  job.Result["configObjects"] = objects;
  job.Result["configAreaErrors"] = areaErrors;
}

void mbRegisterConfig(mbRegistry& r) {
  r.add({.job = "config",
         .snapshot = "config",
         .backup = runConfig,
         .live =
             [](const CancelCtx& ctx, mbRepo& repo, const mbSnapshot& s, mbBlobSet& live) {
               // An error passes to the caller here, unlike in the figures below: a partial set
               // would leave out blobs that the snapshot still refers to.
               for (std::string& b : mbConfigBlobs(repo, ctx, s)) live.insert(std::move(b));
             },
         // Every object as stored; an unreadable tree or object only lowers the figures.
         .figures =
             [](const CancelCtx& ctx, mbRepo& repo, const mbSnapshot& s) {
               mbUnitFigures f;
               std::vector<std::string> blobs;
               try {
                 blobs = mbConfigBlobs(repo, ctx, s);
               } catch (const std::exception&) {
                 return f;
               }
               for (const std::string& b : blobs) {
                 // Counted before the read, so an unreadable object still counts as an item and
                 // only its bytes are missing from the sum.
                 ++f.items;
                 try {
                   f.original += int64_t(repo.GetBlob(ctx, b).size());
                 } catch (const std::exception&) {
                 }
               }
               return f;
             },
         .exportTo = mbExportConfig,
         // A restore of configuration runs within its request (api.cpp).
         .browse = mbApiConfig,
         .label = "Konfiguration",
         .enabled = [](const mbPolicy& p) { return p.Config; },
         .times = [](const mbPolicy& p) { return p.ConfigTimes; },
         .all = mbAllPart::first});
}

}  // namespace pelkar
