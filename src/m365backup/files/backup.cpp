#include "m365backup/files/backup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/http/url.h"
#include "base/json_members.h"
#include "base/msgraph.h"
#include "base/quickxor.h"
#include "base/text.h"
#include "m365backup/repository/chunker.h"
#include "m365backup/repository/compress.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/api_repo.h"
#include "m365backup/service/export.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/process.h"
#include "m365backup/service/registry.h"
#include "m365backup/service/state.h"
#include "m365backup/service/stats.h"

namespace pelkar {

namespace {

constexpr std::string_view kFbDeltaSelect =
    "id,name,size,file,folder,package,root,deleted,parentReference,lastModifiedDateTime,"
    "createdDateTime,cTag,eTag,shared,lastModifiedBy,fileSystemInfo";
constexpr std::string_view kFbPrefer =
    "deltashowremovedasdeleted, deltatraversepermissiongaps, deltashowsharingchanges, "
    "hierarchicalsharing";
constexpr std::string_view kFbReadHint = "Sites.Read.All oder Files.Read.All";
// Expiry answers restart the enumeration; a drive that keeps answering so would never end.
constexpr int kFbMaxRestarts = 3;

bool fbLimit(const mbJob& job) {
  return job.maxBytes > 0 && job.Bytes.load() >= job.maxBytes;
}

bool fbHas(const Json& obj, std::string_view key) {
  return obj.is_object() && obj.find(key) != obj.end();
}

int64_t fbWhole(const Json& obj, std::string_view key) {
  int64_t v = 0;
  if (const Json* m = obj.is_object() ? memberValue(obj, key) : nullptr) jsonWhole(*m, v);
  return v;
}

// An exclusion list matches when one of its trimmed, lower-cased entries occurs in the text.
bool fbExcluded(const std::vector<std::string>& list, std::string_view lowered) {
  for (const std::string& e : list) {
    const std::string needle = toLower(trimSpace(e));
    if (!needle.empty() && lowered.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

std::string fbCut(std::string_view s, size_t runes) {
  const std::string_view head = cutRunes(s, runes);
  return head.size() < s.size() ? std::string(head) + "…" : std::string(s);
}

std::string fbDrivePath(const std::string& driveID) {
  return "/drives/" + pathEscape(driveID);
}

void fbLibraries(mbJob& job, const CancelCtx& ctx, const Json& site, const std::string& type,
                 const std::string& siteURL, std::vector<mbDrive>& out) {
  std::string name = goPrint(site.value("displayName", Json()));
  if (name.empty() || name == "<nil>") name = exactText(site, "name");
  try {
    job.g->List(
        ctx,
        "/sites/" + pathEscape(exactText(site, "id")) + "/drives?$select=id,name,driveType,webUrl",
        2, nullptr, [&](Json& lib) {
          mbDrive d;
          d.ID = exactText(lib, "id");
          d.Name = name + " – " + exactText(lib, "name");
          d.Type = type;
          d.WebURL = exactText(lib, "webUrl");
          d.Site = siteURL;
          out.push_back(std::move(d));
        });
  } catch (const std::exception& e) {
    ctx.check();
    job.warn("Bibliotheken " + siteURL + ": " + mbFriendlyErr(e, "Sites.Read.All"));
  }
}

}  // namespace

// ---- the item rules

void mbApplyDelta(mbDriveState& st, const Json& page, bool perms, mbDeltaResult& out) {
  const Json* value = memberArray(page, "value");
  if (!value) return;
  static const std::string kEmptySHA = sha256Hex("");
  static const std::string kEmptyQXH = mbQuickXor().Sum();
  for (const Json& e : *value) {
    const std::string id = exactText(e, "id");
    if (id.empty()) continue;
    if (st.Resync) st.Seen.insert(id);
    auto old = st.Items.find(id);
    if (fbHas(e, "deleted")) {
      if (old != st.Items.end()) {
        st.Items.erase(old);
        ++out.deleted;
      }
      continue;
    }
    mbItem it;
    it.ID = id;
    if (const Json* p = exactObject(e, "parentReference")) it.Parent = exactText(*p, "id");
    it.Name = exactText(e, "name");
    it.Root = fbHas(e, "root");
    it.Folder = fbHas(e, "folder") || fbHas(e, "package") || it.Root;
    it.Size = fbWhole(e, "size");
    it.Mod = exactText(e, "lastModifiedDateTime");
    it.Created = exactText(e, "createdDateTime");
    if (const Json* fs = exactObject(e, "fileSystemInfo");
        fs && !exactText(*fs, "lastModifiedDateTime").empty()) {
      it.Mod = exactText(*fs, "lastModifiedDateTime");
      it.Created = exactText(*fs, "createdDateTime");
    }
    if (const Json* lm = exactObject(e, "lastModifiedBy")) {
      if (const Json* u = exactObject(*lm, "user")) it.ModBy = exactText(*u, "displayName");
    }
    it.CTag = exactText(e, "cTag");
    it.Shared = fbHas(e, "shared");
    if (const Json* f = exactObject(e, "file")) {
      if (const Json* h = exactObject(*f, "hashes")) it.QXH = exactText(*h, "quickXorHash");
    }
    const bool sharingChanged = exactTrue(e, "@microsoft.graph.sharedChanged");
    const bool hadOld = old != st.Items.end();
    if (hadOld) {
      const mbItem& o = old->second;
      it.Perms = o.Perms;
      it.Links = o.Links;
      if (!sharingChanged && !fbHas(e, "shared") && o.Shared && !st.Resync) it.Shared = true;
    }
    if (!it.Folder) {
      const mbItem* o = hadOld ? &old->second : nullptr;
      if (o && o->CTag == it.CTag && !o->Chunks.empty() && !o->Pending && o->Err.empty()) {
        it.Chunks = o->Chunks;
        it.SHA = o->SHA;
        it.OurQXH = o->OurQXH;
      } else if (it.Size == 0) {
        it.SHA = kEmptySHA;
        it.OurQXH = kEmptyQXH;
        if (!o) ++out.added;
      } else {
        it.Pending = true;
        out.fetch.push_back(id);
        if (o) {
          ++out.changed;
        } else {
          ++out.added;
        }
      }
    }
    const bool noOldPerms = !hadOld || old->second.Perms.empty();
    if (perms &&
        (it.Root || (it.Shared && (!hadOld || sharingChanged || noOldPerms || st.Resync)))) {
      out.perms.push_back(id);
    }
    st.Items[id] = std::move(it);
  }
}

// ---- discovery

std::vector<mbDrive> discoverDrives(mbJob& job, const CancelCtx& ctx) {
  const mbPolicy& pol = job.t->Policy;
  mbGraph& g = *job.g;
  std::vector<mbDrive> out;
  if (pol.OneDrive) {
    std::vector<Json> users;
    try {
      g.List(ctx,
             "/users?$top=999&$select=id,userPrincipalName,displayName,accountEnabled,userType", 2,
             nullptr, [&users](Json& u) { users.push_back(std::move(u)); });
    } catch (const std::exception& e) {
      ctx.check();
      job.warn("Benutzerliste: " + mbFriendlyErr(e, "User.Read.All"));
    }
    int64_t without = 0;
    for (const Json& u : users) {
      ctx.check();
      const std::string upn = exactText(u, "userPrincipalName");
      if (fbExcluded(pol.ExcludeUsers, toLower(upn)) || upn.find("#EXT#") != std::string::npos) {
        continue;
      }
      Json d;
      try {
        g.GetJSON(
            ctx,
            "/users/" + pathEscape(exactText(u, "id")) + "/drive?$select=id,name,webUrl,driveType",
            1, nullptr, d);
      } catch (const std::exception& e) {
        ctx.check();
        const int st = mbHTTPStatus(e);
        if (st == 404 || st == 400) {
          ++without;
        } else {
          job.warn("OneDrive " + upn + ": " + mbFriendlyErr(e, kFbReadHint));
        }
        continue;
      }
      mbDrive drive;
      drive.ID = exactText(d, "id");
      if (drive.ID.empty()) continue;
      drive.Name = "OneDrive " + goPrint(u.is_object() ? u.value("displayName", Json()) : Json());
      drive.Type = "onedrive";
      drive.Owner = upn;
      drive.WebURL = exactText(d, "webUrl");
      out.push_back(std::move(drive));
    }
    std::lock_guard lock(job.mu);
    job.Result["usersWithoutOneDrive"] = without;
  }

  if (pol.SharePoint || pol.Teams) {
    std::set<std::string> teamSites;
    std::vector<std::string> teamURLs;
    std::vector<std::string> teams;
    try {
      g.List(ctx, "/groups?$top=999&$select=id,displayName,resourceProvisioningOptions", 2, nullptr,
             [&teams](Json& grp) {
               if (const Json* opts = memberArray(grp, "resourceProvisioningOptions")) {
                 for (const Json& o : *opts) {
                   if (o == "Team") {
                     teams.push_back(exactText(grp, "id"));
                     break;
                   }
                 }
               }
             });
    } catch (const std::exception&) {
      ctx.check();
    }
    for (const std::string& gid : teams) {
      Json site;
      try {
        // The group id goes in as it is: Graph's team root site address takes it unescaped.
        g.GetJSON(ctx, "/groups/" + gid + "/sites/root?$select=id,webUrl", 1, nullptr, site);
      } catch (const std::exception&) {
        ctx.check();
        continue;
      }
      teamSites.insert(exactText(site, "id"));
      teamURLs.push_back(toLower(exactText(site, "webUrl")));
    }

    std::vector<Json> sites;
    auto collect = [&sites](Json& s) { sites.push_back(std::move(s)); };
    try {
      g.List(ctx, "/sites/getAllSites?$top=999&$select=id,displayName,webUrl,name,isPersonalSite",
             2, nullptr, collect);
    } catch (const std::exception&) {
      ctx.check();
      sites.clear();
      try {
        g.List(ctx, "/sites?search=*&$top=999&$select=id,displayName,webUrl,name", 2, nullptr,
               collect);
      } catch (const std::exception& e) {
        ctx.check();
        sites.clear();
        job.warn("SharePoint-Websites: " + mbFriendlyErr(e, "Sites.Read.All"));
      }
    }
    for (const Json& s : sites) {
      ctx.check();
      const std::string url = exactText(s, "webUrl");
      const std::string low = toLower(url);
      if (exactTrue(s, "isPersonalSite") || low.find("-my.sharepoint.com") != std::string::npos) {
        continue;
      }
      if (fbExcluded(pol.ExcludeSites, low)) continue;
      bool team = teamSites.count(exactText(s, "id")) > 0;
      for (const std::string& t : teamURLs) {
        if (!t.empty() && low.starts_with(t + "-")) team = true;
      }
      const std::string type = team ? "teams" : "sharepoint";
      if ((team && !pol.Teams) || (!team && !pol.SharePoint)) continue;
      fbLibraries(job, ctx, s, type, url, out);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const mbDrive& a, const mbDrive& b) {
    return a.Type != b.Type ? a.Type < b.Type : a.Name < b.Name;
  });
  return out;
}

// ---- downloads

int64_t downloadItem(mbJob& job, const CancelCtx& ctx, const std::string& driveID, mbItem& it) {
  Sha256Stream sha;
  mbQuickXor qx;
  mbChunkPush chunker(kMbContentChunks);
  std::vector<std::string> chunks;
  bool hint = false;
  int64_t stored = 0;
  int64_t fed = 0;
  auto store = [&](std::string_view chunk) {
    if (chunks.empty()) hint = mbIncompressible(chunk);
    // Compressed by the repository's workers: the download goes on meanwhile.
    chunks.push_back(job.repo->PutChunk(ctx, chunk, hint));
    stored += int64_t(chunk.size());
    job.Bytes += int64_t(chunk.size());
  };
  Headers h;
  h.set("Accept", "*/*");
  const mbResponse r =
      job.g->Do(ctx, "GET", fbDrivePath(driveID) + "/items/" + pathEscape(it.ID) + "/content", &h,
                1, nullptr, [&](std::string_view piece) {
                  fed += int64_t(piece.size());
                  sha.update(piece);
                  qx.Write(piece);
                  chunker.push(piece, store);
                });
  // The client repeats a request whose transfer broke off, and the body then starts again
  // from its first byte: hashes and chunks of such a run would be wrong, so it counts as failed.
  const std::string length(trimSpace(r.headers.get("Content-Length")));
  if (!length.empty() && length != std::to_string(fed)) {
    throw Error(fmt::format("Download unvollständig ({} von {} Bytes)", fed, length));
  }
  chunker.finish(store);
  job.g->BytesIn += fed;
  it.Chunks = std::move(chunks);
  it.SHA = sha.finishHex();
  it.OurQXH = qx.Sum();
  it.Pending = false;
  it.Err.clear();
  if (!it.QXH.empty() && it.QXH != it.OurQXH) ++job.hashMis;
  ++job.Items;
  return stored;
}

mbFetchCount downloadMany(mbJob& job, const CancelCtx& ctx, const std::string& driveID,
                          const std::vector<mbItem*>& items) {
  int64_t par = job.t->Policy.MaxParallel;
  if (par <= 0) par = 4;
  par = std::min<int64_t>(par, int64_t(items.size()));
  std::mutex mu;
  mbFetchCount out;
  std::atomic<size_t> next{0};
  // The target refused a write: no further download can be kept, so the drive ends with it.
  std::exception_ptr refused;
  std::atomic<bool> stop{false};
  auto worker = [&] {
    for (;;) {
      if (stop || fbLimit(job) || ctx.done()) return;
      const size_t i = next++;
      if (i >= items.size()) return;
      mbItem& it = *items[i];
      std::string err;
      int status = 0;
      int64_t bytes = 0;
      for (int attempt = 0; attempt < 3; ++attempt) {
        try {
          bytes = downloadItem(job, ctx, driveID, it);
          err.clear();
          break;
        } catch (const mbRepoWriteError&) {
          std::lock_guard lock(mu);
          if (!refused) refused = std::current_exception();
          stop = true;
          return;
        } catch (const std::exception& e) {
          err = e.what();
          status = mbHTTPStatus(e);
          if (ctx.done() || status != 0 || attempt == 2) break;
          if (!ctx.sleepFor(std::chrono::seconds(attempt == 0 ? 5 : 10))) break;
        }
      }
      std::lock_guard lock(mu);
      if (err.empty()) {
        ++out.files;
        out.bytes += bytes;
        continue;
      }
      if (status == 404) {
        it.Err.clear();
        it.Pending = false;
        continue;
      }
      it.Err = fbCut(mbScrub(err), 300);
      ++out.failed;
      job.warn(fmt::format("{}: {}", it.Name, it.Err));
    }
  };
  {
    std::vector<std::jthread> workers;
    for (int64_t k = 0; k < par; ++k) workers.emplace_back(worker);
  }
  if (refused) std::rethrow_exception(refused);
  return out;
}

// ---- permissions

void mbPermQueue::queuePerms(mbJob& job, const std::string& itemID) {
  std::lock_guard lock(job.mu);
  q_.push_back(itemID);
}

void mbPermQueue::flushPerms(mbJob& job, const CancelCtx& ctx, const std::string& driveID,
                             std::map<std::string, mbItem>& items) {
  std::vector<std::string> q;
  {
    std::lock_guard lock(job.mu);
    q.swap(q_);
  }
  if (q.empty()) return;
  const std::vector<std::string> domains = job.t->domains();
  for (const std::string& id : q) {
    ctx.check();
    auto found = items.find(id);
    if (found == items.end()) continue;
    std::vector<Json> perms;
    try {
      perms = job.g->ListAll(
          ctx, fbDrivePath(driveID) + "/items/" + pathEscape(id) + "/permissions", 5, nullptr);
    } catch (const std::exception& e) {
      ctx.check();
      if (mbHTTPStatus(e) != 404) {
        job.warnOnce("perm", "Berechtigungen: " + mbFriendlyErr(e, "Sites.Read.All"));
      }
      continue;
    }
    std::set<std::string> flags;
    std::string list;
    JsonWriter w(list);
    w.beginArray();
    for (const Json& p : perms) mbWritePermEntry(w, mbPermFromGraph(p, domains, flags));
    w.endArray();
    found->second.Perms = job.repo->PutBlobHint(ctx, list, false);
    found->second.Links = join(std::vector<std::string>(flags.begin(), flags.end()), ",");
  }
}

// ---- one drive

void backupDrive(mbJob& job, const CancelCtx& ctx, const mbDrive& drive, int64_t index) {
  mbService& svc = *job.svc;
  const std::string& customer = job.Customer;
  mbDriveState st;
  if (std::optional<Json> saved = svc.loadDriveState(customer, drive.ID)) {
    st = mbReadDriveState(*saved);
  }
  st.Drive = drive;
  const bool perms = job.t->Policy.Permissions;
  int64_t added = 0, changed = 0, deleted = 0, errors = 0, downloaded = 0;

  auto save = [&] {
    job.repo->Flush(ctx);
    svc.saveDriveState(customer, parseJson(mbDriveStateJSON(st)));
  };

  // Heal before dedup: a file whose chunks the stored index (read at the job's start) no
  // longer names lost them in the storage; taking its chunk ids over would make a snapshot
  // that cannot be restored, so it is fetched again with the files still to be fetched.
  int64_t healed = 0;
  for (auto& [id, it] : st.Items) {
    if (it.Folder || it.Pending || !it.Err.empty() || it.Chunks.empty()) continue;
    const bool lost = std::any_of(it.Chunks.begin(), it.Chunks.end(),
                                  [&job](const std::string& c) { return !job.repo->Has(c); });
    if (!lost) continue;
    it.Pending = true;
    it.Chunks.clear();
    ++healed;
  }
  if (healed > 0) {
    job.warn(fmt::format("{}: {} Dateien neu gespeichert, deren Daten im Speicher fehlten",
                         drive.Name, healed));
  }

  std::vector<mbItem*> retry;
  for (auto& [id, it] : st.Items) {
    if (!it.Folder && it.Size >= 0 && (it.Pending || !it.Err.empty())) retry.push_back(&it);
  }
  if (!retry.empty() && !fbLimit(job)) {
    const mbFetchCount c = downloadMany(job, ctx, drive.ID, retry);
    added += c.files;
    errors += c.failed;
    downloaded += c.bytes;
  }

  const std::string first =
      fbDrivePath(drive.ID) + "/root/delta?$select=" + std::string(kFbDeltaSelect);
  std::string addr = !st.NextLink.empty() ? st.NextLink : st.DeltaLink;
  const bool startedWithoutLink = addr.empty();
  if (addr.empty()) {
    addr = first;
    if (!st.Items.empty()) {
      st.Resync = true;
      st.Seen.clear();
    }
  }
  bool prefer = true;
  bool anyPage = false;
  bool unfinished = false;
  int restarts = 0;
  mbPermQueue permQ;
  while (!addr.empty()) {
    ctx.check();
    Headers h;
    if (prefer) h.set("Prefer", std::string(kFbPrefer));
    Json page;
    try {
      job.g->GetJSON(ctx, addr, addr.find("token=") != std::string::npos ? 1 : 2, &h, page);
    } catch (const std::exception& e) {
      ctx.check();
      const int status = mbHTTPStatus(e);
      if (status == 410 || std::string_view(e.what()).find("resyncRequired") != std::string::npos) {
        if (restarts >= kFbMaxRestarts) throw Error("Delta: Token wiederholt abgelaufen");
        ++restarts;
        ++st.Resyncs;
        st.DeltaLink.clear();
        st.NextLink.clear();
        st.Resync = true;
        st.Seen.clear();
        job.warn(drive.Name + ": Delta-Token abgelaufen – vollständige Neuaufzählung");
        addr = first;
        continue;
      }
      if (!anyPage && status == 400 && prefer) {
        prefer = false;
        continue;
      }
      throw Error("Delta: " + mbFriendlyErr(e, kFbReadHint));
    }
    anyPage = true;
    mbDeltaResult res;
    mbApplyDelta(st, page, perms, res);
    added += res.added;
    changed += res.changed;
    deleted += res.deleted;
    for (const std::string& id : res.perms) permQ.queuePerms(job, id);
    std::vector<mbItem*> fetch;
    for (const std::string& id : res.fetch) {
      auto it = st.Items.find(id);
      if (it != st.Items.end() && it->second.Pending) fetch.push_back(&it->second);
    }
    if (!fetch.empty()) {
      const mbFetchCount c = downloadMany(job, ctx, drive.ID, fetch);
      downloaded += c.bytes;
      errors += c.failed;
    }
    permQ.flushPerms(job, ctx, drive.ID, st.Items);
    if (fbLimit(job)) {
      st.NextLink = addr;
      save();
      job.progress(index, fmt::format("{} – Volumengrenze erreicht", drive.Name));
      unfinished = true;
      break;
    }
    if (const std::string next = exactText(page, "@odata.nextLink"); !next.empty()) {
      st.NextLink = next;
      addr = next;
    } else {
      st.DeltaLink = exactText(page, "@odata.deltaLink");
      st.NextLink.clear();
      if (st.Resync) {
        for (auto it = st.Items.begin(); it != st.Items.end();) {
          if (st.Seen.count(it->first)) {
            ++it;
          } else {
            it = st.Items.erase(it);
            ++deleted;
          }
        }
        st.Resync = false;
        st.Seen.clear();
      }
      if (startedWithoutLink) st.LastFull = (job.svc ? job.svc->clock() : Time::now()).utc();
      addr.clear();
    }
    save();
    job.progress(index, fmt::format("{} – {} Elemente", drive.Name, st.Items.size()));
  }
  save();

  int64_t files = 0, folders = 0, bytes = 0, pending = 0, anon = 0, org = 0, ext = 0;
  std::string tree;
  JsonWriter w(tree);
  w.beginArray();
  for (const auto& [id, it] : st.Items) {
    if (it.Folder) {
      ++folders;
    } else {
      ++files;
      bytes += it.Size;
      if (it.Pending || !it.Err.empty()) ++pending;
    }
    const std::string links = "," + it.Links + ",";
    anon += links.find(",anonym,") != std::string::npos;
    org += links.find(",organisation,") != std::string::npos;
    ext += links.find(",extern,") != std::string::npos;
    mbWriteItem(w, it);
  }
  w.endArray();
  mbSnapshot snap;
  // The tree document takes the stored form of every JSON document: keys in ascending order.
  snap.Tree = job.repo->PutJSON(ctx, parseJson(tree));
  snap.At = (job.svc ? job.svc->clock() : Time::now()).utc();
  snap.Kind = "drive";
  snap.Unit = drive.ID;
  snap.UnitName = drive.Name;
  snap.UnitType = drive.Type;
  snap.Owner = drive.Owner;
  snap.WebURL = drive.WebURL;
  snap.RunID = job.ID;
  snap.Partial = unfinished || pending > 0;
  snap.Stats = {{"files", files},         {"folders", folders},       {"bytes", bytes},
                {"new", added},           {"changed", changed},       {"deleted", deleted},
                {"pending", pending},     {"errors", errors},         {"downloaded", downloaded},
                {"linksAnonymous", anon}, {"linksOrganization", org}, {"sharedExternal", ext}};
  job.repo->SaveSnapshot(ctx, snap);

  std::lock_guard lock(job.mu);
  Json& r = job.Result;
  auto add = [&r](const char* key, int64_t v) {
    int64_t have = 0;
    if (auto it = r.find(key); it != r.end()) jsonWhole(*it, have);
    r[key] = have + v;
  };
  add("drives", 1);
  add("files", files);
  add("filesBytes", bytes);
  add("pending", pending);
  add("newFiles", added);
  add("changed", changed);
  add("deleted", deleted);
  add("healed", healed);
  add("linksAnonymous", anon);
  add("sharedExternal", ext);
  if (unfinished) r["partial"] = true;
}

// ---- the workload

void runFiles(mbJob& job, const CancelCtx& ctx) {
  if (!job.g) throw Error("kein Microsoft-Graph-Client für diesen Auftrag");
  job.setPhase("Laufwerke ermitteln", 0);
  const std::vector<mbDrive> drives = discoverDrives(job, ctx);
  try {
    Json list = Json::array();
    for (const mbDrive& d : drives) list.push_back(mbDriveJSON(d));
    job.svc->writeEnc(job.Customer, "laufwerke.enc", toJson(list));
  } catch (const std::exception&) {
    // The list only feeds the status page; the backup itself does not need it.
  }
  {
    std::lock_guard lock(job.mu);
    job.Result["drivesFound"] = int64_t(drives.size());
  }
  job.setPhase("Dateien", int64_t(drives.size()));
  int64_t failed = 0, skipped = 0;
  for (size_t i = 0; i < drives.size(); ++i) {
    ctx.check();
    if (fbLimit(job)) {
      ++skipped;
      std::lock_guard lock(job.mu);
      job.Result["partial"] = true;
      job.Result["skippedDrives"] = skipped;
      continue;
    }
    job.progress(int64_t(i), drives[i].Name);
    try {
      backupDrive(job, ctx, drives[i], int64_t(i));
    } catch (const mbRepoWriteError&) {
      throw;
    } catch (const std::exception& e) {
      ctx.check();
      job.warn(drives[i].Name + ": " + e.what());
      ++failed;
    }
  }
  job.progress(int64_t(drives.size()), "");
  {
    std::lock_guard lock(job.mu);
    job.Result["drivesFailed"] = failed;
    job.Result["hashMismatch"] = job.hashMis.load();
  }
  if (failed > 0 && failed == int64_t(drives.size())) {
    throw Error("kein Laufwerk konnte gesichert werden");
  }
}

void mbRegisterFiles(mbRegistry& r) {
  r.add({.job = "files",
         .snapshot = "drive",
         .backup = runFiles,
         .live = mbDriveLive,
         .figures =
             [](const CancelCtx&, mbRepo&, const mbSnapshot& s) {
               return mbUnitFigures{mbSnapshotCounter(s, "bytes"), mbSnapshotCounter(s, "files")};
             },
         .exportTo = mbExportDrive,
         .restore = "restore",
         .browse = mbApiDrive,
         .label = "Dateien",
         .enabled = [](const mbPolicy& p) { return p.OneDrive || p.SharePoint || p.Teams; },
         .times = [](const mbPolicy& p) { return p.FileTimes; },
         // A drive state keeps its content for later runs after the snapshot that stored it
         // expired.
         .stateLive = mbDriveStatesLive,
         .all = mbAllPart::last,
         .bulkyDeep = true});
}

}  // namespace pelkar
