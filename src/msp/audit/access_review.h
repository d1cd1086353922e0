#pragma once
// The yearly access review of the organisation portal: a customer contact decides for each of
// the customer's Microsoft 365 accounts whether it keeps its access. The confirmation is
// stored as a dated record in the organisation's "accessReviews" (newest last, at most 20)
// and opens a service request for the accounts to remove.
//
// reviewUsers and reviewCSV only read, inside the caller's transaction.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/http/http.h"

namespace pelkar {

class App;
class Routes;
class Tx;
struct Perm;

// How many records an organisation keeps, and the most rows one confirmation may carry.
inline constexpr size_t kMaxAccessReviews = 20;
inline constexpr size_t kMaxReviewRows = 5000;
// Longest remark, in code points.
inline constexpr size_t kMaxReviewNote = 300;

// The customer's synchronised accounts (non-empty "entraId", "m365Removed" not true) as
// maps of "id", "name", "upn", "enabled", "licenses", "lastSignIn", "stale", "groups" and
// "department", sorted by "name".
nlohmann::json reviewUsers(const Tx& tx, std::string_view orgID);

// "ISO27001/A.5.18-Zugriffsrechte-Pruefung-2026-04-01.csv" with the local date of "at".
std::string reviewFile(const nlohmann::json& record);
// The record as a ";"-separated file with a byte-order mark and line feeds alone.
std::string reviewCSV(const nlohmann::json& record);

// GET and POST /api/portal/org/accessreview.
void hOrgAccessReview(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hOrgAccessReviewSave(App& app, ResponseWriter& w, Request& r, const Perm& p);

void accessReviewRoutes(Routes& r);

}  // namespace pelkar
