#pragma once
// The provider tenant's extra mail seed: proxy addresses with aliases, a group mailbox with a
// send-as grant, and the demo mails that show an HTML offer, mail to an alias and mail to the
// group. Runs with the simulator's mutex held or while seeding.

#include <string>
#include <string_view>

#include "m365sim/core/sim.h"

namespace pelkar {

// The extra seed of the provider tenant; nothing for a null tenant.
void simSeedMailExtras(const msSim& sim, simTenant* t);

// The supplier's logo of the offer mail: 48 × 48 RGBA, a white band in rows 21 to 27 and
// columns 9 to 39 on blue (16, 110, 190), as a PNG file.
std::string simLogoPNG();

// The simulator's current time minus `d`, RFC 3339 in UTC with whole seconds.
std::string simAgo(const msSim& sim, std::chrono::seconds d);

// The provider tenant's demo mail (support and staff mailboxes), step 5 of the seeding.
struct simSeed;
void seedDemoMail(const simSeed& s);

}  // namespace pelkar
