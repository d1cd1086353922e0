// The repository operations of the signed API: what a customer's repository holds (its
// snapshots, then the operations of each workload), and the drives' own: listings and
// searches, one item with its history, the shared items, the hand-outs (one file streamed, a
// ZIP) and the request of a file restore. Personal drives are masked
// unless the request's privacy view covers them; every hand-out is in the audit chain first.
//
// Nothing is kept between requests: each one opens the repository, decodes the view and
// builds its item maps anew.

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "base/crypto.h"
#include "base/error.h"
#include "base/file_stream.h"
#include "base/fs.h"
#include "base/http/files.h"
#include "base/http/http.h"
#include "base/json_members.h"
#include "base/log.h"
#include "base/text.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/api.h"
#include "m365backup/service/api_repo.h"
#include "m365backup/service/drive.h"
#include "m365backup/service/process.h"

namespace pelkar {

namespace {

// The piece of a file on disk that one write of a download takes.
constexpr size_t kMbSendPiece = size_t(1) << 20;

// Files up to this size are read and checked whole before their answer begins.
constexpr int64_t kMbCheckedDownload = int64_t(16) << 20;
// The 500 text for both kinds of download when the stored content cannot be read. The exception's
// own words go to the log, so the caller learns no more than that the backup needs checking.
constexpr std::string_view kMbDamagedFile = "Datei beschädigt – Sicherung prüfen";

// A search stops at this many hits, so a result of exactly 200 may be incomplete, and the audit
// entry then says 200 too.
constexpr int kRepoSearchHits = 200;
// How many levels folderSize descends before it counts a branch as 0. This also ends the recursion
// on a loop of parent links, because a size is cached only after the children are summed.
constexpr int kRepoSizeDepth = 200;
// The audit entry keeps this many runes of the search text and marks a cut with "…"; the answer
// returns the text in full.
constexpr size_t kRepoAuditQuery = 120;
// 1 GiB (1073741824 bytes), used when the request names no usable maxMB.
constexpr int64_t kRepoZipDefault = int64_t(1) << 30;

std::string repoTime(const Time& t) {
  return formatRFC3339Nano(t.utc());
}

// OneDrive units count as personal whatever the policy says, other units only under a policy that
// hides library names. True alone masks nothing: the callers combine it with the privacy view.
bool repoPersonal(const mbTenant& t, const mbSnapshot& s) {
  return s.UnitType == "onedrive" || t.Policy.HideLibraryNames;
}

// Writes the stored form with mbWriteItem and parses it back. The answer therefore has the
// record's short keys ("n", "s", "h") and lacks its empty fields, and a key added to mbWriteItem
// shows up here as well.
Json repoItemJSON(const mbItem& it) {
  std::string out;
  JsonWriter w(out);
  mbWriteItem(w, it);
  return parseJson(out);
}

// The per-request view of one snapshot's items: children, sizes, crumbs.
class RepoTree {
 public:
  // The tree keeps references to the items and the snapshot, and byParent_ holds pointers into the
  // map. Both must outlive the tree, and the map must not change while the tree is in use.
  RepoTree(const mbItemMap& items, const mbSnapshot& snap, bool masked)
      : items_(items), snap_(snap), masked_(masked) {
    for (const auto& [id, it] : items_) {
      byParent_[it.Parent].push_back(&it);
      // If several items are flagged as root, the last in map order wins. With none, root_ stays
      // empty, and a browse without a folder lists the items whose parent is empty.
      if (it.Root) root_ = id;
    }
  }
  const std::string& root() const { return root_; }
  const std::vector<const mbItem*>& children(const std::string& id) const {
    // One shared empty list lets the method return a reference even for an id that has no
    // children.
    static const std::vector<const mbItem*> none;
    auto it = byParent_.find(id);
    return it == byParent_.end() ? none : it->second;
  }
  // A folder's own stored Size is ignored in favour of the sum of the files below it. Not const,
  // since folderSize fills the cache.
  int64_t size(const mbItem& it) {
    if (!it.Folder) return it.Size;
    return folderSize(it.ID, 0);
  }
  // The root shows the unit's name even when masked; the names below it are what masking covers.
  std::string label(const mbItem& it) const {
    if (it.Root) return snap_.UnitName;
    if (!masked_) return it.Name;
    return it.Folder ? mbFolderLabel(it.Name, it.ID) : mbMaskFile(it.Name, it.ID);
  }
  // Follows the parent links upwards and reverses the result. With A under root R and B under A,
  // crumbs("B") gathers B, A, R and returns R, A, B. An unknown id gives an empty array, and an id
  // met twice ends the walk, so a loop of parents cannot hang it.
  Json crumbs(const std::string& id) const {
    std::vector<Json> got;
    std::set<std::string> seen;
    std::string at = id;
    while (true) {
      auto it = items_.find(at);
      if (it == items_.end() || !seen.insert(at).second) break;
      got.push_back({{"id", at}, {"name", label(it->second)}});
      if (it->second.Root) break;
      at = it->second.Parent;
    }
    Json out = Json::array();
    for (auto i = got.rbegin(); i != got.rend(); ++i) out.push_back(std::move(*i));
    return out;
  }
  // The caller passes the name and so decides whether it is the real one or a label. "children"
  // counts direct entries only. "pending" is also true after an error, so a masked row still shows
  // that something is wrong while the error text and the editor are withheld.
  Json row(const mbItem& it, const std::string& name) {
    Json r = {{"id", it.ID},
              {"name", name},
              {"folder", it.Folder},
              {"size", size(it)},
              {"mod", it.Mod},
              {"shared", it.Shared},
              {"links", it.Links},
              {"children", int64_t(children(it.ID).size())},
              {"pending", it.Pending || !it.Err.empty()}};
    if (!masked_) {
      r["modBy"] = it.ModBy;
      r["error"] = it.Err;
    }
    return r;
  }

 private:
  // Sums the files below a folder and caches the result per folder, so that listing many siblings
  // does not walk the same branches again. A folder with files of 100 and 50 bytes and a subfolder
  // holding 200 gives 350, and the subfolder's 200 is cached on the way.
  int64_t folderSize(const std::string& id, int depth) {
    if (depth >= kRepoSizeDepth) return 0;
    if (auto m = sizes_.find(id); m != sizes_.end()) return m->second;
    int64_t sum = 0;
    for (const mbItem* c : children(id)) {
      // An item flagged as root is nobody's child here, even if its parent link names this folder;
      // browse skips it in the same way.
      if (c->Root) continue;
      sum += c->Folder ? folderSize(c->ID, depth + 1) : c->Size;
    }
    sizes_[id] = sum;
    return sum;
  }

  const mbItemMap& items_;
  const mbSnapshot& snap_;
  bool masked_;
  std::string root_;
  std::unordered_map<std::string, std::vector<const mbItem*>> byParent_;
  std::unordered_map<std::string, int64_t> sizes_;
};

// An empty result means that the 500 has been answered: the caller has to return without writing
// anything more.
std::optional<mbItemMap> repoItems(ResponseWriter& w, const CancelCtx& ctx, mbRepo& repo,
                                   const mbSnapshot& snap) {
  try {
    return DriveItems(repo, ctx, snap);
  } catch (const std::exception& e) {
    mbJSONError(w, 500, e.what());
    return std::nullopt;
  }
}

// The permission texts of one entry list; none for a blob that does not decode.
Json repoShareDetail(const Json& perms) {
  Json out = Json::array();
  if (!perms.is_array()) return out;
  for (const Json& p : perms) {
    // Inherited entries are left out, so the texts name what was granted on the item itself.
    if (!p.is_object() || exactTrue(p, "inherited")) continue;
    std::string text = exactText(p, "kind");
    if (text == "link") {
      text = "Link " + exactText(p, "linkScope") + " (" + exactText(p, "linkType") + ")";
      const std::string exp = exactText(p, "expires");
      // The first 10 characters of an RFC 3339 time are its date; the time of day is dropped.
      if (!exp.empty()) text += " bis " + std::string(cutUtf8(exp, 10));
      if (exactTrue(p, "password")) text += " mit Kennwort";
    }
    const std::vector<std::string> principals = memberStrings(p, "principals");
    if (!principals.empty()) text += ": " + join(principals, ", ");
    // A link for the organisation with two principals reads "Link organization (view): A, B
    // [read]". The brackets stay, empty, when an entry has no roles.
    text += " [" + join(memberStrings(p, "roles"), ",") + "]";
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

// Whatever exception findSnapshot throws is answered as 404 with its text.
std::optional<mbSnapshot> mbSnapshotOr404(ResponseWriter& w, const CancelCtx& ctx, mbRepo& repo,
                                          const std::string& id) {
  try {
    return findSnapshot(ctx, repo, id);
  } catch (const std::exception& e) {
    mbJSONError(w, 404, e.what());
    return std::nullopt;
  }
}

std::string mbParam(const Values& query, const Json& body, std::string_view key) {
  if (auto it = query.find(key); it != query.end()) {
    return it->second.empty() ? std::string() : it->second.front();
  }
  return exactText(body, key);
}

// A body that is no JSON object is read as an empty one and so ends in "Grund fehlt" instead of an
// exception. Nothing but the reason is checked here; snapshot, selection and mode are checked by
// runRestore once the job runs.
mbRestoreDecoded mbDecodeRestore(const Json& body) {
  mbRestoreDecoded d;
  d.req = mbReadRestoreReq(body.is_object() ? body : Json::object());
  if (trimSpace(d.req.Reason).empty()) d.error = "Grund fehlt";
  return d;
}

std::string mbTmpDir(const std::string& dataDir) {
  return joinPath(dataDir, "tmp");
}

// Deletes whatever lies in the folder, including an archive that a download is still using, so it
// must not run while requests are being served.
void mbCleanTmp(const std::string& dataDir) {
  std::error_code ec;
  // With the error code passed in, a missing folder makes an empty loop and not an exception.
  for (const auto& e : std::filesystem::directory_iterator(mbTmpDir(dataDir), ec)) {
    std::filesystem::remove_all(e.path(), ec);
  }
}

mbTmpFile::mbTmpFile(FileSystem& fs, const std::string& dataDir, std::string_view prefix)
    : fs_(fs) {
  // The folder may not exist yet, so it is made first. The random part of the name keeps
  // simultaneous downloads from writing to the same file.
  fs_.createDirs(mbTmpDir(dataDir), 0700);
  path_ = joinPath(mbTmpDir(dataDir), std::string(prefix) + randHexN(12));
  out_ = fs_.create(path_, 0600);
}

mbTmpFile::~mbTmpFile() {
  // The writer goes first, so that this object no longer holds the file open when it is removed.
  out_.reset();
  // An exception leaving a destructor ends the process, so a failed removal may only be logged.
  try {
    fs_.remove(path_);
  } catch (const std::exception& e) {
    // What is left goes at the next start (mbCleanTmp).
    logf("Download: temporäre Datei nicht entfernt: {}", e.what());
  }
}

// One buffer of 1 MiB is reused for the whole file, so memory does not grow with its size.
// Failures to open or read are thrown to the caller, while a failed write ends the function
// quietly.
void mbSendFile(ResponseWriter& w, const std::string& path) {
  RegularFile f = RegularFile::open(path);
  std::string buf(kMbSendPiece, '\0');
  while (size_t n = f.read(buf.data(), buf.size())) {
    if (!w.write(std::string_view(buf.data(), n))) return;
  }
}

void mbSendZip(ResponseWriter& w, const std::string& path, const std::string& fileName,
               std::string_view customer) {
  w.header().set("Content-Type", "application/zip");
  w.header().set("X-Filename", fileName);
  w.header().set("Content-Disposition", contentDisposition(fileName));
  // From here on the status can no longer change. That is why mbApiDrive has the archive finished
  // and the audit entry written before it calls this function.
  w.writeHeader(200);
  try {
    mbSendFile(w, path);
  } catch (const std::exception& e) {
    logf("Download {}: {}", customer, e.what());
  }
}

// Answers "snapshots" itself and offers any other operation to the registered workloads. The
// repository is opened first, so a failure there is a 500 whatever the operation.
void mbService::apiRepo(ResponseWriter& w, Request& r, const mbTenant& t, const std::string& op,
                        const Json& body) {
  const CancelCtx ctx(r.stopToken());
  const Values& query = r.queryValues();
  auto param = [&](std::string_view key) { return mbParam(query, body, key); };
  std::unique_ptr<mbRepo> repo;
  try {
    repo = openRepo(ctx, t);
  } catch (const std::exception& e) {
    mbJSONError(w, 500, std::string("Repository: ") + e.what());
    return;
  }

  if (op == "snapshots") {
    mbSnapshotList list;
    try {
      list = repo->Snapshots(ctx);
    } catch (const std::exception& e) {
      mbJSONError(w, 500, e.what());
      return;
    }
    const std::string kind = param("kind"), unit = param("unit");
    Json rows = Json::array();
    // Reverses the order of the list: what Snapshots returns last comes first in the answer.
    for (auto s = list.snapshots.rbegin(); s != list.snapshots.rend(); ++s) {
      // An empty filter lets everything through; when kind and unit are both given, both must
      // match.
      if (!kind.empty() && s->Kind != kind) continue;
      if (!unit.empty() && s->Unit != unit) continue;
      Json stats = Json::object();
      for (const auto& [k, v] : s->Stats) stats[k] = v;
      rows.push_back({{"id", s->ID},
                      {"time", repoTime(s->At)},
                      {"kind", s->Kind},
                      {"unit", s->Unit},
                      {"unitName", s->UnitName},
                      {"unitType", s->UnitType},
                      {"owner", s->Owner},
                      {"webUrl", s->WebURL},
                      {"stats", std::move(stats)},
                      {"partial", s->Partial},
                      {"runId", s->RunID}});
    }
    mbJSON(w, 200,
           Json{{"snapshots", std::move(rows)},
                {"repoId", repo->head.ID},
                {"format", repo->head.Format},
                {"created", repoTime(repo->head.Created)}});
    return;
  }

  for (const mbWorkloadKind& k : reg.kinds) {
    // True from a workload means that it has written an answer, be it a result or an error. The
    // loop must stop there, or a second workload would write into the same response.
    if (k.browse && k.browse(*this, w, r, t, *repo, op, body)) return;
  }
  mbJSONError(w, 404, "unbekannte Funktion");
}

// Once an operation is recognised, its branch returns true on every path, errors included, because
// the response is then written. Only an unknown operation reaches the false at the end, which lets
// apiRepo ask the next workload.
bool mbApiDrive(mbService& svc, ResponseWriter& w, Request& r, const mbTenant& t, mbRepo& drives,
                const std::string& op, const Json& body) {
  const CancelCtx ctx(r.stopToken());
  const Values& query = r.queryValues();
  auto param = [&](std::string_view key) { return mbParam(query, body, key); };
  mbRepo* const repo = &drives;
  // The view is asked at two levels below: unit(…, 1) for names and details, unit(…, 2) for the
  // content of files.
  const mbView view = svc.viewOf(r, t.CustomerID);
  const std::string& cid = t.CustomerID;
  // The audit entry of a hand-out; false (and the 500 answered) when it was not written.
  auto audited = [&](const std::string& event, const std::string& detail) {
    return mbAuditOr500(svc, w, cid, event, param("actor"), detail);
  };

  if (op == "browse") {
    const auto snap = mbSnapshotOr404(w, ctx, *repo, param("snapshot"));
    if (!snap) return true;
    const auto items = repoItems(w, ctx, *repo, *snap);
    if (!items) return true;
    // This one flag decides how names are shown, how the search compares and whether files are
    // listed at all.
    const bool masked = repoPersonal(t, *snap) && !view.unit(snap->Unit, 1);
    RepoTree tree(*items, *snap, masked);
    const Json head = {{"id", snap->ID},
                       {"time", repoTime(snap->At)},
                       {"unitName", snap->UnitName},
                       {"unitType", snap->UnitType},
                       {"partial", snap->Partial},
                       {"root", tree.root()}};
    const std::string q(trimSpace(param("q")));
    // A search goes over the whole snapshot and ignores the folder parameter; text made of blanks
    // counts as no search.
    if (!q.empty()) {
      const std::string lq = toLower(q);
      Json hits = Json::array();
      for (const auto& [id, it] : *items) {
        if (int(hits.size()) >= kRepoSearchHits) break;
        if (it.Folder || it.Root) continue;
        // Under masking a file is found only by its complete name, apart from case, so a search
        // cannot be used to explore names. For "Bericht.docx" the text "bericht" is a hit in an
        // open view and none in a masked one, while "bericht.docx" is a hit in both.
        const bool match = masked ? equalFold(trimSpace(it.Name), q)
                                  : toLower(it.Name).find(lq) != std::string::npos;
        if (!match) continue;
        // The real name may be returned even when masked, since the caller has just typed it in
        // full. The folders in the path below come from crumbs and keep their labels.
        Json row = tree.row(it, it.Name);
        std::vector<std::string> names;
        // The crumbs start from the parent, so the path ends with the folder that holds the file
        // and does not repeat the file's name.
        for (const Json& c : tree.crumbs(it.Parent)) names.push_back(c["name"].get<std::string>());
        row["path"] = join(names, " / ");
        row["parent"] = it.Parent;
        hits.push_back(std::move(row));
      }
      std::string shown = q;
      if (runeCount(q) > kRepoAuditQuery) shown = std::string(cutRunes(q, kRepoAuditQuery)) + "…";
      const std::string detail = snap->UnitName + ": " + (masked ? "exakte Suche „" : "Suche „") +
                                 shown + "“ – " + std::to_string(hits.size()) + " Treffer" +
                                 view.ref();
      // The entry states the number of hits, so it can only follow the search. It still precedes
      // the answer: if it cannot be written, the hits are not shown.
      if (!audited("search", detail)) return true;
      mbJSON(w, 200,
             Json{{"snapshot", head},
                  {"folder", ""},
                  {"search", q},
                  {"exact", masked},
                  {"items", std::move(hits)},
                  {"masked", masked}});
      return true;
    }
    std::string folder = param("folder");
    if (folder.empty()) folder = tree.root();
    struct Row {
      bool folder;
      std::string key;
      Json json;
    };
    std::vector<Row> rows;
    int64_t hiddenFiles = 0, hiddenBytes = 0;
    for (const mbItem* it : tree.children(folder)) {
      if (it->Root) continue;
      // Masked files are counted and not listed. The two sums cover the files directly in this
      // folder; those further down are contained in the sizes of the folder rows.
      if (masked && !it->Folder) {
        ++hiddenFiles;
        hiddenBytes += it->Size;
        continue;
      }
      // The sort key below is made from the name as shown, so under masking the order follows the
      // label and not the real name.
      const std::string name = masked ? mbFolderLabel(it->Name, it->ID) : it->Name;
      rows.push_back({it->Folder, toLower(name), tree.row(*it, name)});
    }
    // Folders come first, then the lower-cased names. std::sort is not stable, so rows with equal
    // keys have no fixed order.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      if (a.folder != b.folder) return a.folder;
      return a.key < b.key;
    });
    Json list = Json::array();
    for (Row& row : rows) list.push_back(std::move(row.json));
    Json out = {{"snapshot", head},
                {"folder", folder},
                {"crumbs", tree.crumbs(folder)},
                {"items", std::move(list)},
                {"masked", masked}};
    if (masked) {
      out["hiddenFiles"] = hiddenFiles;
      out["hiddenBytes"] = hiddenBytes;
    }
    mbJSON(w, 200, out);
    return true;
  }

  if (op == "item") {
    const auto snap = mbSnapshotOr404(w, ctx, *repo, param("snapshot"));
    if (!snap) return true;
    const auto items = repoItems(w, ctx, *repo, *snap);
    if (!items) return true;
    const auto found = items->find(param("item"));
    if (found == items->end()) {
      mbJSONError(w, 404, "Element nicht im Stand");
      return true;
    }
    // Browse masks what the view does not cover, but here the whole answer is refused, because
    // name, path, editor and permissions are its very content.
    if (repoPersonal(t, *snap) && !view.unit(snap->Unit, 1)) {
      mbJSONError(w, 403,
                  "Einsicht nicht freigegeben – Dateinamen und Details persönlicher Bereiche nur "
                  "mit Einsichtsfreigabe des Kunden");
      return true;
    }
    const mbItem& it = found->second;
    Json out = {{"item", repoItemJSON(it)}, {"path", mbItemPath(*items, it.ID)}};
    // Neither failure costs the answer: "permissions" is missing when the blob cannot be read and
    // null when it was read but does not parse.
    if (!it.Perms.empty()) {
      try {
        const std::string raw = repo->GetBlob(ctx, it.Perms);
        try {
          out["permissions"] = parseJson(raw);
        } catch (const std::exception&) {
          out["permissions"] = nullptr;
        }
      } catch (const std::exception&) {
      }
    }
    Json versions = Json::array();
    try {
      // The hash last noted. A version is added when the item's hash differs from it, so hashes A,
      // A, B, A give three versions: A, B, A. A snapshot without the item, or without its hash,
      // leaves this untouched and adds nothing.
      std::string last;
      for (const mbSnapshot& s : repo->Snapshots(ctx).snapshots) {
        if (s.Kind != "drive" || s.Unit != snap->Unit) continue;
        mbItemMap older;
        // The full item list of each snapshot of this unit is decoded to find one item, so the
        // cost grows with the history. An unreadable list is skipped, and the remaining history is
        // still shown.
        try {
          older = DriveItems(*repo, ctx, s);
        } catch (const std::exception&) {
          continue;
        }
        auto v = older.find(it.ID);
        if (v == older.end() || v->second.SHA.empty() || v->second.SHA == last) continue;
        last = v->second.SHA;
        versions.push_back({{"snapshot", s.ID},
                            {"time", repoTime(s.At)},
                            {"size", v->second.Size},
                            {"mod", v->second.Mod},
                            {"modBy", v->second.ModBy},
                            {"sha", v->second.SHA}});
      }
    } catch (const std::exception&) {
      versions = Json::array();
    }
    out["versions"] = std::move(versions);
    mbJSON(w, 200, out);
    return true;
  }

  if (op == "sharing") {
    // One snapshot per unit: a later entry replaces an earlier one, so this relies on Snapshots
    // returning the oldest first.
    std::map<std::string, mbSnapshot> newest;
    try {
      // The range binds to a member of the returned temporary, which keeps the whole list alive
      // for the loop; its entries can therefore be moved out.
      for (mbSnapshot& s : repo->Snapshots(ctx).snapshots) {
        if (s.Kind == "drive") newest[s.Unit] = std::move(s);
      }
    } catch (const std::exception& e) {
      mbJSONError(w, 500, e.what());
      return true;
    }
    std::vector<std::pair<std::string, Json>> rows;
    for (const auto& [unit, s] : newest) {
      mbItemMap items;
      // A unit whose list cannot be read is left out, and the others are still answered.
      try {
        items = DriveItems(*repo, ctx, s);
      } catch (const std::exception&) {
        continue;
      }
      const bool masked = repoPersonal(t, s) && !view.unit(s.Unit, 1);
      for (const auto& [id, it] : items) {
        if (it.Links.empty() && !it.Shared) continue;
        std::string path = mbItemPath(items, id);
        if (masked) path = mbMaskPath(path);
        Json row = {{"unit", s.UnitName},  {"unitType", s.UnitType}, {"path", path},
                    {"folder", it.Folder}, {"links", it.Links},      {"snapshot", s.ID},
                    {"item", id}};
        if (!it.Perms.empty()) {
          try {
            const std::string raw = repo->GetBlob(ctx, it.Perms);
            // Stays null when the blob does not parse, and repoShareDetail then gives an empty
            // array. When the blob cannot be read at all, the row has no "detail".
            Json perms;
            try {
              perms = parseJson(raw);
            } catch (const std::exception&) {
            }
            row["detail"] = repoShareDetail(perms);
          } catch (const std::exception&) {
          }
        }
        // The key uses the path as shown, masked or not, so the order matches what the reader
        // sees.
        rows.emplace_back(s.UnitName + path, std::move(row));
      }
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Json list = Json::array();
    for (auto& [key, row] : rows) list.push_back(std::move(row));
    mbJSON(w, 200, Json{{"rows", std::move(list)}});
    return true;
  }

  if (op == "download") {
    const auto snap = mbSnapshotOr404(w, ctx, *repo, param("snapshot"));
    if (!snap) return true;
    const auto items = repoItems(w, ctx, *repo, *snap);
    if (!items) return true;
    // Content needs the higher level for every unit; unlike the listings, this does not depend on
    // repoPersonal. The refusal is audited too, before the 403 goes out.
    if (!view.unit(snap->Unit, 2)) {
      if (!audited("download.denied",
                   snap->UnitName + ": Download ohne Einsichtsfreigabe abgelehnt")) {
        return true;
      }
      mbJSONError(w, 403,
                  "Einsicht nicht freigegeben – Download nur in einer befristeten "
                  "Einsichtssitzung mit Freigabe");
      return true;
    }
    const std::vector<std::string> ids = split(param("items"), ",");
    // One id that names a file is sent as that file. Several ids, a folder or an unknown id go on
    // to the ZIP below.
    if (ids.size() == 1) {
      auto one = items->find(ids[0]);
      if (one != items->end() && !one->second.Folder) {
        const mbItem& it = one->second;
        // A size without chunks means that the content was not stored. An empty file has no chunks
        // either, but its size is 0 and it passes.
        if (it.Chunks.empty() && it.Size >= 1) {
          mbJSONError(w, 409, "Inhalt dieser Datei ist (noch) nicht gesichert");
          return true;
        }
        // Written before the content is read, so the entry also stands for a download that fails
        // afterwards.
        if (!audited("download", snap->UnitName + ": " + mbItemPath(*items, it.ID) + view.ref())) {
          return true;
        }
        // A small file is read and checked whole before the head goes out, so that a
        // damaged one is answered as such. A larger one streams under its declared length:
        // when a blob fails its check midway the connection ends short of that length, and
        // no client takes the part it got for the whole file.
        std::string whole;
        const bool checked = it.Size <= kMbCheckedDownload;
        if (checked) {
          try {
            ReadFile(*repo, ctx, it, [&whole](std::string_view d) { whole.append(d); });
          } catch (const std::exception& e) {
            logf("Download {}: {}", cid, e.what());
            mbJSONError(w, 500, std::string(kMbDamagedFile));
            return true;
          }
        }
        w.header().set("Content-Type", "application/octet-stream");
        w.header().set("X-Filename", headerText(it.Name));
        w.header().set("Content-Disposition", contentDisposition(it.Name));
        w.header().set("X-SHA256", it.SHA);
        // A checked file declares the bytes actually read. For a streamed one nothing has been
        // read yet, so the stored size has to do.
        w.header().set("Content-Length", std::to_string(checked ? whole.size() : size_t(it.Size)));
        w.writeHeader(200);
        if (checked) {
          w.write(whole);
          return true;
        }
        try {
          // ReadFile has no other way to be stopped: without this exception it would go on
          // fetching blobs after the client has gone.
          ReadFile(*repo, ctx, it, [&w](std::string_view d) {
            if (!w.write(d)) throw Error("Verbindung abgebrochen");
          });
        } catch (const std::exception& e) {
          logf("Download {}: {}", cid, e.what());
        }
        return true;
      }
    }
    int64_t limit = kRepoZipDefault;
    {
      const std::string mb = param("maxMB");
      int64_t v = 0;
      auto [p, ec] = std::from_chars(mb.data(), mb.data() + mb.size(), v);
      // The whole text has to be a number above 0. "500" gives 500 << 20 = 524288000 bytes, while
      // "500MB" and "-1" leave the default in place.
      if (!mb.empty() && ec == std::errc() && p == mb.data() + mb.size() && v > 0 &&
          v <= (int64_t(1) << 43)) {
        limit = v << 20;
      }
    }
    // The same sum that WriteZip compares with the limit. It throws the same type for a selection
    // that is too large as for other trouble, so the catch below needs this figure to recognise
    // the 413.
    int64_t total = 0;
    for (const mbItem* f : mbCollect(*items, ids).files) total += f->Size;
    std::optional<mbTmpFile> tmp;
    mbZipResult res;
    // Tells trouble with the temporary file from trouble with the content. It is false only while
    // bytes go to disk: if append throws, it stays false; if a blob cannot be read, it is true.
    bool tmpOK = true;
    try {
      tmp.emplace(realFS(), svc.dataDir, "zip-");
      WritableFile& out = tmp->out();
      res = WriteZip(
          *repo, ctx, *items, ids,
          [&out, &tmpOK](std::string_view d) {
            tmpOK = false;
            out.append(d);
            tmpOK = true;
          },
          limit);
      // Closing can fail as well, and such a failure belongs to the disk, not to the content.
      tmpOK = false;
      out.close();
    } catch (const std::exception& e) {
      // The order matters: first the size, then the disk (tmp is still empty when the file could
      // not even be created), and what remains is reported as damaged content.
      if (total > limit) {
        mbJSONError(w, 413, e.what());
      } else if (!tmpOK || !tmp) {
        mbJSONError(w, 500, e.what());
      } else {
        // The archive is built whole before it is answered: a file that fails its check
        // leaves no ZIP that looks complete.
        logf("Download {}: {}", cid, e.what());
        mbJSONError(w, 500, std::string(kMbDamagedFile));
      }
      return true;
    }
    // The entry names the number of files and their size, so it has to wait for the finished
    // archive, yet it comes before the first byte of the answer.
    if (!audited("download", fmt::format("{}: {} Dateien als ZIP ({}){}", snap->UnitName, res.files,
                                         mbSize(res.total), view.ref()))) {
      return true;
    }
    mbSendZip(w, tmp->path(), "Wiederherstellung.zip", cid);
    return true;
  }

  if (op == "restore") {
    if (!mbRestoreAllowedOr4xx(w, r.method(), t, "Download als ZIP")) return true;
    const mbRestoreDecoded d = mbDecodeRestore(body);
    if (!d.error.empty()) {
      mbJSONError(w, 400, d.error);
      return true;
    }
    const mbRestoreReq& req = d.req;
    // Into a drive that is not the snapshot's own only with a view of its content: the
    // restore would otherwise copy a user's files where the caller can read them.
    if (req.Mode == "other" && (!req.User.empty() || !req.DriveID.empty())) {
      const auto snap = mbSnapshotOr404(w, ctx, *repo, req.Snapshot);
      if (!snap) return true;
      // The drive runRestore writes to: driveId before user.
      const bool foreign = req.DriveID.empty() ? true : req.DriveID != snap->Unit;
      // A named user counts as foreign even if the drive is the snapshot's own, because which
      // drive the user has is looked up only later, in runRestore. A driveId equal to the
      // snapshot's unit is not foreign.
      if (foreign && !mbForeignRestoreOr403(svc, w, view, *snap, cid, req.Actor,
                                            {"restore.denied", "Rücksicherung in fremdes Ziel",
                                             "Rücksicherung in ein anderes Ziel"})) {
        return true;
      }
    }
    // Written before the job starts, so the entry also remains when startJob refuses and the
    // answer is a 409.
    if (!mbAuditOr500(svc, w, cid, "restore.start", req.Actor,
                      fmt::format("Stand {}, {} Elemente, Ziel {} {}{}, Grund: {}", req.Snapshot,
                                  req.Items.size(), req.Mode, req.User, req.Folder, req.Reason)))
      return true;
    std::shared_ptr<mbJob> job;
    try {
      // The job gets its own copy of the request, since it can outlive this call and the decoded
      // body.
      job = svc.startJob(cid, "restore", body.is_object() ? body : Json::object(),
                         [req](mbJob& j, const CancelCtx& jobCtx) { runRestore(j, jobCtx, req); });
    } catch (const std::exception& e) {
      mbJSONError(w, 409, e.what());
      return true;
    }
    // The answer only names the job; what was restored is found later in the job's Result.
    mbJSON(w, 200, Json{{"job", job->ID}});
    return true;
  }

  return false;
}

}  // namespace pelkar
