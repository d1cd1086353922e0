#pragma once
// Whether each audit document of the register is present, missing, expired or produced
// automatically for a customer, derived anew from the AuditDocument objects on every call;
// and the console's list and upload of those documents.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/http/http.h"
#include "base/timeutil.h"

namespace pelkar {

class App;
class Store;
class Tx;
struct AuditDoc;
struct Obj;
struct Perm;

// The status record of `row` for the customer `orgID`: always "key" and "status" ("auto",
// "missing", "ok" or "expired"); with a fitting object also "object", "attachment",
// "fileName", "uploaded", "by" and, when set, "validUntil". Only reads.
nlohmann::json auditDocStatus(const Tx& tx, std::string_view orgID, const AuditDoc& row);

// The live AuditDocument objects that may give `row`'s status for the customer `orgID`, in
// Live order: its key's documents of that customer and, for a provider-wide row, those of no
// customer. From an index (indexAuditDocs): costs those documents, not every customer's.
std::vector<const Obj*> auditDocsFor(const Tx& tx, std::string_view orgID, const AuditDoc& row);
// Set-up, before the store is shared: the indexes the statuses read.
void indexAuditDocs(Store& store);

// The same record chosen among `sameKey`, the live AuditDocument objects whose "docKey" is
// the row's key, in Live order: for callers that group the objects once for many customers.
nlohmann::json auditDocStatusAmong(std::span<const Obj* const> sameKey, std::string_view orgID,
                                   const AuditDoc& row, const Time& now);

// The largest upload body: the file with its multipart framing.
inline constexpr size_t kAuditDocMaxBody = size_t(30) << 20;
// Longer validities count as this many months, so that "validUntil" stays a date of four
// digits.
inline constexpr int64_t kAuditDocMaxMonths = 1200;

// The validity in months of an upload from the query value "validMonths": its leading
// integer (spaces and a sign before the digits allowed), held within ±kAuditDocMaxMonths
// however many digits follow; 12 when the text does not begin with one. Zero and below mean
// "keep the earlier validUntil".
int64_t auditDocValidMonths(std::string_view text);

// GET /api/auditdocs[?org=ID]: the register and, for every customer the caller sees (only
// the one named by "org" when given), the status of each document, sorted by the customer's
// name; "customers" is null when the caller sees none. One read transaction.
void hAuditDocs(App& app, ResponseWriter& w, Request& r, const Perm& p);

// POST /api/auditdocs/{key}/upload?org=ID&validMonths=N: stores the form field "file" as a
// new version of the document (for a global document the customer is ignored), in the
// AuditDocument object of that key and customer, made when missing. Needs the profile
// "admin", "advop" or "author". The file is written between two write transactions; when
// the second one fails, the file is removed again and the answer is 500 with its error, the
// document's status left as it was. `beforeRecord`, when set, runs first inside that second
// transaction: tests make it throw.
void hAuditDocUpload(App& app, ResponseWriter& w, Request& r, const Perm& p,
                     const std::function<void(Tx&)>& beforeRecord = {});

}  // namespace pelkar
