#pragma once
// The dated items of a customer's tenant — the Apple push certificate, the enrolment and
// volume-purchase tokens, the app registrations' secrets and certificates — and its directory
// subscriptions. Read in the sync's fetch phase, written in its write transaction; the expiry
// watch and the licence reconciliation read what is written.

#include <string_view>

#include "m365/sync/baseline_fetch.h"

namespace pelkar {

// Fills `b.exp`; only the push certificate's failure is noted (through `get`, under "apns"),
// and a failed subscription read sets `subsErr`.
void fetchExpiryData(const CancelCtx& ctx, MSClient& client, std::string_view tenant,
                     baselineData& b, const BaselineGet& get);

// Writes the customer's "m365Expiry", and unless the subscriptions could not be read its
// "subscriptions" and its licences' "renewal". Never fails.
void computeExpiryData(Tx& tx, Obj& org, const baselineData& b);

}  // namespace pelkar
