// The attachment routes of the object API: uploads as a multipart form, downloads as the
// decrypted file. Both sit behind the session wrapper only, so that portal users reach
// the files of their own requests.

#include <fmt/format.h>

#include "base/error.h"
#include "base/http/files.h"
#include "model/history.h"
#include "server/app.h"
#include "server/form_data.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/attachments.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr int64_t kDefaultMaxKB = 10240;

// RFC 5987 value characters: letters, digits, "-", "." and "_" stay, every other byte is
// "%" and two upper-case hexadecimal digits.
std::string urlEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

void serveAttachment(App& app, ResponseWriter& w, const Request& r, std::string_view objectID,
                     std::string_view attachmentID, std::string_view name) {
  std::string contents;
  try {
    contents = readAttachment(app.store().dataDir(), app.store().key(), objectID, attachmentID);
  } catch (const std::exception&) {
    jsonErr(w, 404, "Datei nicht lesbar");
    return;
  }
  w.header().set("Content-Disposition", "attachment; filename*=UTF-8''" + urlEscape(name));
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Cache-Control", "no-store");
  serveContent(w, r, "", contents, {});
}

void hUpload(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string id = r.pathValue("id");
  const int64_t maxKB = app.store().Read(
      [](const Tx& tx) { return tx.SettingInt("attachmentMaxKB", kDefaultMaxKB); });
  const std::string tooLarge = fmt::format("Datei zu groß (max. {} KB)", maxKB);

  const FormFile file = requestFormFile(r, uploadBodyLimit(maxKB), "file", tooLarge);

  const bool allowed = app.store().Read([&](const Tx& tx) {
    const Obj* o = tx.Get(id);
    if (!o) return false;
    if (p.CanRead(*o) && p.CanWrite(o->Class)) return true;
    return !p.Console() && !p.UserID.empty() && o->R1("affectedUser") == p.UserID;
  });
  if (!allowed) throw ApiError(403, std::string(kForbidden));

  const std::string aid = newID();
  try {
    writeAttachment(app.store().dataDir(), app.store().key(), id, aid, file.content);
  } catch (const std::exception& e) {
    throw ApiError(500, e.what());
  }
  const std::string name = uploadName(file.filename);
  const int64_t size = int64_t(file.content.size());
  const bool recorded = app.store().Write([&](Tx& tx) {
    Obj* o = tx.Mut(id);
    // Removed since the rights check: the file stays without an entry, as after a failure
    // between the two steps, and the caller learns that nothing was attached.
    if (!o) return false;
    o->Attachments.push_back(Attachment{aid, name, size, tx.now(), p.Name});
    addHist(tx, *o, Actor{p.UserID, p.Name}, "Datei angehängt: " + name, {});
    return true;
  });
  if (!recorded) throw ApiError(404, std::string(kObjectNotFound));
  writeJSON(w, Json{{"ok", true}, {"id", aid}});
}

void hDownload(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string id = r.pathValue("id");
  const std::string aid = r.pathValue("aid");
  const std::string name = app.store().Read([&](const Tx& tx) {
    const Obj* o = tx.Get(id);
    if (!o) return std::string();
    if (!p.CanRead(*o) && (p.UserID.empty() || o->R1("affectedUser") != p.UserID))
      return std::string();
    std::string found;
    for (const Attachment& a : o->Attachments) {
      if (a.ID == aid) found = a.Name;
    }
    return found;
  });
  if (name.empty()) throw ApiError(404, "Datei nicht gefunden");
  serveAttachment(app, w, r, id, aid, name);
}

void addAttachmentRoutes(Routes& r) {
  App& app = r.app();
  r.session("POST /api/objects/{id}/attachments",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hUpload(app, w, q, p); });
  r.session("GET /api/objects/{id}/attachments/{aid}",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hDownload(app, w, q, p); });
}

}  // namespace pelkar
