#pragma once
// The register of the audit documents a customer needs, and the two tables that decide an
// organisational or provider check from the security baseline and from approved documents.
//
// All three are built by one start-up step (buildDocumentTables) before the baseline's
// hand-over copies them for the readiness report, and only read afterwards, from any
// thread, without a lock.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelkar {

// One document of the register; every field is fixed at build time.
struct AuditDoc {
  std::string Key;  // unique, [a-z0-9-]+; the upload route's path value
  std::string Title;
  std::string Resp;      // "responsible": "msp", "shared" or "customer"
  std::string Scope;     // "customer" (one per customer) or "global" (one for all customers)
  std::string Template;  // file name of its template, or empty
  std::string Auto;      // the exported files that make it up; such a document is never uploaded
  std::string Desc;
  std::string Refs;  // norm references, groups joined by " · "
};
// "template" and "auto" are left out when empty.
void to_json(nlohmann::json& j, const AuditDoc& d);

// The 62 documents in display order.
const std::vector<AuditDoc>& auditDocs();
// The row whose Key equals `key` exactly, or nullptr.
const AuditDoc* auditDocByKey(std::string_view key);

// Check id to the baseline requirements that decide its technical part, in the order they
// are reported. "cloud-hardening" has an empty list: its requirements are chosen from the
// baseline catalogue when it is evaluated.
const std::map<std::string, std::vector<std::string>, std::less<>>& checkBaseline();
// Check id to the keys of the audit documents whose approval decides its document part.
const std::map<std::string, std::vector<std::string>, std::less<>>& checkDocs();

// Step 6: the register and the two tables.
void buildDocumentTables();

}  // namespace pelkar
