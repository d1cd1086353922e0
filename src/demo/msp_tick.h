#pragma once
// The provider's side of the demo on top of the seeded customers: contracts, supplier
// contract ends, credentials in the vault, the maintenance package, invoicing data,
// addresses, onboarding, appointments and answered surveys, each section once per store
// behind its marker; and on every call prices for licences and purchase dates for devices
// that a Microsoft 365 sync brought in since.

#include <date/date.h>

#include <map>
#include <string>
#include <string_view>

#include "base/timeutil.h"

namespace pelkar {

class App;
class Tx;

// The markers of the three once-per-store sections in the settings map.
inline constexpr std::string_view kMspDemoBase = "mspDemo.base";
inline constexpr std::string_view kMspDemoSched = "mspDemo.sched";
inline constexpr std::string_view kMspDemoCsat = "mspDemo.csat";

// The monthly sale price per licence SKU part number, with a decimal comma.
const std::map<std::string, std::string, std::less<>>& demoLicPrice();

// The business day `offset` business days from `today` (0: today, or the next Monday on a
// weekend; negative: counted back from yesterday).
date::local_days demoBusinessDay(date::local_days today, int offset);

// Whether a call would change anything: a marker missing, a licence not yet priced or a synced
// device without dates.
bool mspDemoDue(const Tx& tx);
// Every step in the caller's write transaction at `now` (UTC); `vaultKey` seals the
// credentials (a key that is not 32 bytes leaves them without secret).
void mspDemoTickTx(Tx& tx, std::string_view vaultKey, const Time& now);
// In demo mode: one read transaction to decide, and a write transaction only when something is
// due. Never throws.
void mspDemoTick(App& app);

}  // namespace pelkar
