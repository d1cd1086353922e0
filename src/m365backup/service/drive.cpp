/*
 * Reads the file lists of drive snapshots, hands their content out as a ZIP or writes it back
 * through Microsoft Graph, and converts the drive records to and from JSON. DriveItems builds the
 * item map, mbCollect turns selected ids into files with relative paths, and WriteZip or
 * runRestore then fetches the chunks of those files in order. A selection holds pointers into the
 * item map, so the map must outlive it. The last functions collect the blob ids that items still
 * refer to.
 */
#include "m365backup/service/drive.h"

#include <algorithm>
#include <set>

#include <date/date.h>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/http/url.h"
#include "base/http_exchange.h"
#include "base/json_members.h"
#include "base/local_time.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "base/zip.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/api.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/process.h"
#include "m365backup/service/registry.h"

namespace pelkar {

namespace {

// Gives 0 when the key is missing or obj is no object, which matches mbWriteItem leaving out a
// size of 0.
int64_t drWhole(const Json& obj, std::string_view key) {
  int64_t v = 0;
  if (const Json* m = obj.is_object() ? memberValue(obj, key) : nullptr) jsonWhole(*m, v);
  return v;
}

// Up to 4 MiB a file goes out in a single PUT, above that through an upload session.
constexpr int64_t kFrSmallUpload = int64_t(4) << 20;
// 10 MiB is 32 × 320 KiB. Graph requires the parts of a session, except the last, to be multiples
// of 320 KiB, so a new value has to keep to that.
constexpr int64_t kFrPart = int64_t(10) << 20;
constexpr std::string_view kFrWriteHint =
    "Files.ReadWrite.All/Sites.ReadWrite.All (Rücksicherungs-App)";

std::string frDrivePath(const std::string& drive) {
  return "/drives/" + pathEscape(drive);
}

// A ZIP entry name that stays inside the folder it is unpacked into, as the emergency export
// keeps every file inside the snapshot's folder: the path is split at "/" and at a backslash (a
// separator to Windows tools), and empty, "." and ".." segments are dropped, so that an item
// named "../../evil.txt" becomes "evil.txt". With nothing left, the item's id names it.
std::string frZipEntryName(std::string_view rel, const std::string& id) {
  std::string out;
  size_t start = 0;
  // A name like "a\b/../c.txt" has the segments a, b, .. and c.txt and becomes "a/b/c.txt": the
  // ".." is dropped, not resolved.
  while (start <= rel.size()) {
    size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view seg = rel.substr(start, end - start);
    if (!seg.empty() && seg != "." && seg != "..") {
      if (!out.empty()) out += '/';
      out += seg;
    }
    start = end + 1;
  }
  return out.empty() ? mbSafeName(id) : out;
}

// A missing name or hash stays empty; runRestore takes an empty hash as nothing to compare with.
mbUploader::Uploaded frUploaded(const Json& v) {
  mbUploader::Uploaded u;
  u.name = js(v, "name");
  if (const Json* f = memberValue(v, "file")) {
    if (const Json* h = memberValue(*f, "hashes")) u.qxh = js(*h, "quickXorHash");
  }
  return u;
}

Json frParse(const std::string& body) {
  if (body.empty()) return Json::object();
  try {
    return parseJson(body);
  } catch (const std::exception&) {
    // A success whose answer does not decode leaves the fields empty; the next request
    // that needs them fails in its own words.
    return Json::object();
  }
}

// Local time without a colon between hours and minutes, because the text becomes a folder name and
// OneDrive does not allow colons there.
std::string frStamp(const Time& t) {
  return date::format("%Y-%m-%d %H%M", toLocal(t));
}

}  // namespace

// Decodes the list that snap.Tree points to and keys it by item id. When an id occurs twice, the
// later entry replaces the earlier one.
mbItemMap DriveItems(mbRepo& repo, const CancelCtx& ctx, const mbSnapshot& snap) {
  Json list;
  repo.GetJSON(ctx, snap.Tree, list);
  mbItemMap out;
  if (!list.is_array()) throw Error("Dateiliste des Stands ist keine Liste");
  for (const Json& v : list) {
    mbItem it = mbReadItem(v);
    std::string id = it.ID;
    out[id] = std::move(it);
  }
  return out;
}

// Joins the names from below the root down to the item, for example "/A/b.txt". The root itself
// and an unknown id give "/", so the result always begins with a slash, and runRestore relies on
// that when it cuts off the first character. A missing parent or a loop ends the walk, and the
// path starts there.
std::string mbItemPath(const mbItemMap& items, const std::string& id) {
  std::vector<const std::string*> names;
  std::set<std::string> seen;
  std::string at = id;
  for (;;) {
    auto it = items.find(at);
    if (it == items.end() || it->second.Root || !seen.insert(at).second) break;
    names.push_back(&it->second.Name);
    at = it->second.Parent;
  }
  std::string out;
  for (auto n = names.rbegin(); n != names.rend(); ++n) out += "/" + **n;
  return out.empty() ? "/" : out;
}

// Passes the chunks on in their stored order with one blob in memory at a time, and returns the
// number of bytes. When a blob fails, the earlier ones have already reached the sink, so the
// caller must be able to discard them.
int64_t ReadFile(mbRepo& repo, const CancelCtx& ctx, const mbItem& it, const mbSink& w) {
  int64_t n = 0;
  for (const std::string& id : it.Chunks) {
    const std::string data = repo.GetBlob(ctx, id);
    w(data);
    n += int64_t(data.size());
  }
  return n;
}

mbContentReader::mbContentReader(mbRepo& repo, const CancelCtx& ctx, const mbItem& it)
    : repo_(repo), ctx_(ctx), it_(it) {}

// Lets an upload pull pieces of its own size from chunks of another size. It appends to out and
// returns less than n only when the chunks are used up. With chunks of 6 and 4 bytes, reading 8
// takes 6 + 2, the next call gives the last 2, and the one after that 0.
size_t mbContentReader::read(std::string& out, size_t n) {
  size_t added = 0;
  while (added < n) {
    // The continue leads back to this test, so a blob without content is simply passed over.
    if (at_ == buf_.size()) {
      if (next_ >= it_.Chunks.size()) break;
      buf_ = repo_.GetBlob(ctx_, it_.Chunks[next_++]);
      at_ = 0;
      continue;
    }
    const size_t take = std::min(n - added, buf_.size() - at_);
    out.append(buf_, at_, take);
    at_ += take;
    added += take;
  }
  return added;
}

// A selected file stands for itself, a folder for the files below it, and unknown ids are ignored.
// The relative path starts at the selected item: choosing folder A with b.txt in it gives
// "A/b.txt", choosing the file itself gives "b.txt".
mbSelection mbCollect(const mbItemMap& items, const std::vector<std::string>& selected) {
  std::map<std::string, std::vector<const mbItem*>> kids;
  for (const auto& [id, it] : items) kids[it.Parent].push_back(&it);
  mbSelection out;
  std::set<std::string> walking;  // a loop in the parent links must not walk forever
  // A std::function, because the lambda has to call itself.
  std::function<void(const mbItem&, const std::string&)> walk = [&](const mbItem& it,
                                                                    const std::string& prefix) {
    const std::string name = it.Root ? "" : it.Name;
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    if (it.Folder) {
      // The set holds the folders open on the current branch. One that is met again there closes a
      // loop and is not entered.
      if (!walking.insert(it.ID).second) return;
      std::string base = path;
      // A root item has no name here, so below another folder its path would end in a slash, and
      // its children would get "A//b".
      if (base.ends_with('/')) base.pop_back();
      if (auto k = kids.find(it.ID); k != kids.end()) {
        for (const mbItem* c : k->second) {
          if (c->ID != it.ID) walk(*c, base);
        }
      }
      // Taken out again on the way back, so that the set describes the current branch and not all
      // that was visited.
      walking.erase(it.ID);
      return;
    }
    out.files.push_back(&it);
    out.rel[it.ID] = path.starts_with('/') ? path.substr(1) : path;
  };
  for (const std::string& id : selected) {
    auto it = items.find(id);
    if (it != items.end()) walk(it->second, "");
  }
  return out;
}

// The sizes are added up before anything is written, so a selection over the limit throws while
// the sink is still empty. A limit of 0 or less means no limit. In the result, total covers the
// whole selection, files just the entries written.
mbZipResult WriteZip(mbRepo& repo, const CancelCtx& ctx, const mbItemMap& items,
                     const std::vector<std::string>& selected, const mbSink& w, int64_t limit) {
  const mbSelection sel = mbCollect(items, selected);
  mbZipResult res;
  for (const mbItem* f : sel.files) res.total += f->Size;
  if (limit > 0 && res.total > limit) {
    throw Error(
        fmt::format("Auswahl zu groß für den Download ({}, Grenze {}) – bitte kleiner "
                    "wählen oder in den Mandanten zurücksichern",
                    mbSize(res.total), mbSize(limit)));
  }
  ZipWriter zip(w);
  for (const mbItem* f : sel.files) {
    // An item with a size but no chunks has no stored content and is left out, since an empty
    // entry would look like the real file. A file of size 0 is written.
    if (f->Chunks.empty() && f->Size > 0) continue;
    ctx.check();
    // Stays 0 when the stored time does not parse; the file is packed all the same.
    std::time_t mtime = 0;
    if (auto t = parseRFC3339(f->Mod)) mtime = std::time_t(t->sec);
    zip.begin(frZipEntryName(sel.rel.at(f->ID), f->ID), mtime, true);
    ReadFile(repo, ctx, *f, [&zip](std::string_view d) { zip.write(d); });
    ++res.files;
  }
  // A ZIP's directory stands at its end. After an exception above this is not reached, and what
  // the sink has received is no complete archive.
  zip.close();
  return res;
}

// Escapes the segments one by one and keeps the slashes between them: "a b/c" becomes "a%20b/c".
// Escaping the whole text at once would turn the separators into part of a name.
std::string mbPathEscape(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    out += pathEscape(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Prepares one PUT to an upload session. It sets no Authorization header, because the address of a
// session carries its own permission.
HttpExchange mbNewReq(const CancelCtx& ctx, const std::string& method, const std::string& url,
                      std::string body) {
  // Also catches the empty address that is left when the answer to createUploadSession did not
  // decode.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    throw Error("ungültige Upload-Adresse");
  }
  HttpExchange req;
  req.method = method;
  req.url = url;
  req.headers.set("User-Agent", std::string(kMbUserAgent));
  // Has to be read before the body is moved away two lines below it.
  req.headers.set("Content-Length", std::to_string(body.size()));
  req.body = std::move(body);
  req.timeout = std::chrono::minutes(30);
  req.headerWait = std::chrono::minutes(2);
  req.connectLimit = std::chrono::seconds(20);
  req.noProxy = true;
  // The stop token is captured by value, so the callback does not depend on ctx staying alive.
  req.cancelled = [stop = ctx.stopToken()] { return stop.stop_requested(); };
  return req;
}

// Returns the id of a folder and creates what is missing, parents first: "A/B" asks for "A", which
// asks for "", the root of the drive. The ids are kept in folders_, so many files in one folder
// cost one lookup.
std::string mbUploader::ensureFolder(const CancelCtx& ctx, const std::string& path) {
  if (auto it = folders_.find(path); it != folders_.end()) return it->second;
  std::string id;
  if (path.empty()) {
    Json root;
    g_.GetJSON(ctx, frDrivePath(drive_) + "/root?$select=id", 1, nullptr, root);
    id = js(root, "id");
  } else {
    const size_t slash = path.rfind('/');
    const std::string parentPath = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string parent = ensureFolder(ctx, parentPath);
    // With "fail" Graph answers 409 for a name that is taken, and the existing folder is then
    // looked up and used. "rename" would make a second folder beside it. Other errors are passed
    // on.
    const std::string body = toJson(Json{
        {"name", name}, {"folder", Json::object()}, {"@microsoft.graph.conflictBehavior", "fail"}});
    try {
      const mbResponse r =
          g_.Do(ctx, "POST", frDrivePath(drive_) + "/items/" + pathEscape(parent) + "/children",
                nullptr, 2, &body);
      id = js(frParse(r.body), "id");
    } catch (const mbHTTPError& e) {
      if (e.Status != 409) throw;
      Json existing;
      g_.GetJSON(ctx,
                 frDrivePath(drive_) + "/items/" + pathEscape(parent) + ":/" + pathEscape(name) +
                     "?$select=id,folder",
                 1, nullptr, existing);
      id = js(existing, "id");
    }
  }
  // An exception leaves before this line, so a folder that failed is not cached and is tried again
  // for the next file.
  folders_[path] = id;
  return id;
}

mbUploader::Uploaded mbUploader::upload(const CancelCtx& ctx, const std::string& folderID,
                                        const std::string& name, int64_t size,
                                        const std::function<size_t(std::string&, size_t)>& read,
                                        const std::string& mod, const std::string& created) {
  // The id and name are joined in Graph's path form; the closing colon ends the path so that
  // "/content" or "/createUploadSession" can follow.
  const std::string target =
      frDrivePath(drive_) + "/items/" + pathEscape(folderID) + ":/" + pathEscape(name) + ":";
  Json times = {{"lastModifiedDateTime", mod}, {"createdDateTime", created}};
  if (size <= kFrSmallUpload) {
    std::string content;
    // A negative stored size is treated as 0, here and in the comparison below.
    read(content, size_t(std::max<int64_t>(size, 0)));
    // Compared before the PUT, so that a file whose chunks yield too few bytes is not created at
    // all.
    if (int64_t(content.size()) != std::max<int64_t>(size, 0)) {
      throw Error("Inhalt kürzer als die gespeicherte Größe");
    }
    Headers h;
    h.set("Content-Type", "application/octet-stream");
    const mbResponse r = g_.Do(
        ctx, "PUT", target + "/content?@microsoft.graph.conflictBehavior=rename", &h, 2, &content);
    const Json v = frParse(r.body);
    // The plain PUT carries content only, so the times need a second request. If that fails, the
    // file is kept with the times of the upload.
    if (!mod.empty()) {
      const std::string patch = toJson(Json{{"fileSystemInfo", times}});
      try {
        g_.Do(ctx, "PATCH", frDrivePath(drive_) + "/items/" + pathEscape(js(v, "id")), nullptr, 2,
              &patch);
      } catch (const std::exception&) {
        // The failed PATCH is ignored, but a cancelled job must still end here.
        ctx.check();
      }
    }
    return frUploaded(v);
  }

  // A session takes the times along when it is created, so this way needs no PATCH afterwards. As
  // with the small files, "rename" leaves an existing file in place and lets Graph choose another
  // name.
  Json item = {{"@microsoft.graph.conflictBehavior", "rename"}};
  if (!mod.empty()) item["fileSystemInfo"] = times;
  const std::string body = toJson(Json{{"item", std::move(item)}});
  const mbResponse s = g_.Do(ctx, "POST", target + "/createUploadSession", nullptr, 2, &body);
  const std::string url = js(frParse(s.body), "uploadUrl");
  Json last;
  std::string part;
  // 25 MiB go out as parts of 10, 10 and 5 MiB. The last one has the range "bytes
  // 20971520-26214399/26214400": the end is inclusive, hence the - 1 below.
  for (int64_t from = 0; from < size; from += kFrPart) {
    ctx.check();
    const int64_t len = std::min(kFrPart, size - from);
    part.clear();
    if (int64_t(read(part, size_t(len))) != len) {
      throw Error("Inhalt kürzer als die gespeicherte Größe");
    }
    // The part goes straight to the transport and not through Do, so its cost has to be taken from
    // the budget here.
    g_.budget.Take(ctx, 2);
    HttpExchange req = mbNewReq(ctx, "PUT", url, std::move(part));
    req.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", from, from + len - 1, size));
    const HttpReply reply = g_.transport(req);
    // Takes the buffer back from the request, so its memory can serve the next part.
    part = std::move(req.body);
    // A failed part ends the whole upload; nothing is repeated here.
    if (reply.status >= 300) {
      const std::string_view head = cutRunes(reply.body, 200);
      throw Error(fmt::format("Upload {}: {}{}", reply.status, head,
                              head.size() < reply.body.size() ? "…" : ""));
    }
    // Graph describes the finished file in the answer to the last part, so the earlier answers are
    // not looked at.
    if (from + len >= size) last = frParse(reply.body);
  }
  return frUploaded(last);
}

mbRestoreReq mbReadRestoreReq(const Json& v) {
  mbRestoreReq r;
  r.Snapshot = js(v, "snapshot");
  r.Items = memberStrings(v, "items");
  r.Mode = js(v, "mode");
  r.User = js(v, "user");
  r.DriveID = js(v, "driveId");
  r.Folder = js(v, "folder");
  r.Reason = js(v, "reason");
  r.Actor = js(v, "actor");
  r.Ticket = js(v, "ticket");
  return r;
}

// Settles the target first, where an error ends the job at once. Then it uploads file by file: a
// failure there becomes a warning and a log entry, and the loop goes on. If any file is missing at
// the end, the job still fails, but with its full Result.
void runRestore(mbJob& job, const CancelCtx& ctx, const mbRestoreReq& req) {
  mbRepo& repo = *job.repo;
  const mbSnapshot snap = findSnapshot(ctx, repo, req.Snapshot);
  if (snap.Kind != "drive") throw Error("Rücksicherung von Dateien nur aus Datei-Ständen");
  const mbItemMap items = DriveItems(repo, ctx, snap);
  mbSelection sel = mbCollect(items, req.Items);
  if (sel.files.empty()) throw Error("keine Dateien in der Auswahl");

  std::string drive, base;
  std::vector<std::string> rel;
  if (req.Mode == "other") {
    if (!job.gw) throw Error("keine Rücksicherungs-App (Schreibweg)");
    if (!req.DriveID.empty()) {
      drive = req.DriveID;
    } else if (!req.User.empty()) {
      try {
        Json d;
        job.gw->GetJSON(ctx, "/users/" + pathEscape(req.User) + "/drive?$select=id", 1, nullptr, d);
        drive = js(d, "id");
      } catch (const std::exception& e) {
        // Comes first so that a cancelled job ends as cancelled and not as a problem with the
        // target drive.
        ctx.check();
        throw Error(fmt::format("Ziel-OneDrive {}: {}", req.User, e.what()));
      }
    } else {
      drive = snap.Unit;
    }
    base = std::string(trim(req.Folder, "/"));
    if (base.empty()) {
      // Without a folder the files go into one named after the current minute, which keeps them
      // apart from the user's own.
      base = "Pelkar-Wiederherstellung/" + frStamp(job.svc ? job.svc->clock() : Time::now());
    }
    // The path here runs from the root of the drive, not from the selection: "/A/B/c.txt" lands
    // under base as "A/B/c.txt" even if only the file was chosen. The substr drops the leading
    // slash.
    for (const mbItem* f : sel.files) rel.push_back(mbItemPath(items, f->ID).substr(1));
  } else if (req.Mode == "original") {
    if (!job.gw) throw Error("keine Rücksicherungs-App (Schreibweg)");
    drive = snap.Unit;
    // Items cannot be empty here, because the selection gave at least one file. If folder "/A/B"
    // was chosen, base is "A" and the relative path "B/c.txt", which together lead back to
    // "A/B/c.txt".
    if (auto first = items.find(req.Items.front()); first != items.end()) {
      const std::string p = mbItemPath(items, first->second.Parent);
      base = p == "/" ? "" : p.substr(1);
    }
    for (const mbItem* f : sel.files) rel.push_back(sel.rel.at(f->ID));
  } else {
    throw Error("Ziel fehlt (original oder other)");
  }

  // One uploader serves the whole run, so the files share its folder cache.
  mbUploader up(*job.gw, drive);
  const int64_t total = int64_t(sel.files.size());
  job.setPhase("Rücksicherung", total);
  int64_t restored = 0, renamed = 0, bytes = 0;
  Json log = Json::array();
  for (size_t i = 0; i < sel.files.size(); ++i) {
    ctx.check();
    const mbItem& f = *sel.files[i];
    const std::string& path = rel[i];
    job.progress(int64_t(i), path);
    Json entry = {{"path", path}, {"ok", false}};
    // Records one file as failed; "ok" keeps its initial false. The caller continues with the next
    // file.
    auto failed = [&](const std::string& warning, const std::string& err) {
      job.warn(warning);
      entry["error"] = err;
      log.push_back(entry);
    };
    // Tested before the folder is created, so a file without stored content leaves no empty folder
    // of its own in the target.
    if (f.Chunks.empty() && f.Size > 0) {
      failed(path + ": kein gespeicherter Inhalt", "kein gespeicherter Inhalt");
      continue;
    }
    // Splits the joined path at its last slash: base "A" and path "B/c.txt" give folder "A/B" and
    // name "c.txt". Without a slash the folder is empty, which ensureFolder takes as the root.
    std::string full = cleanPath(base.empty() ? path : base + "/" + path);
    full = std::string(trim(full, "/"));
    const size_t slash = full.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : full.substr(0, slash);
    const std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    std::string folderID;
    try {
      folderID = up.ensureFolder(ctx, folder);
    } catch (const std::exception& e) {
      // Cancellation has to leave the loop here; otherwise the remaining files would be logged as
      // failed one after another.
      ctx.check();
      failed(path + ": Ordner: " + mbFriendlyErr(e, kFrWriteHint), e.what());
      continue;
    }
    mbContentReader content(repo, ctx, f);
    mbUploader::Uploaded got;
    const int64_t size = std::max<int64_t>(f.Size, 0);
    try {
      got = up.upload(
          ctx, folderID, name, size,
          [&content](std::string& out, size_t n) { return content.read(out, n); }, f.Mod,
          f.Created);
    } catch (const std::exception& e) {
      ctx.check();
      failed(path + ": " + mbFriendlyErr(e, kFrWriteHint), e.what());
      continue;
    }
    job.Bytes += size;
    bytes += size;
    ++restored;
    // The upload asks for a new name on conflict, so a name that was taken shows up as a different
    // one in the answer.
    if (got.name != name) ++renamed;
    entry["ok"] = true;
    entry["name"] = got.name;
    // True also when Graph returned no quickXorHash. It therefore means that no mismatch was seen,
    // not that the content was compared.
    entry["hashOk"] = got.qxh.empty() || got.qxh == f.OurQXH;
    log.push_back(entry);
  }
  job.progress(total, "");
  {
    // Result belongs to the shared state of the job, so it is filled under the job's lock and in
    // one go.
    std::lock_guard lock(job.mu);
    job.Result["restored"] = restored;
    job.Result["renamed"] = renamed;
    job.Result["bytes"] = bytes;
    job.Result["files"] = total;
    job.Result["target"] = {{"drive", drive}, {"folder", base}, {"mode", req.Mode}};
    job.Result["log"] = std::move(log);
  }
  // Thrown after Result is filled, so a partly failed restore keeps its counts and its log.
  if (restored < total) {
    throw Error(fmt::format("{} von {} Dateien nicht zurückgesichert", total - restored, total));
  }
}

// ---- records

Json mbDriveJSON(const mbDrive& d) {
  Json j = {{"id", d.ID}, {"name", d.Name}, {"type", d.Type}};
  if (!d.Owner.empty()) j["owner"] = d.Owner;
  if (!d.WebURL.empty()) j["webUrl"] = d.WebURL;
  if (!d.Site.empty()) j["site"] = d.Site;
  return j;
}

// A field that mbDriveJSON left out comes back empty, so both functions have to change together.
mbDrive mbReadDrive(const Json& v) {
  mbDrive d;
  d.ID = exactText(v, "id");
  d.Name = exactText(v, "name");
  d.Type = exactText(v, "type");
  d.Owner = exactText(v, "owner");
  d.WebURL = exactText(v, "webUrl");
  d.Site = exactText(v, "site");
  return d;
}

// These keys are the stored format. Empty texts, false flags and a size of 0 are left out, and
// mbReadItem reads their absence as just those values. A key renamed here would make that field
// disappear from lists already stored.
void mbWriteItem(JsonWriter& w, const mbItem& it) {
  auto str = [&w](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    w.key(k);
    w.string(v);
  };
  auto yes = [&w](std::string_view k, bool v) {
    if (!v) return;
    w.key(k);
    w.boolean(true);
  };
  w.beginObject();
  w.key("id");
  w.string(it.ID);
  str("p", it.Parent);
  w.key("n");
  w.string(it.Name);
  yes("f", it.Folder);
  yes("r", it.Root);
  if (it.Size != 0) {
    w.key("s");
    w.integer(it.Size);
  }
  str("m", it.Mod);
  str("c", it.Created);
  str("mb", it.ModBy);
  str("t", it.CTag);
  str("q", it.QXH);
  str("oq", it.OurQXH);
  str("h", it.SHA);
  if (!it.Chunks.empty()) {
    w.key("k");
    w.beginArray();
    for (const std::string& c : it.Chunks) w.string(c);
    w.endArray();
  }
  yes("x", it.Pending);
  str("e", it.Err);
  yes("sh", it.Shared);
  str("pm", it.Perms);
  str("lk", it.Links);
  w.endObject();
}

mbItem mbReadItem(const Json& v) {
  mbItem it;
  it.ID = exactText(v, "id");
  it.Parent = exactText(v, "p");
  it.Name = exactText(v, "n");
  it.Folder = exactTrue(v, "f");
  it.Root = exactTrue(v, "r");
  it.Size = drWhole(v, "s");
  it.Mod = exactText(v, "m");
  it.Created = exactText(v, "c");
  it.ModBy = exactText(v, "mb");
  it.CTag = exactText(v, "t");
  it.QXH = exactText(v, "q");
  it.OurQXH = exactText(v, "oq");
  it.SHA = exactText(v, "h");
  it.Chunks = memberStrings(v, "k");
  it.Pending = exactTrue(v, "x");
  it.Err = exactText(v, "e");
  it.Shared = exactTrue(v, "sh");
  it.Perms = exactText(v, "pm");
  it.Links = exactText(v, "lk");
  return it;
}

std::string mbDriveStateJSON(const mbDriveState& st) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("drive");
  w.value(mbDriveJSON(st.Drive));
  if (!st.DeltaLink.empty()) {
    w.key("deltaLink");
    w.string(st.DeltaLink);
  }
  if (!st.NextLink.empty()) {
    w.key("nextLink");
    w.string(st.NextLink);
  }
  if (st.Resync) {
    w.key("resync");
    w.boolean(true);
  }
  // The set is stored as an object with the value true for each id; the reader accepts an id only
  // with exactly that value.
  if (!st.Seen.empty()) {
    w.key("seen");
    w.beginObject();
    for (const std::string& id : st.Seen) {
      w.key(id);
      w.boolean(true);
    }
    w.endObject();
  }
  w.key("items");
  w.beginObject();
  for (const auto& [id, it] : st.Items) {
    w.key(id);
    mbWriteItem(w, it);
  }
  w.endObject();
  w.key("lastFull");
  w.time(st.LastFull);
  if (st.Resyncs != 0) {
    w.key("resyncs");
    w.integer(st.Resyncs);
  }
  w.key("lastPerms");
  w.time(Time());
  w.endObject();
  return out;
}

// Parts that are missing or of the wrong kind keep their defaults, so an incomplete state still
// loads.
mbDriveState mbReadDriveState(const Json& v) {
  mbDriveState st;
  if (const Json* d = exactObject(v, "drive")) st.Drive = mbReadDrive(*d);
  st.DeltaLink = exactText(v, "deltaLink");
  st.NextLink = exactText(v, "nextLink");
  st.Resync = exactTrue(v, "resync");
  if (const Json* seen = exactObject(v, "seen")) {
    for (auto it = seen->begin(); it != seen->end(); ++it) {
      if (it.value() == true) st.Seen.insert(it.key());
    }
  }
  if (const Json* items = exactObject(v, "items")) {
    for (auto it = items->begin(); it != items->end(); ++it) {
      if (!it.value().is_object()) continue;
      mbItem item = mbReadItem(it.value());
      // The key of the entry stands in for an id that the record itself lacks.
      if (item.ID.empty()) item.ID = it.key();
      st.Items[it.key()] = std::move(item);
    }
  }
  if (const std::string lf = exactText(v, "lastFull"); !lf.empty()) {
    // A time that does not parse leaves LastFull at its default.
    if (auto t = parseRFC3339(lf)) st.LastFull = *t;
  }
  st.Resyncs = drWhole(v, "resyncs");
  return st;
}

// "roles" and "kind" are written even when empty, the rest only when set. repoShareDetail reads
// these keys for the list of shared items, so renaming one here would empty its texts.
void mbWritePermEntry(JsonWriter& w, const mbPermEntry& p) {
  w.beginObject();
  w.key("roles");
  w.beginArray();
  for (const std::string& r : p.Roles) w.string(r);
  w.endArray();
  w.key("kind");
  w.string(p.Kind);
  auto str = [&w](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    w.key(k);
    w.string(v);
  };
  str("linkType", p.LinkType);
  str("linkScope", p.LinkScope);
  str("expires", p.Expires);
  if (p.Password) {
    w.key("password");
    w.boolean(true);
  }
  if (!p.Principals.empty()) {
    w.key("principals");
    w.beginArray();
    for (const std::string& s : p.Principals) w.string(s);
    w.endArray();
  }
  if (p.Inherited) {
    w.key("inherited");
    w.boolean(true);
  }
  if (p.External) {
    w.key("external");
    w.boolean(true);
  }
  w.endObject();
}

// An address belongs to a domain when it ends in "@" or "." plus that domain, so subdomains count
// and a name that merely ends in the same letters does not. The address is lower-cased but the
// domains are not, so they have to be passed in lower case.
bool mbInDomains(std::string_view address, const std::vector<std::string>& domains) {
  const std::string a = toLower(address);
  for (const std::string& d : domains) {
    // An empty domain would match an address that ends in "@" or ".".
    if (d.empty()) continue;
    if (std::string_view(a).ends_with("@" + d) || std::string_view(a).ends_with("." + d)) {
      return true;
    }
  }
  return false;
}

// Turns one Graph permission into an entry. flags is only added to, so a caller can gather the
// marks of several permissions in one set.
mbPermEntry mbPermFromGraph(const Json& perm, const std::vector<std::string>& domains,
                            std::set<std::string>& flags) {
  mbPermEntry e;
  if (const Json* roles = memberArray(perm, "roles")) {
    for (const Json& r : *roles)
      e.Roles.push_back(r.is_string() ? r.get<std::string>() : goPrint(r));
  }
  // The presence of the object is enough; its content is not read.
  e.Inherited = exactObject(perm, "inheritedFrom") != nullptr;
  e.Expires = exactText(perm, "expirationDateTime");
  e.Password = exactTrue(perm, "hasPassword");
  const Json* link = exactObject(perm, "link");
  if (link) {
    e.Kind = "link";
    e.LinkType = exactText(*link, "type");
    e.LinkScope = exactText(*link, "scope");
    if (e.LinkScope == "anonymous") flags.insert("anonym");
    if (e.LinkScope == "organization") flags.insert("organisation");
  }
  auto grantee = [&](const Json& set) {
    for (std::string_view facet : {"user", "siteUser", "group", "siteGroup", "application"}) {
      const Json* f = exactObject(set, facet);
      if (!f) continue;
      // A link has set its kind already and keeps it. Otherwise the first facet found, in the
      // order listed above, gives the kind.
      if (e.Kind.empty()) e.Kind = std::string(facet);
      const std::string name = goPrint(f->value("displayName", Json()));
      std::string addr = exactText(*f, "email");
      if (addr.empty()) addr = exactText(*f, "loginName");
      // Without an address the grantee cannot be judged as external, so just the name is noted.
      if (addr.empty()) {
        e.Principals.push_back(name);
        continue;
      }
      e.Principals.push_back(name + " <" + addr + ">");
      const std::string low = toLower(addr);
      // Guest accounts carry "#EXT#" in their login name, compared here in lower case. Otherwise
      // an address counts as external when it has an "@" and lies outside the customer's domains;
      // a login name without "@" does not.
      if (low.find("#ext#") != std::string::npos ||
          (low.find('@') != std::string::npos && !mbInDomains(low, domains))) {
        e.External = true;
        flags.insert("extern");
      }
    }
  };
  if (const Json* g = exactObject(perm, "grantedToV2")) grantee(*g);
  if (const Json* list = memberArray(perm, "grantedToIdentitiesV2")) {
    for (const Json& g : *list) {
      if (g.is_object()) grantee(g);
    }
  }
  // Has to come after both lists of grantees, since it marks a link that names particular people.
  if (link && !e.Principals.empty()) flags.insert("benutzer");
  return e;
}

// Chunks and the permission list are the blobs an item refers to. If an item gains another blob
// id, it must be added here, or that blob will be missing from the live set.
void mbItemLive(const mbItem& it, mbBlobSet& live) {
  live.insert(it.Chunks.begin(), it.Chunks.end());
  if (!it.Perms.empty()) live.insert(it.Perms);
}

// A list that cannot be read throws, so its blobs are not silently missing from the set.
void mbDriveLive(const CancelCtx& ctx, mbRepo& repo, const mbSnapshot& snap,
                 std::set<std::string>& live) {
  for (const auto& [id, it] : DriveItems(repo, ctx, snap)) mbItemLive(it, live);
}

void mbDriveStatesLive(mbService& svc, const std::string& customer, mbBlobSet& live) {
  std::error_code ec;
  // Adds the blobs named by the saved drive states to those of the snapshots. A missing folder
  // gives no states, thanks to the error code.
  for (const auto& e : std::filesystem::directory_iterator(svc.tdir(customer) + "/laufwerke", ec)) {
    if (e.path().extension() != ".enc") continue;
    if (std::optional<Json> st = svc.loadDriveState(customer, e.path().stem().string())) {
      // The decoded state is a temporary, but the range binds to its member directly, which keeps
      // it alive until the loop ends.
      for (const auto& [id, it] : mbReadDriveState(*st).Items) mbItemLive(it, live);
    }
  }
}

}  // namespace pelkar
