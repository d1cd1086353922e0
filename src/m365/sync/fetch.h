#pragma once
// Reading one customer tenant into one record (m365/sync/data.h) on the caller's context,
// holding no store lock; the reads of one area that do not depend on each other run side by
// side (readEach) and are taken into the record in their order, as if read one by one. Only the
// organisation and the user list are essential; every other area that fails becomes a warning and
// the read goes on.

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "m365/sync/data.h"

namespace pelkar {

class MSClient;

// The whole tenant. Throws the error of the organisation or the user request unchanged.
m365Data fetchTenant(const CancelCtx& ctx, MSClient& client, std::string_view tenant);

// At most this many reads of one tenant are under way at once.
inline constexpr size_t kTenantReads = 4;
// Calls `read(i)` for every i below n, kTenantReads at a time on threads of its own, and
// returns once all have ended. A read that answers false means the ones after it are not
// needed: no later index starts, every earlier one still runs. `read` must not throw.
void readEach(size_t n, const std::function<bool(size_t)>& read);

// Appends "area: error text" to the record's warnings; does nothing without an error.
void addWarning(m365Data& d, std::string_view area, std::exception_ptr error);

// The settings of a compliance or configuration policy as lines of text ("_settings" when the
// record carries that list, else one "key with blanks: value" line per plain value, at most 61).
Json policySettingsText(const Json& policy);
// One setting of a settings-catalog policy as a line ("name: value").
Json catalogSettingText(const Json& setting);

// The message of a stored error, "" for none.
std::string errorText(std::exception_ptr e);
// A failure text as it is kept in the store: longer than 120 bytes, it is cut at the last
// character boundary at or before byte 120 and "…" follows, so the store only sees valid UTF-8.
std::string cutDetail(std::string_view text);
std::string shortError(std::exception_ptr e);  // cutDetail(errorText(e))

// Names as one line: up to three joined by ", ", then " (+n)" for the rest; `none` for none.
std::string namesOr(const std::vector<std::string>& names, std::string_view none);

}  // namespace pelkar
