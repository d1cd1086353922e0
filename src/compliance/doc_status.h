#pragma once
// Whether each audit document of the register is present, missing, expired or produced
// automatically for a customer, derived anew from the AuditDocument objects on every call;
// and the console's list and upload of those documents.

#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/timeutil.h"

namespace pelkar {

class Tx;
struct AuditDoc;
struct Obj;

// The status record of `row` for the customer `orgID`: always "key" and "status" ("auto",
// "missing", "ok" or "expired"); with a fitting object also "object", "attachment",
// "fileName", "uploaded", "by" and, when set, "validUntil". Only reads.
nlohmann::json auditDocStatus(const Tx& tx, std::string_view orgID, const AuditDoc& row);

// The same record chosen among `sameKey`, the live AuditDocument objects whose "docKey" is
// the row's key, in Live order: for callers that group the objects once for many customers.
nlohmann::json auditDocStatusAmong(std::span<const Obj* const> sameKey, std::string_view orgID,
                                   const AuditDoc& row, const Time& now);

}  // namespace pelkar
