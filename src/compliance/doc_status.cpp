#include "compliance/doc_status.h"

#include "base/json.h"
#include "compliance/documents.h"
#include "store/store.h"

namespace pelkar {
namespace {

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

}  // namespace

Json auditDocStatusAmong(std::span<const Obj* const> sameKey, std::string_view orgID,
                         const AuditDoc& row, const Time& now) {
  Json rec = Json::object();
  rec["key"] = row.Key;
  rec["status"] = "missing";
  if (!row.Auto.empty()) {
    rec["status"] = "auto";
    return rec;
  }
  const Obj* chosen = nullptr;
  for (const Obj* o : sameKey) {
    if (o->Attachments.empty() || !fits(*o, orgID, row)) continue;
    // Strictly later only: on equal times the one created first stays.
    if (!chosen || o->Modified > chosen->Modified) chosen = o;
  }
  if (!chosen) return rec;
  const Attachment& last = chosen->Attachments.back();
  rec["status"] = "ok";
  rec["object"] = chosen->ID;
  rec["attachment"] = last.ID;
  rec["fileName"] = last.Name;
  rec["uploaded"] = formatRFC3339Nano(last.At);
  rec["by"] = last.By;
  auto it = chosen->P.find("validUntil");
  if (it != chosen->P.end() && it->second.is_string()) {
    if (auto until = parseRFC3339(it->second.get_ref<const std::string&>())) {
      rec["validUntil"] = formatRFC3339Nano(*until);
      if (*until < now) rec["status"] = "expired";
    }
  }
  return rec;
}

Json auditDocStatus(const Tx& tx, std::string_view orgID, const AuditDoc& row) {
  if (!row.Auto.empty()) return auditDocStatusAmong({}, orgID, row, Time{});
  const std::vector<const Obj*> sameKey = tx.WithText("AuditDocument", "docKey", row.Key);
  return auditDocStatusAmong(sameKey, orgID, row, tx.now());
}

}  // namespace pelkar
