#pragma once
// The result of a security scanner on one Windows computer: the request a scanner sends, the
// route that finds the computer for it, and the one place that writes a result onto the
// computer. A computer keeps only its latest result; earlier imports remain as history.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/timeutil.h"

namespace pelkar {

class App;
struct Obj;
struct Perm;

// One rule of the scan as the scanner words it.
struct scanFinding {
  std::string ID;  // the scanner's rule number
  std::string Title;
  std::string Status;  // free wording; normScanStatus tells what it means
  std::string Category;
  std::string Severity;
  std::string Detail;
  std::optional<std::vector<std::string>> Frameworks;  // norm references; absent stays apart
};

struct scanImportReq {
  std::string Device;  // object id, display name, serial number or DNS name
  std::string Org;     // when set, only computers of this customer match
  std::string Tool;
  std::optional<int64_t> Score;  // percent; absent: computed from the findings
  std::vector<scanFinding> Findings;
};

// "pass", "fail", "warn" or "na" for a scanner's wording of a result, compared after trimming
// and Unicode lower-casing; every unknown word, the empty one included, is "na".
std::string_view normScanStatus(std::string_view status);

// Replaces the scan result stored on the computer `pc` (writable in the caller's write
// transaction) with the one of `req`, taken at `at`: "scanScore", "scanPass", "scanFail",
// "scanWarn", "scanTool", "scanFindings" and "scanDate", and nothing else. Without a score
// in `req` the score is computed, a warning weighing half a pass. Writes no history and
// opens no transaction.
void applyScan(Obj& pc, const Time& at, const scanImportReq& req);

// POST /api/scanner/import for administrators and advanced operators: finds the computer
// the body names among the customers the caller sees, stores the result with applyScan and
// a history entry, and answers {"ok": true, "device": its display name}. Throws ApiError
// 403, 400 (unreadable body, no device) or 404 (no such computer) before changing anything.
void hScannerImport(App& app, ResponseWriter& w, Request& r, const Perm& p);

}  // namespace pelkar
