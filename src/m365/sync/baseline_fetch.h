#pragma once
// The baseline's part of every tenant sync's fetch phase (no store lock): the tenant-wide
// settings it reads, the extension's reads and the expiry data's slots. The evaluation of what
// was read lives a folder above (m365/baseline/eval.h).

#include <functional>
#include <optional>
#include <string_view>

#include "m365/sync/data.h"

namespace pelkar {

class CancelCtx;
class MSClient;
class Tx;
struct Obj;

// One Graph object: the decoded answer, or nothing after its cut error text went to `errs`
// under `key`.
using BaselineGet = std::function<std::optional<Json>(std::string_view key, std::string_view url)>;
// One Exchange Online cmdlet without parameters: its rows (absent after a failure, whose cut
// text went to `errs` under `key`, and when the answer carried no rows).
using BaselineEx =
    std::function<std::optional<JsonList>(std::string_view key, std::string_view cmdlet)>;

// The twelve reads in their order, then fetchBaselineExt. Never fails.
void fetchBaseline(const CancelCtx& ctx, MSClient& client, std::string_view tenant, m365Data& d);
// The extension's reads, the expiry data and the mail DNS facts of the verified custom domains.
void fetchBaselineExt(const CancelCtx& ctx, MSClient& client, std::string_view tenant,
                      baselineData& b, const BaselineGet& get, const BaselineEx& ex);

// The expiry data belongs to the service-provider operations, a folder above this one: it
// fills these slots once at start-up. Empty slots leave `exp` empty and write nothing.
struct ExpirySlots {
  std::function<void(const CancelCtx&, MSClient&, std::string_view tenant, baselineData&,
                     const BaselineGet&)>
      fetch;
  std::function<void(Tx&, Obj& org, const baselineData&)> compute;
};
// The first call fills the slots for the process; later calls change nothing, so every App's
// attach step may make it.
void fillExpirySlots(ExpirySlots slots);
// Null until filled.
const ExpirySlots* expirySlots();

}  // namespace pelkar
