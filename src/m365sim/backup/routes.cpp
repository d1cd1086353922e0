// The Graph routes the backup service reads and restores through: drives, backup mailboxes,
// archive mailboxes with export and import sessions, and the import host itself.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/url.h"
#include "base/mail/summary.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/backup/backup.h"

namespace pelkar {

namespace {

// Page size of the message delta. Being this small, it makes a folder with eight new messages
// already need a second page, so a client has to follow the next link.
constexpr size_t kDeltaPage = 7;
// Upper bound for the ids of one export call. The error text in admin() spells the number out, so
// the two have to change together.
constexpr size_t kMaxExport = 20;

// What a route handler needs for one request. Apart from the base link, which it owns, it holds
// only references, so it must not outlive the call of graphBackup() that builds it. Handlers that
// return bool answer true once a response has been written, and false when the route is not theirs
// and nothing has been written.
struct Ctx {
  msSim& sim;
  ResponseWriter& w;
  Request& r;
  simTenant& t;
  simBkTenant& bk;
  const simSegments& segs;
  const Json& body;
  std::string base;  // the Graph base link
};

void notFound(ResponseWriter& w, std::string_view code, std::string_view message) {
  simError(w, 404, code, message);
}

// Joins the segments from index `from` on with slashes and no leading slash; a `from` at or past
// the end gives an empty string.
std::string joined(const simSegments& segs, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < segs.size(); ++i) {
    if (i > from) out += '/';
    out += segs[i];
  }
  return out;
}

// Reads a number only if it fills the whole text. Empty text, trailing characters ("12x") and
// values beyond 64 bits all give 0, which messageDelta() takes as "from the beginning".
int64_t decimal(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// ---- drives

std::string nextFree(const std::vector<simBkFile>& items, const std::string& parent,
                     const std::string& name) {
  auto taken = [&](const std::string& n) {
    for (const simBkFile& f : items) {
      if (f.Parent == parent && f.Name == n) return true;
    }
    return false;
  };
  if (!taken(name)) return name;
  const size_t dot = name.rfind('.');
  // A dot in first place does not start an extension, so a taken ".env" becomes ".env 2" and not "
  // 2.env".
  const bool ext = dot != std::string::npos && dot > 0;
  const std::string stem = ext ? name.substr(0, dot) : name;
  const std::string tail = ext ? name.substr(dot) : std::string();
  for (int k = 2;; ++k) {
    const std::string c = fmt::format("{} {}{}", stem, k, tail);
    if (!taken(c)) return c;
  }
}

// Graph lets "root" stand for the drive's root item wherever an item id goes
// ("items/root:/a.txt:/content", "items/root/children"); the root is the drive's first item.
std::string_view itemIdOf(const std::vector<simBkFile>& items, std::string_view id) {
  return id == "root" && !items.empty() ? std::string_view(items.front().ID) : id;
}

// Returns a pointer into the vector, or null for an unknown id. Adding or removing items can
// invalidate it.
simBkFile* itemOf(std::vector<simBkFile>& items, std::string_view id) {
  id = itemIdOf(items, id);
  for (simBkFile& f : items) {
    if (f.ID == id) return &f;
  }
  return nullptr;
}

// The first item called `name` directly below `parent`, in stored order.
simBkFile* childOf(std::vector<simBkFile>& items, std::string_view parent, std::string_view name) {
  for (simBkFile& f : items) {
    if (f.Parent == parent && f.Name == name) return &f;
  }
  return nullptr;
}

// A new item at the end of the drive, numbered and stamped as a change of the drive.
simBkFile& addItem(Ctx& c, std::vector<simBkFile>& items, std::string_view prefix,
                   std::string parent, std::string name, bool folder, std::string data) {
  // One counter per tenant gives both the id suffix and the change number: if it stands at 41, the
  // next upload becomes "up-42" with change number 42. Drawing both from it keeps ids unique
  // across drives and puts the item after each delta token issued so far.
  const int64_t n = ++c.bk.seq;
  items.push_back(simBkFile{std::string(prefix) + std::to_string(n), std::move(parent),
                            std::move(name), folder, std::move(data), simNow(c.sim), n});
  // The reference points into the vector and holds only until the next item is added or removed.
  return items.back();
}

// Removes the item with everything below it, each leaving what the delta reports.
void removeItem(Ctx& c, const std::string& drive, std::vector<simBkFile>& items,
                const std::string& id) {
  // Collects the subtree level by level: the list grows while the outer loop walks it, so the
  // children of newly found folders are visited too. The loop uses an index because push_back may
  // move the list's storage.
  std::vector<std::string> doomed{id};
  for (size_t i = 0; i < doomed.size(); ++i) {
    for (const simBkFile& f : items) {
      if (f.Parent == doomed[i]) doomed.push_back(f.ID);
    }
  }
  // The whole subtree shares one change number, higher than the tokens issued before. A client
  // holding token 20 gets a deletion numbered 21, and with it the entries for everything below the
  // item.
  const int64_t n = ++c.bk.seq;
  std::vector<simBkGone>& gone = c.bk.gone[drive];
  std::erase_if(items, [&](const simBkFile& f) {
    if (std::find(doomed.begin(), doomed.end(), f.ID) == doomed.end()) return false;
    gone.push_back(simBkGone{f.ID, f.Parent, f.Name, n});
    return true;
  });
}

void deleteItem(Ctx& c, const std::string& drive, std::vector<simBkFile>& items,
                const std::string& id) {
  const simBkFile* f = itemOf(items, id);
  if (!f) return notFound(c.w, "itemNotFound", "Element nicht gefunden");
  // An empty parent marks the root item. It has to stay, since itemIdOf(), byPath() and the root
  // route all take the first item for the root.
  if (f->Parent.empty()) {
    return simError(c.w, 400, "invalidRequest", "Das Stammverzeichnis ist nicht löschbar");
  }
  removeItem(c, drive, items, id);
  simNoContent(c.w);
}

void sendContent(Ctx& c, const simBkFile* f) {
  if (!f || f->Folder) return notFound(c.w, "itemNotFound", "Datei nicht gefunden");
  c.w.header().set("Content-Type", "application/octet-stream");
  c.w.writeHeader(200);
  c.w.write(f->Data);
}

// New content for a file that exists: its id stays, its content tag and time move on.
void replaceContent(Ctx& c, simBkFile* f) {
  if (!f) return notFound(c.w, "itemNotFound", "Element nicht gefunden");
  if (f->Folder) return simError(c.w, 400, "invalidRequest", "Ordner haben keinen Inhalt");
  f->Data = c.sim.raw;
  // Rev marks the new content, while the new change number lets driveDelta() report the file again
  // to clients whose token is older.
  ++f->Rev;
  f->Seq = ++c.bk.seq;
  f->Mod = simNow(c.sim);
  simJSON(c.w, 200, simBkItemJSON(*f));
}

constexpr auto kUploadSessionLife = std::chrono::hours(1);

// A session that takes the file's parts at a URL of its own; the URL alone authorises them,
// so it carries a secret the client cannot guess. Only the renaming conflict behaviour is
// simulated: a taken name gets a number when the last part arrives.
void startUpload(Ctx& c, const std::string& drive, const std::string& parent,
                 const std::string& name) {
  const Json item = simMember(c.body, "item");
  const std::string behaviour = js(item, "@microsoft.graph.conflictBehavior");
  if (!behaviour.empty() && behaviour != "rename") {
    return simError(c.w, 400, "BadRequest", "Nicht simuliert: conflictBehavior " + behaviour);
  }
  // The session is filed under this id, which is also the last path segment of the upload URL;
  // simDriveUploadPut() looks it up there and then compares the token. The target folder already
  // exists at this point, because byPath() makes missing folders before it calls this.
  const std::string id = fmt::format("us-{}", ++c.bk.seq);
  simBkUpload& up = c.bk.uploads[id];
  up.drive = drive;
  up.parent = parent;
  up.name = name;
  // The client may name the file's modification time. It is kept as text until the last part
  // arrives; if it is empty, the time of completion is used instead.
  up.mod = js(simMember(item, "fileSystemInfo"), "lastModifiedDateTime");
  up.token = base64RawUrlEncode(randomBytes(18));
  up.expires = c.sim.now().utc().truncateToSeconds().add(kUploadSessionLife);
  simJSON(c.w, 200,
          Json{{"uploadUrl", "http://" + c.r.host() + "/sim/" + std::string(kSimDriveUploadHost) +
                                 "/" + c.t.ID + "/" + id + "?tempauth=" + up.token},
               {"expirationDateTime", formatRFC3339(up.expires)},
               {"nextExpectedRanges", Json::array({"0-"})}});
}

// Takes a non-negative number off the front of `s` and leaves the rest for the caller. If it
// fails, `s` is unchanged, but `out` may already hold the negative number that was read.
bool readCount(std::string_view& s, int64_t& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec != std::errc() || r.ptr == s.data() || out < 0) return false;
  s.remove_prefix(size_t(r.ptr - s.data()));
  return true;
}

// "bytes first-last/total".
bool readByteRange(std::string_view s, int64_t& first, int64_t& last, int64_t& total) {
  if (!s.starts_with("bytes ")) return false;
  s.remove_prefix(6);
  if (!readCount(s, first) || !s.starts_with('-')) return false;
  s.remove_prefix(1);
  if (!readCount(s, last) || !s.starts_with('/')) return false;
  s.remove_prefix(1);
  return readCount(s, total) && s.empty();
}

// A drive path with ":/": an item addressed by its path below a folder ("items/{id}:/a/b" or
// "root:/a/b"), optionally followed by ":/content" or another action. The raw path is decoded
// once per segment, so a name with a literal per-cent sign keeps it.
void byPath(Ctx& c, std::vector<simBkFile>& items, const std::string& drive) {
  const std::string raw = joined(simRawGraphSegments(c.r));
  const size_t cut = raw.find(":/");
  std::string parent = pathUnescape(raw.substr(0, cut)).value_or("");
  const std::string prefix = "drives/" + drive + "/items/";
  // The root's path form names the root item; its children carry the root's id as parent.
  if (parent == "drives/" + drive + "/root") {
    parent = items.front().ID;
  } else if (parent.starts_with(prefix)) {
    parent = itemIdOf(items, parent.substr(prefix.size()));
  }
  std::string rest = raw.substr(cut + 2);
  std::string action;
  if (const size_t at = rest.find(":/"); at != std::string::npos) {
    action = rest.substr(at + 2);
    rest.resize(at);
  }
  // A path may close with a colon and no action, as in "root:/a/b:"; that colon is not part of the
  // name.
  if (rest.ends_with(':')) rest.pop_back();
  std::vector<std::string> names;
  for (const std::string& seg : split(rest, "/")) {
    // Splitting comes before decoding, so an encoded slash stays inside its name instead of
    // creating a further folder level.
    if (!seg.empty()) names.push_back(pathUnescape(seg).value_or(""));
  }
  const std::string& method = c.r.method();
  const bool session = action == "createUploadSession" && method == "POST";
  if (!action.empty() && action != "content" && !session) {
    return simError(c.w, 400, "BadRequest", "Nicht simuliert: " + method + " " + raw);
  }
  const bool upload = (action == "content" && method == "PUT") || session;
  // Checked before the walk, so that an upload below an unknown item does not create folders that
  // hang from nothing.
  if (!itemOf(items, parent) || names.empty()) {
    return notFound(c.w, "itemNotFound", "Element nicht gefunden");
  }

  // Down the folders of the path; an upload makes those that are missing, as Graph does.
  std::string at = parent;
  // The walk stops before the last name, which is the target itself. For "a/b/c.txt" it handles
  // "a" and "b", and `at` ends as the id of "b". A file in the place of a folder is a conflict for
  // reads and uploads alike.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    const simBkFile* dir = childOf(items, at, names[i]);
    if (dir && !dir->Folder)
      return simError(c.w, 409, "nameAlreadyExists", "Name bereits vorhanden");
    if (!dir && !upload) return notFound(c.w, "itemNotFound", "Element nicht gefunden");
    at = dir ? dir->ID : addItem(c, items, "dir-", at, names[i], true, "").ID;
  }
  const std::string& name = names.back();
  if (session) return startUpload(c, drive, at, name);
  if (upload) {
    // An upload by path does not overwrite: if "c.txt" exists, the new file becomes "c 2.txt".
    // Replacing content goes through the item id and replaceContent().
    const simBkFile& f = addItem(c, items, "up-", at, nextFree(items, at, name), false, c.sim.raw);
    return simJSON(c.w, 201, simBkItemJSON(f));
  }
  simBkFile* f = childOf(items, at, name);
  if (action == "content" && method == "GET") return sendContent(c, f);
  if (!f) return notFound(c.w, "itemNotFound", "Element nicht gefunden");
  if (method == "DELETE") return deleteItem(c, drive, items, std::string(f->ID));
  simJSON(c.w, 200, simBkItemJSON(*f));
}

// The drive's changes since a token: without one every item, with one the items created or
// changed after it and the deletions after it. The token is the tenant's counter when it was
// issued; one that is not such a number, or lies ahead of the counter, asks for a resync.
void driveDelta(Ctx& c, std::vector<simBkFile>& items, const std::string& drive) {
  const std::string token = c.r.query("token");
  // Minus one lies below the change numbers, so a request without a token lists every item. With
  // token 10, an item numbered 10 is left out and one numbered 11 is sent.
  int64_t since = -1;
  if (!token.empty()) {
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), since);
    if (ec != std::errc() || end != token.data() + token.size() || since < 0 || since > c.bk.seq) {
      return simError(c.w, 410, "resyncRequired",
                      "Delta-Token unbekannt – das Laufwerk ist neu aufzuzählen");
    }
  }
  Json list = Json::array();
  for (const simBkFile& f : items) {
    if (f.Seq > since) list.push_back(simBkItemJSON(f));
  }
  // Deletions matter only to a client that already knows the items, so a full listing leaves them
  // out.
  if (since >= 0) {
    for (const simBkGone& g : c.bk.gone[drive]) {
      if (g.Seq <= since) continue;
      list.push_back(Json{{"id", g.ID},
                          {"name", g.Name},
                          {"parentReference", {{"id", g.Parent}}},
                          {"deleted", {{"state", "deleted"}}}});
    }
  }
  simJSON(c.w, 200,
          Json{{"value", std::move(list)},
               {"@odata.deltaLink",
                c.base + "/drives/" + drive + "/root/delta?token=" + std::to_string(c.bk.seq)}});
}

bool drives(Ctx& c) {
  const simSegments& s = c.segs;
  if (s.size() < 3) return false;
  const std::string& d = s[1];
  std::vector<simBkFile>& items = c.bk.drive(c.sim, c.t, d);
  const std::string& method = c.r.method();
  // The path form is tested first, and on the raw segments: there a colon written as %3A inside a
  // name is still encoded and cannot be taken for the separator.
  if (joined(simRawGraphSegments(c.r)).find(":/") != std::string::npos) {
    byPath(c, items, d);
    return true;
  }
  if (method == "GET" && s.size() == 3 && s[2] == "root") {
    simJSON(c.w, 200, simBkItemJSON(items.front()));
    return true;
  }
  if (method == "GET" && s.size() == 4 && s[2] == "root" && s[3] == "delta") {
    driveDelta(c, items, d);
    return true;
  }
  if (s[2] != "items" || s.size() < 4) return false;
  // A copy, because the view can point at the root item's ID inside `items`, and the handlers
  // below add to and remove from that vector. Resolving "root" here also gives new children the
  // root's real id as parent.
  const std::string item(itemIdOf(items, s[3]));
  if (s.size() == 5 && s[4] == "content") {
    if (method == "GET") {
      sendContent(c, itemOf(items, item));
      return true;
    }
    if (method == "PUT") {
      replaceContent(c, itemOf(items, item));
      return true;
    }
  }
  if (method == "POST" && s.size() == 5 && s[4] == "children") {
    const std::string name = js(c.body, "name");
    // Only a folder of the same name in the same place is a conflict here.
    for (const simBkFile& f : items) {
      if (f.Folder && f.Parent == item && f.Name == name) {
        simError(c.w, 409, "nameAlreadyExists", "Name bereits vorhanden");
        return true;
      }
    }
    simJSON(c.w, 201, simBkItemJSON(addItem(c, items, "dir-", item, name, true, "")));
    return true;
  }
  if (method == "PATCH" && s.size() == 4) {
    simJSON(c.w, 200, Json::object());
    return true;
  }
  if (method == "DELETE" && s.size() == 4) {
    deleteItem(c, d, items, item);
    return true;
  }
  return false;
}

bool userDrive(Ctx& c) {
  if (c.segs.size() != 3 || c.segs[2] != "drive" || c.r.method() != "GET") return false;
  const Json* u = c.t.user(c.segs[1]);
  if (!u) {
    notFound(c.w, "itemNotFound", "Benutzer nicht gefunden");
    return true;
  }
  const std::string id = js(*u, "id");
  // The host comes from the tenant domain up to its first dot: "firma.example" gives
  // "firma-my.sharepoint.com".
  const std::string host = c.t.Domain.substr(0, c.t.Domain.find('.')) + "-my.sharepoint.com";
  simJSON(c.w, 200,
          Json{{"id", "od-" + id},
               {"name", "OneDrive"},
               {"driveType", "business"},
               {"webUrl", "https://" + host + "/personal/" + id}});
  return true;
}

bool siteDrives(Ctx& c) {
  if (c.segs.size() != 3 || c.segs[2] != "drives" || c.r.method() != "GET") return false;
  for (const Json& site : c.t.Sites) {
    if (js(site, "id") != c.segs[1]) continue;
    simJSON(c.w, 200,
            Json{{"value",
                  {{{"id", js(site, "_driveId")},
                    {"name", "Dokumente"},
                    {"webUrl", js(site, "webUrl") + "/Freigegebene Dokumente"}}}}});
    return true;
  }
  return false;
}

// ---- backup mailboxes

const simBkFolder* folderRef(const simBkBox& b, std::string_view ref) {
  for (const simBkFolder& f : b.Folders) {
    // A folder answers to its id or, ignoring case, to its well-known name. The check for an empty
    // well-known name keeps an empty `ref` from matching the first folder that has none.
    if (f.ID == ref || (!f.Well.empty() && equalFold(f.Well, ref))) return &f;
  }
  return nullptr;
}

Json folderJSON(const simBkBox& b, const simBkFolder& f) {
  // Both counts are taken anew for each answer, each comparison adding 0 or 1, so no stored total
  // has to be kept in step with the lists.
  int64_t kids = 0, items = 0;
  for (const simBkFolder& o : b.Folders) kids += o.Parent == f.ID;
  for (const simBkMsg& m : b.Msgs) items += m.Folder == f.ID;
  return Json{{"id", f.ID},
              {"displayName", f.Name},
              {"parentFolderId", f.Parent},
              {"childFolderCount", kids},
              {"totalItemCount", items},
              {"isHidden", f.Hidden}};
}

void noFolder(ResponseWriter& w) {
  notFound(w, "ErrorItemNotFound", "Ordner nicht gefunden");
}

// `parent` is taken by value on purpose: a caller passes the ID of a folder inside b.Folders, and
// the push_back below may move those folders. An empty parent makes a top-level folder; names
// clash only among siblings, ignoring case.
void newFolder(Ctx& c, simBkBox& b, const std::string& userId, std::string parent) {
  const std::string name = js(c.body, "displayName");
  for (const simBkFolder& f : b.Folders) {
    if (f.Parent == parent && equalFold(f.Name, name)) {
      return simError(c.w, 409, "ErrorFolderExists",
                      "A folder with the specified name already exists.");
    }
  }
  b.Folders.push_back(simBkFolder{
      "fld-" + userId.substr(0, 8) + "-neu" + std::to_string(++c.bk.seq), name, parent, "", false});
  simJSON(c.w, 201, folderJSON(b, b.Folders.back()));
}

void messageDelta(Ctx& c, simBkBox& b, const simBkFolder& f) {
  std::string since = c.r.query("deltatoken");
  // Tokens are issued as "d" plus a number. A missing or unreadable one gives 0, which starts a
  // full listing.
  if (since.starts_with('d')) since.erase(0, 1);
  const int64_t from = decimal(since);
  // A page starts at a position; a negative one reads as the first.
  const int64_t skipped = std::max<int64_t>(0, decimal(c.r.query("skiptoken")));
  std::vector<const simBkMsg*> cands;
  for (const simBkMsg& m : b.Msgs) {
    if (m.Folder == f.ID && m.Seq > from) cands.push_back(&m);
  }
  // Paging counts positions, so the order has to be the same on each call. Sorted by change
  // number, a message that arrives between two pages lands at the end and does not shift the
  // earlier positions.
  std::stable_sort(cands.begin(), cands.end(),
                   [](const simBkMsg* a, const simBkMsg* z) { return a->Seq < z->Seq; });
  const size_t skip = static_cast<size_t>(skipped);
  Json page = Json::array();
  for (size_t i = skip; i < cands.size() && i < skip + kDeltaPage; ++i) {
    page.push_back(simBkMsgJSON(*cands[i]));
  }
  const std::string link = c.base + "/users/" + pathEscape(c.segs[1]) + "/mailFolders/" +
                           pathEscape(c.segs[3]) + "/messages/delta?";
  Json out{{"value", std::move(page)}};
  // With 16 matching messages, the calls start at 0, 7 and 14 and return 7, 7 and 2. The next link
  // repeats the starting number so that the same set is paged; only the last page hands out the
  // mailbox's current number as the new delta token.
  if (skip + kDeltaPage < cands.size()) {
    out["@odata.nextLink"] =
        fmt::format("{}deltatoken=d{}&skiptoken={}", link, from, skip + kDeltaPage);
  } else {
    out["@odata.deltaLink"] = fmt::format("{}deltatoken=d{}", link, b.Seq);
  }
  simJSON(c.w, 200, out);
}

void importMessage(Ctx& c, simBkBox& b, const simBkFolder& f) {
  std::string text;
  // Base64 in a mail body is usually wrapped into lines, so the line breaks are dropped before
  // decoding. A body that fails to decode is refused before any counter or list changes.
  for (char ch : trimSpace(c.sim.raw)) {
    if (ch != '\r' && ch != '\n') text += ch;
  }
  const auto bytes = base64Decode(text);
  if (!bytes) {
    return simError(c.w, 400, "ErrorMimeContentInvalid", "MIME-Inhalt ist kein gültiges Base64.");
  }
  const mbParsed p = mbParseMail(*bytes);
  simBkMsg m;
  // Two counters are at work: the mailbox's own number orders the message for messageDelta(),
  // while the tenant's number makes the id, padded to five digits, so 42 gives "AAMkBKIMP00042".
  m.Seq = ++b.Seq;
  m.ID = fmt::format("AAMkBKIMP{:05}", ++c.bk.seq);
  m.Folder = f.ID;
  m.Subject = p.Subject;
  m.From = p.From;
  for (const std::string& a : p.To) m.To += (m.To.empty() ? "" : ", ") + a;
  m.Date = p.Date;
  m.Draft = true;
  // The original bytes are kept beside the parsed fields.
  m.Raw = *bytes;
  b.Msgs.push_back(m);
  ++b.Imports;
  simJSON(c.w, 201, simBkMsgJSON(m));
}

// Serves the mailbox routes of a user from the backup store, and returns false for whatever it
// does not handle so that the caller can go on.
bool mailbox(Ctx& c) {
  const simSegments& s = c.segs;
  if (s.size() < 3) return false;
  const bool settings = s[2] == "settings" && s.size() >= 4 && s[3] == "exchange";
  static constexpr std::string_view kWords[] = {"mailFolders", "messages", "contacts",
                                                "contactFolders", "calendars"};
  if (!settings && std::find(std::begin(kWords), std::end(kWords), s[2]) == std::end(kWords)) {
    return false;
  }
  const Json* u = c.t.user(s[1]);
  if (!u) u = c.t.userByAddr(s[1]);
  if (!u) return false;
  const std::string id = js(*u, "id");
  // A user with messages in the tenant's own store, under either address in lower case, is not
  // served from here. The settings route is exempt and still answers with the mailbox ids.
  if (!settings && (c.t.Messages.contains(toLower(js(*u, "userPrincipalName"))) ||
                    c.t.Messages.contains(toLower(js(*u, "mail"))))) {
    return false;
  }
  simBkBox& b = c.bk.box(c.sim, c.t, id);
  const std::string& method = c.r.method();
  const size_t n = s.size();

  if (settings) {
    simJSON(c.w, 200,
            Json{{"id", id}, {"primaryMailboxId", "mbx-" + id}, {"archiveMailboxId", "arc-" + id}});
    return true;
  }
  if (s[2] == "mailFolders") {
    if (n == 3 && method == "GET") {
      const bool hidden = c.r.query("includeHiddenFolders") == "true";
      Json list = Json::array();
      for (const simBkFolder& f : b.Folders) {
        // Only top-level folders are listed, and the one for recoverable deletions is left out
        // even when hidden folders are asked for. It can still be reached by its well-known name
        // through folderRef().
        if (!f.Parent.empty() || f.Well == "recoverableitemsdeletions") continue;
        if (f.Hidden && !hidden) continue;
        list.push_back(folderJSON(b, f));
      }
      simJSON(c.w, 200, Json{{"value", std::move(list)}});
      return true;
    }
    if (n == 3 && method == "POST") {
      newFolder(c, b, id, "");
      return true;
    }
    if (n < 4) return false;
    const simBkFolder* f = folderRef(b, s[3]);
    if (n == 5 && s[4] == "childFolders" && (method == "POST" || method == "GET")) {
      if (!f) {
        noFolder(c.w);
      } else if (method == "POST") {
        newFolder(c, b, id, f->ID);
      } else {
        const std::string filter = c.r.query("$filter");
        Json list = Json::array();
        for (const simBkFolder& k : b.Folders) {
          if (k.Parent != f->ID) continue;
          // The filter is not parsed: a folder stays if its name appears in quotes somewhere in
          // the text. "displayName eq 'Projekte'" keeps "Projekte" but not "Pro", because the
          // quotes are part of the comparison.
          if (!filter.empty() && filter.find("'" + k.Name + "'") == std::string::npos) continue;
          list.push_back(folderJSON(b, k));
        }
        simJSON(c.w, 200, Json{{"value", std::move(list)}});
      }
      return true;
    }
    if (n == 4 && method == "GET") {
      if (!f) return false;
      simJSON(c.w, 200, folderJSON(b, *f));
      return true;
    }
    if (n == 6 && method == "GET" && s[4] == "messages" && s[5] == "delta") {
      if (!f) {
        noFolder(c.w);
      } else {
        messageDelta(c, b, *f);
      }
      return true;
    }
    // Only a text/plain body is taken as a MIME import; the prefix test allows parameters such as
    // a charset after it. Other content types fall through to the false below.
    if (n == 5 && method == "POST" && s[4] == "messages" &&
        toLower(c.r.header("Content-Type")).starts_with("text/plain")) {
      if (!f) return false;
      importMessage(c, b, *f);
      return true;
    }
    return false;
  }
  if (s[2] == "messages" && n == 5 && method == "GET" && s[4] == "$value") {
    for (const simBkMsg& m : b.Msgs) {
      if (m.ID != s[3]) continue;
      c.w.header().set("Content-Type", "message/rfc822");
      c.w.writeHeader(200);
      c.w.write(simBkMIME(m));
      return true;
    }
    return false;
  }
  if (s[2] == "contacts" && n == 3 && method == "GET") {
    simJSON(c.w, 200, Json{{"value", b.Contacts}});
    return true;
  }
  if ((s[2] == "contactFolders" || s[2] == "calendars") && method == "POST") {
    const int64_t seq = ++c.bk.seq;
    // These posts are only recorded, with their path and body. The list is shared with
    // simImport(), which derives its item ids from the list's length.
    c.bk.imported.push_back(Json{{"path", joined(s)}, {"body", c.body}});
    simJSON(c.w, 201, Json{{"id", "neu-" + std::to_string(seq)}});
    return true;
  }
  return false;
}

// ---- archive mailboxes

bool admin(Ctx& c) {
  const simSegments& s = c.segs;
  if (s.size() < 5 || s[1] != "exchange" || s[2] != "mailboxes") return false;
  const std::string& mbx = s[3];
  // The box is fetched before the route is known, so even a request that ends in false has asked
  // for it.
  simBkBox& b = c.bk.archiveBox(mbx);
  const std::string& method = c.r.method();
  if (method == "GET" && s.size() == 5 && s[4] == "folders") {
    Json list = Json::array();
    for (const simBkFolder& f : b.Folders) {
      int64_t items = 0;
      for (const simBkMsg& m : b.Msgs) items += m.Folder == f.ID;
      list.push_back(Json{{"id", f.ID},
                          {"displayName", f.Name},
                          {"parentFolderId", ""},
                          {"totalItemCount", items},
                          {"childFolderCount", 0}});
    }
    simJSON(c.w, 200, Json{{"value", std::move(list)}});
    return true;
  }
  if (method == "GET" && s.size() == 8 && s[4] == "folders" && s[6] == "items" && s[7] == "delta") {
    Json list = Json::array();
    // The token knows just two states: without "fertig" the folder's whole content is sent, with
    // it an empty list. Messages are therefore not reported one by one as they change.
    if (c.r.query("token") != "fertig") {
      for (const simBkMsg& m : b.Msgs) {
        if (m.Folder != s[5]) continue;
        list.push_back(Json{{"id", m.ID},
                            {"type", "IPM.Note"},
                            {"subject", m.Subject},
                            {"createdDateTime", formatRFC3339(m.Date)},
                            {"size", 1234}});
      }
    }
    simJSON(c.w, 200,
            Json{{"value", std::move(list)},
                 {"@odata.deltaLink", c.base + "/admin/exchange/mailboxes/" + mbx + "/folders/" +
                                          s[5] + "/items/delta?token=fertig"}});
    return true;
  }
  if (method == "POST" && s.size() == 5 && s[4] == "exportItems") {
    const auto ids = c.body.find("itemIds");
    const Json none = Json::array();
    // A missing or non-array "itemIds" counts as an empty list and gives an empty result. `none`
    // is a named object so that the reference has something to bind to without copying the
    // request's list.
    const Json& list = ids != c.body.end() && ids->is_array() ? *ids : none;
    if (list.size() > kMaxExport) {
      simError(c.w, 400, "ErrorInvalidRequest", "Höchstens 20 Elemente je Aufruf.");
      return true;
    }
    Json out = Json::array();
    for (const Json& e : list) {
      // The id is wrapped in a small object because js() reads a member by its name. Ids are not
      // looked up in the mailbox; each one gets a data block built from the mailbox and the id
      // itself.
      const std::string id = js(Json{{"v", e}}, "v");
      out.push_back(
          Json{{"itemId", id},
               {"changeKey", "ck"},
               {"data", base64Encode("FTS-SIM|" + mbx + "|" + id + "|" + std::string(500, 'x'))}});
    }
    simJSON(c.w, 200, Json{{"value", std::move(out)}});
    return true;
  }
  if (method == "POST" && s.size() == 5 && s[4] == "createImportSession") {
    // The URL alone authorises the upload, so it carries a secret the client cannot guess.
    const std::string token = base64RawUrlEncode(randomBytes(18));
    const Time expires = c.sim.now().utc().truncateToSeconds().add(std::chrono::hours(1));
    // The token is the key of the session; simImport() finds it by the last path segment and also
    // compares the mailbox named in the URL.
    c.bk.imports[token] = simBkImport{mbx, expires};
    simJSON(c.w, 200,
            Json{{"importUrl", "http://" + c.r.host() + "/sim/" + std::string(kImportHost) + "/" +
                                   c.t.ID + "/" + pathEscape(mbx) + "/" + token},
                 {"expirationDateTime", formatRFC3339(expires)}});
    return true;
  }
  return false;
}

}  // namespace

// Entry point for the Graph routes: builds the context and picks a handler by the first segment.
// `segs` must not be empty. The result false means that nothing was answered here.
bool graphBackup(msSim& sim, ResponseWriter& w, Request& r, simTenant& t, const simSegments& segs,
                 const Json& body) {
  simBkTenant& bk = simBkOf(t);
  Ctx c{sim, w,    r,    t,
        bk,  segs, body, "http://" + r.host() + "/sim/" + std::string(kGraphHost) + "/v1.0"};
  const std::string& first = segs[0];
  // The drive route is tried first, since it accepts only its one exact form and leaves everything
  // else to mailbox().
  if (first == "users") return userDrive(c) || mailbox(c);
  if (first == "sites") return siteDrives(c);
  if (first == "drives") return drives(c);
  if (first == "admin") return admin(c);
  return false;
}

// Takes the parts of a session opened by startUpload(), at a path of tenant id and session id. The
// file enters the drive only with its last part, so an unfinished upload shows up neither in
// listings nor in the delta.
void msSim::simDriveUploadPut(ResponseWriter& w, Request& r, std::string_view path,
                              const std::string& raw) {
  const simSegments parts = simSplitPath(path);
  const auto t = parts.size() == 2 ? tenants.find(parts[0]) : tenants.end();
  if (t == tenants.end() || !t->second.bk) {
    return simError(w, 404, "itemNotFound", "Upload-Sitzung unbekannt");
  }
  simBkTenant& bk = *t->second.bk;
  const Time at = now().utc();
  // Expired sessions of the tenant are cleared on each request, before the lookup, so a late part
  // meets the same 404 as an unknown session or a wrong token.
  std::erase_if(bk.uploads, [&at](const auto& e) { return e.second.expires < at; });
  const auto si = bk.uploads.find(parts[1]);
  if (si == bk.uploads.end() || !constantTimeEqual(r.query("tempauth"), si->second.token)) {
    return simError(w, 404, "itemNotFound", "Upload-Sitzung abgelaufen oder unbekannt");
  }
  simBkUpload& up = si->second;
  if (r.method() == "DELETE") {
    bk.uploads.erase(si);
    w.writeHeader(204);
    return;
  }
  if (r.method() != "PUT") return simError(w, 405, "BadRequest", "PUT erwartet");
  int64_t first = 0, last = 0, total = 0;
  const int64_t held = int64_t(up.data.size());
  // A part is taken only where it continues the data and keeps the size the first part
  // announced, so that the file never holds more or other bytes than were sent in order.
  if (!readByteRange(r.header("Content-Range"), first, last, total) ||
      (up.size >= 0 && total != up.size) || first != held || last < first || last >= total ||
      int64_t(raw.size()) != last - first + 1) {
    return simError(
        w, 416, "invalidRange",
        "Content-Range passt nicht zur Sitzung (erwartet ab " + std::to_string(held) + ")");
  }
  up.size = total;
  up.data += raw;
  // Each accepted part that leaves the file incomplete renews the session's hour, so the limit
  // applies to the pause between parts and not to the whole upload.
  if (int64_t(up.data.size()) < up.size) {
    up.expires = at.truncateToSeconds().add(kUploadSessionLife);
    return simJSON(
        w, 202,
        Json{{"expirationDateTime", formatRFC3339(up.expires)},
             {"nextExpectedRanges", Json::array({std::to_string(up.data.size()) + "-"})}});
  }
  std::vector<simBkFile>& items = bk.drive(*this, t->second, up.drive);
  // The folder may have been deleted while the session was open; without this check the file would
  // hang from a parent that no longer exists.
  if (!itemOf(items, up.parent)) {
    bk.uploads.erase(si);
    return simError(w, 404, "itemNotFound", "Zielordner nicht mehr vorhanden");
  }
  const int64_t n = ++bk.seq;
  items.push_back(simBkFile{"up-" + std::to_string(n), up.parent,
                            nextFree(items, up.parent, up.name), false, std::move(up.data),
                            up.mod.empty() ? simNow(*this) : up.mod, n});
  // `up` refers into this map entry, so the session may go only after its fields have been used.
  bk.uploads.erase(si);
  simJSON(w, 201, simBkItemJSON(items.back()));
}

// Takes an import at a path of tenant, mailbox and token. Wrong method, unknown tenant, foreign
// mailbox and expired session all end in the same 404.
void msSim::simImport(ResponseWriter& w, Request& r, std::string_view path,
                      const std::string& body) {
  const simSegments parts = simSplitPath(path);
  const auto t = parts.size() == 3 ? tenants.find(parts[0]) : tenants.end();
  if (r.method() == "POST" && t != tenants.end() && t->second.bk) {
    simBkTenant& bk = *t->second.bk;
    const auto s = bk.imports.find(parts[2]);
    if (s != bk.imports.end() && s->second.mailbox == parts[1] && now() < s->second.expires) {
      // Only the size of the body is kept. The session stays in place, so one URL can take several
      // imports until it expires.
      bk.imported.push_back(Json{{"mailbox", parts[1]}, {"size", body.size()}});
      return simJSON(w, 200, Json{{"itemId", fmt::format("imp-{}", bk.imported.size())}});
    }
  }
  simError(w, 404, "NotFound", "Import-Sitzung unbekannt");
}

}  // namespace pelkar
