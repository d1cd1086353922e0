#include "compliance/doc_status.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/log.h"
#include "compliance/documents.h"
#include "model/history.h"
#include "server/app.h"
#include "server/form_data.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "store/attachments.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kClass = "AuditDocument";
constexpr std::string_view kTooLarge = "Datei zu groß (max. 30 MB)";

// The first "org" relation without a copy: the list asks it of every document for every
// customer.
std::string_view firstOrg(const Obj& o) {
  auto it = o.Rel.find("org");
  if (it == o.Rel.end() || it->second.empty()) return {};
  return it->second.front();
}

// A provider-wide document (no customer relation) counts for every customer when the row is
// global; a customer's own copy counts only for that customer.
bool fits(const Obj& o, std::string_view orgID, const AuditDoc& row) {
  const std::string_view org = firstOrg(o);
  if (row.Scope == "global") return org.empty() || org == orgID;
  return org == orgID;
}

// What a status record says, before it is given a form: the Json record of auditDocStatus,
// or the list's text written straight out.
struct Choice {
  std::string_view status = "missing";
  const Obj* obj = nullptr;  // with its last attachment `last`
  const Attachment* last = nullptr;
  std::optional<Time> until;
};

Choice choose(std::span<const Obj* const> sameKey, std::string_view orgID, const AuditDoc& row,
              const Time& now) {
  Choice c;
  if (!row.Auto.empty()) {
    c.status = "auto";
    return c;
  }
  for (const Obj* o : sameKey) {
    if (o->Attachments.empty() || !fits(*o, orgID, row)) continue;
    // Strictly later only: on equal times the one created first stays.
    if (!c.obj || o->Modified > c.obj->Modified) c.obj = o;
  }
  if (!c.obj) return c;
  c.status = "ok";
  c.last = &c.obj->Attachments.back();
  auto it = c.obj->P.find("validUntil");
  if (it != c.obj->P.end() && it->second.is_string()) {
    c.until = parseRFC3339(it->second.get_ref<const std::string&>());
    if (c.until && *c.until < now) c.status = "expired";
  }
  return c;
}

// The record's keys in byte order, as every map of an answer is written.
void writeStatus(JsonWriter& w, const AuditDoc& row, const Choice& c) {
  w.beginObject();
  if (c.obj) {
    w.key("attachment");
    w.string(c.last->ID);
    w.key("by");
    w.string(c.last->By);
    w.key("fileName");
    w.string(c.last->Name);
  }
  w.key("key");
  w.string(row.Key);
  if (c.obj) {
    w.key("object");
    w.string(c.obj->ID);
  }
  w.key("status");
  w.string(c.status);
  if (c.obj) {
    w.key("uploaded");
    w.time(c.last->At);
    if (c.until) {
      w.key("validUntil");
      w.time(*c.until);
    }
  }
  w.endObject();
}

// The register part of the list, the same for every request.
const std::string& docsJson() {
  static const std::string text = toJson(Json(auditDocs()));
  return text;
}

// The register's rows by key in byte order: the order of a status map's keys.
const std::vector<const AuditDoc*>& rowsByKey() {
  static const std::vector<const AuditDoc*> rows = [] {
    std::vector<const AuditDoc*> out;
    for (const AuditDoc& d : auditDocs()) out.push_back(&d);
    std::sort(out.begin(), out.end(),
              [](const AuditDoc* a, const AuditDoc* b) { return a->Key < b->Key; });
    return out;
  }();
  return rows;
}

bool mayUpload(const Perm& p) {
  return p.Profiles.count("admin") || p.Profiles.count("advop") || p.Profiles.count("author");
}

// Now plus `months` calendar months in the server's local calendar: the local wall-clock
// time on the moved date, read in the zone again, so that a move across a change of summer
// time keeps the hour the user sees.
Time monthsOnLocal(const Time& now, int64_t months) {
  const auto wall = toLocal(now).time_since_epoch().count();
  const Time moved = addMonths(Time{now.sec, now.nsec, int32_t(wall - now.sec)}, months);
  return fromLocal(date::local_seconds(std::chrono::seconds(moved.sec + moved.offset)));
}

}  // namespace

Json auditDocStatusAmong(std::span<const Obj* const> sameKey, std::string_view orgID,
                         const AuditDoc& row, const Time& now) {
  const Choice c = choose(sameKey, orgID, row, now);
  Json rec = Json::object();
  rec["key"] = row.Key;
  rec["status"] = c.status;
  if (!c.obj) return rec;
  rec["object"] = c.obj->ID;
  rec["attachment"] = c.last->ID;
  rec["fileName"] = c.last->Name;
  rec["uploaded"] = formatRFC3339Nano(c.last->At);
  rec["by"] = c.last->By;
  if (c.until) rec["validUntil"] = formatRFC3339Nano(*c.until);
  return rec;
}

namespace {

// The documents by key and customer: a customer's status reads its own documents and the
// provider-wide ones, not those of every customer, which all carry the same few keys.
constexpr std::string_view kByKeyAndOrg = "docKeyOrg";

std::string keyAndOrg(std::string_view key, std::string_view org) {
  std::string k;
  k.reserve(key.size() + 1 + org.size());
  k.append(key).append(1, '\0').append(org);
  return k;
}

}  // namespace

void indexAuditDocs(Store& store) {
  store.indexText(kClass, "docKey");
  store.indexKeys(kClass, kByKeyAndOrg, [](const Obj& o, std::vector<std::string>& keys) {
    keys.push_back(keyAndOrg(o.S("docKey"), firstOrg(o)));
  });
}

std::vector<const Obj*> auditDocsFor(const Tx& tx, std::string_view orgID, const AuditDoc& row) {
  std::vector<const Obj*> own;
  try {
    own = tx.WithKey(kClass, kByKeyAndOrg, keyAndOrg(row.Key, orgID));
  } catch (const Error&) {
    // A store set up without the compliance module's indexes (a tool, a test): the key's
    // documents of every customer.
    std::vector<const Obj*> all = tx.WithText(kClass, "docKey", row.Key);
    std::erase_if(all, [&](const Obj* o) { return !fits(*o, orgID, row); });
    return all;
  }
  std::vector<const Obj*> out;
  if (row.Scope == "global" && !orgID.empty()) {
    const std::vector<const Obj*> shared = tx.WithKey(kClass, kByKeyAndOrg, keyAndOrg(row.Key, ""));
    out.reserve(own.size() + shared.size());
    std::merge(own.begin(), own.end(), shared.begin(), shared.end(), std::back_inserter(out),
               [](const Obj* a, const Obj* b) {
                 return a->Created != b->Created ? a->Created < b->Created : a->ID < b->ID;
               });
  } else {
    out = std::move(own);
  }
  // The key's separator may stand in a stored text: only exact matches count.
  std::erase_if(out,
                [&](const Obj* o) { return o->S("docKey") != row.Key || !fits(*o, orgID, row); });
  return out;
}

Json auditDocStatus(const Tx& tx, std::string_view orgID, const AuditDoc& row) {
  if (!row.Auto.empty()) return auditDocStatusAmong({}, orgID, row, Time{});
  return auditDocStatusAmong(auditDocsFor(tx, orgID, row), orgID, row, tx.now());
}

int64_t auditDocValidMonths(std::string_view text) {
  size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size() || text[i] < '0' || text[i] > '9') return 12;
  // Past the cap the exact value no longer matters, so the digits never overflow.
  int64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = std::min(n * 10 + (text[i] - '0'), kAuditDocMaxMonths);
  }
  return negative ? -n : n;
}

void hAuditDocs(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string only = r.query("org");
  std::string out = app.store().Read([&](const Tx& tx) {
    const Time now = tx.now();
    // Grouped once, so that each status looks only at the objects of its own key.
    std::unordered_map<std::string_view, std::vector<const Obj*>> byKey;
    for (const Obj* o : tx.Live(kClass)) {
      auto key = o->P.find("docKey");
      if (key == o->P.end() || !key->second.is_string()) continue;
      byKey[key->second.get_ref<const std::string&>()].push_back(o);
    }
    struct Customer {
      const Obj* org;
      std::string_view name;
    };
    std::vector<Customer> customers;
    for (const Obj* org : tx.Live("Organisation")) {
      if (!p.SeesOrg(org->ID) || (!only.empty() && org->ID != only)) continue;
      auto name = org->P.find("displayName");
      customers.push_back({org, name != org->P.end() && name->second.is_string()
                                    ? std::string_view(name->second.get_ref<const std::string&>())
                                    : std::string_view()});
    }
    std::stable_sort(customers.begin(), customers.end(),
                     [](const Customer& a, const Customer& b) { return a.name < b.name; });

    // The register part is fixed text, so the two top keys are written by hand around it.
    std::string text = "{\"customers\":";
    if (customers.empty()) {
      text += "null";
    } else {
      static const std::vector<const Obj*> kNone;
      JsonWriter jw(text);
      jw.beginArray();
      for (const Customer& c : customers) {
        jw.beginObject();
        jw.key("id");
        jw.string(c.org->ID);
        jw.key("name");
        jw.string(c.name);
        jw.key("status");
        jw.beginObject();
        for (const AuditDoc* row : rowsByKey()) {
          auto found = byKey.find(row->Key);
          const std::vector<const Obj*>& same = found == byKey.end() ? kNone : found->second;
          jw.key(row->Key);
          writeStatus(jw, *row, choose(same, c.org->ID, *row, now));
        }
        jw.endObject();
        jw.endObject();
      }
      jw.endArray();
    }
    text += ",\"docs\":";
    text += docsJson();
    text += '}';
    return text;
  });
  writeJSONText(w, std::move(out));
}

void hAuditDocUpload(App& app, ResponseWriter& w, Request& r, const Perm& p,
                     const std::function<void(Tx&)>& beforeRecord) {
  if (!mayUpload(p)) throw ApiError(403, std::string(kForbidden));
  const AuditDoc* row = auditDocByKey(r.pathValue("key"));
  if (!row || !row->Auto.empty()) throw ApiError(400, "Unbekanntes Dokument");
  // A provider document counts for every customer, so it belongs to none.
  const std::string orgID = row->Scope == "global" ? std::string() : r.query("org");

  const FormFile file = requestFormFile(r, kAuditDocMaxBody, "file", kTooLarge);
  const int64_t months = auditDocValidMonths(r.query("validMonths"));
  const Actor actor{p.UserID, p.Name};

  const std::string objectID = app.store().Write([&](Tx& tx) {
    if (!orgID.empty()) {
      const Obj* org = tx.Get(orgID);
      if (!org || org->Deleted || org->Class != "Organisation" || !p.SeesOrg(orgID)) {
        throw ApiError(400, "Kunde nicht gefunden");
      }
    }
    const Obj* found = nullptr;
    for (const Obj* o : tx.WithText(kClass, "docKey", row->Key)) {
      if (firstOrg(*o) == orgID) found = o;  // the last one in creation order
    }
    if (found) return found->ID;
    Obj d;
    d.Class = kClass;
    d.P["displayName"] = row->Title;
    d.P["docKey"] = row->Key;
    d.P["responsible"] = row->Resp;
    if (!orgID.empty()) d.Rel["org"] = {orgID};
    Obj* made = tx.Add(std::move(d));
    addHist(tx, *made, actor, "Nachweisdokument angelegt", {});
    return made->ID;
  });

  const std::string aid = newID();
  const DataDir& dir = app.store().dataDir();
  try {
    writeAttachment(dir, app.store().key(), objectID, aid, file.content);
  } catch (const std::exception& e) {
    throw ApiError(500, e.what());
  }
  const std::string name = uploadName(file.filename);
  const auto size = int64_t(file.content.size());
  try {
    app.store().Write([&](Tx& tx) {
      if (beforeRecord) beforeRecord(tx);
      Obj* o = tx.Mut(objectID);
      if (!o) throw Error(std::string(kObjectNotFound));
      const Time now = tx.now();
      o->Attachments.push_back(Attachment{aid, name, size, now.utc(), p.Name});
      if (months > 0) o->SetT("validUntil", monthsOnLocal(now, months));
      o->P["version"] = int64_t(o->Attachments.size());
      o->Modified = now;
      addHist(tx, *o, actor, "Fassung hochgeladen: " + name, {});
    });
  } catch (const std::exception& e) {
    // No record points to the file: it would only take room and hold the content.
    try {
      dir.fs().remove(joinPath(attachDir(dir, objectID), aid));
    } catch (const std::exception& gone) {
      logf("Nachweisdokument {}: Datei {} nicht entfernt: {}", objectID, aid, gone.what());
    }
    throw ApiError(500, e.what());
  }
  writeJSON(w, Json{{"ok", true}, {"object", objectID}, {"attachment", aid}});
}

}  // namespace pelkar
