// The Graph routes the backup service reads and restores through: drives, backup mailboxes,
// archive mailboxes with export and import sessions, and the import host itself.

#include <fmt/format.h>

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

constexpr size_t kDeltaPage = 7;
constexpr size_t kMaxExport = 20;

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

std::string joined(const simSegments& segs, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < segs.size(); ++i) {
    if (i > from) out += '/';
    out += segs[i];
  }
  return out;
}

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
  const bool ext = dot != std::string::npos && dot > 0;
  const std::string stem = ext ? name.substr(0, dot) : name;
  const std::string tail = ext ? name.substr(dot) : std::string();
  for (int k = 2;; ++k) {
    const std::string c = fmt::format("{} {}{}", stem, k, tail);
    if (!taken(c)) return c;
  }
}

// The rest of a drive path after ":/": an upload, or a lookup by parent and name. The raw
// path is decoded once, so a name with a literal per-cent sign keeps it.
void byPath(Ctx& c, std::vector<simBkFile>& items, const std::string& drive) {
  const std::string raw = joined(simRawGraphSegments(c.r));
  const size_t cut = raw.find(":/");
  std::string parent = pathUnescape(raw.substr(0, cut)).value_or("");
  const std::string prefix = "drives/" + drive + "/items/";
  if (parent.starts_with(prefix)) parent = parent.substr(prefix.size());
  std::string rest = raw.substr(cut + 2);
  const bool upload = rest.ends_with(":/content");
  if (upload) rest.resize(rest.size() - 9);
  if (rest.ends_with(':')) rest.pop_back();
  const std::string name = pathUnescape(rest).value_or("");

  if (upload && c.r.method() == "PUT") {
    simBkFile f{"up-" + std::to_string(++c.bk.seq),
                parent,
                nextFree(items, parent, name),
                false,
                c.sim.raw,
                simNow(c.sim)};
    items.push_back(f);
    return simJSON(c.w, 201, simBkItemJSON(f));
  }
  for (const simBkFile& f : items) {
    if (f.Parent == parent && f.Name == name) return simJSON(c.w, 200, simBkItemJSON(f));
  }
  notFound(c.w, "itemNotFound", "Element nicht gefunden");
}

bool drives(Ctx& c) {
  const simSegments& s = c.segs;
  if (s.size() < 3) return false;
  const std::string& d = s[1];
  std::vector<simBkFile>& items = c.bk.drive(c.sim, c.t, d);
  const std::string& method = c.r.method();
  if (joined(simRawGraphSegments(c.r)).find(":/") != std::string::npos) {
    byPath(c, items, d);
    return true;
  }
  if (method == "GET" && s.size() == 3 && s[2] == "root") {
    simJSON(c.w, 200, simBkItemJSON(items.front()));
    return true;
  }
  if (method == "GET" && s.size() == 4 && s[2] == "root" && s[3] == "delta") {
    Json list = Json::array();
    if (c.r.query("token") != "fertig") {
      for (const simBkFile& f : items) list.push_back(simBkItemJSON(f));
    }
    simJSON(c.w, 200,
            Json{{"value", std::move(list)},
                 {"@odata.deltaLink", c.base + "/drives/" + d + "/root/delta?token=fertig"}});
    return true;
  }
  if (s[2] != "items" || s.size() < 4) return false;
  const std::string& item = s[3];
  if (method == "GET" && s.size() == 5 && s[4] == "content") {
    for (const simBkFile& f : items) {
      if (f.ID != item) continue;
      if (f.Folder) break;
      c.w.header().set("Content-Type", "application/octet-stream");
      c.w.writeHeader(200);
      c.w.write(f.Data);
      return true;
    }
    notFound(c.w, "itemNotFound", "Datei nicht gefunden");
    return true;
  }
  if (method == "POST" && s.size() == 5 && s[4] == "children") {
    const std::string name = js(c.body, "name");
    for (const simBkFile& f : items) {
      if (f.Folder && f.Parent == item && f.Name == name) {
        simError(c.w, 409, "nameAlreadyExists", "Name bereits vorhanden");
        return true;
      }
    }
    simBkFile f{"dir-" + std::to_string(++c.bk.seq), item, name, true, "", simNow(c.sim)};
    items.push_back(f);
    simJSON(c.w, 201, simBkItemJSON(f));
    return true;
  }
  if (method == "PATCH" && s.size() == 4) {
    simJSON(c.w, 200, Json::object());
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
    if (f.ID == ref || (!f.Well.empty() && equalFold(f.Well, ref))) return &f;
  }
  return nullptr;
}

Json folderJSON(const simBkBox& b, const simBkFolder& f) {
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
  if (since.starts_with('d')) since.erase(0, 1);
  const int64_t from = decimal(since);
  // A page starts at a position; a negative one reads as the first.
  const int64_t skipped = std::max<int64_t>(0, decimal(c.r.query("skiptoken")));
  std::vector<const simBkMsg*> cands;
  for (const simBkMsg& m : b.Msgs) {
    if (m.Folder == f.ID && m.Seq > from) cands.push_back(&m);
  }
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
  for (char ch : trimSpace(c.sim.raw)) {
    if (ch != '\r' && ch != '\n') text += ch;
  }
  const auto bytes = base64Decode(text);
  if (!bytes) {
    return simError(c.w, 400, "ErrorMimeContentInvalid", "MIME-Inhalt ist kein gültiges Base64.");
  }
  const mbParsed p = mbParseMail(*bytes);
  simBkMsg m;
  m.Seq = ++b.Seq;
  m.ID = fmt::format("AAMkBKIMP{:05}", ++c.bk.seq);
  m.Folder = f.ID;
  m.Subject = p.Subject;
  m.From = p.From;
  for (const std::string& a : p.To) m.To += (m.To.empty() ? "" : ", ") + a;
  m.Date = p.Date;
  m.Draft = true;
  m.Raw = *bytes;
  b.Msgs.push_back(m);
  ++b.Imports;
  simJSON(c.w, 201, simBkMsgJSON(m));
}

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
    const Json& list = ids != c.body.end() && ids->is_array() ? *ids : none;
    if (list.size() > kMaxExport) {
      simError(c.w, 400, "ErrorInvalidRequest", "Höchstens 20 Elemente je Aufruf.");
      return true;
    }
    Json out = Json::array();
    for (const Json& e : list) {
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

bool graphBackup(msSim& sim, ResponseWriter& w, Request& r, simTenant& t, const simSegments& segs,
                 const Json& body) {
  simBkTenant& bk = simBkOf(t);
  Ctx c{sim, w,    r,    t,
        bk,  segs, body, "http://" + r.host() + "/sim/" + std::string(kGraphHost) + "/v1.0"};
  const std::string& first = segs[0];
  if (first == "users") return userDrive(c) || mailbox(c);
  if (first == "sites") return siteDrives(c);
  if (first == "drives") return drives(c);
  if (first == "admin") return admin(c);
  return false;
}

void msSim::simImport(ResponseWriter& w, Request& r, std::string_view path,
                      const std::string& body) {
  const simSegments parts = simSplitPath(path);
  const auto t = parts.size() == 3 ? tenants.find(parts[0]) : tenants.end();
  if (r.method() == "POST" && t != tenants.end() && t->second.bk) {
    simBkTenant& bk = *t->second.bk;
    const auto s = bk.imports.find(parts[2]);
    if (s != bk.imports.end() && s->second.mailbox == parts[1] && now() < s->second.expires) {
      bk.imported.push_back(Json{{"mailbox", parts[1]}, {"size", body.size()}});
      return simJSON(w, 200, Json{{"itemId", fmt::format("imp-{}", bk.imported.size())}});
    }
  }
  simError(w, 404, "NotFound", "Import-Sitzung unbekannt");
}

}  // namespace pelkar
