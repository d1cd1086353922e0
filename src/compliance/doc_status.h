#pragma once
// Whether each audit document of the register is present, missing, expired or produced
// automatically for a customer, derived anew from the AuditDocument objects on every call;
// and the console's list and upload of those documents.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pelkar {

class Tx;
struct AuditDoc;

// The status record of `row` for the customer `orgID`: always "key" and "status" ("auto",
// "missing", "ok" or "expired"); with a fitting object also "object", "attachment",
// "fileName", "uploaded", "by" and, when set, "validUntil". Only reads.
nlohmann::json auditDocStatus(const Tx& tx, std::string_view orgID, const AuditDoc& row);

}  // namespace pelkar
