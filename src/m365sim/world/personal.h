#pragma once
// The Entra device records of every tenant and the personal devices, sign-ins, app
// registrations, Authenticator apps and app protection policies of the demo tenants: one
// seeding step, after the tenants and before the security seed. It draws nothing.

#include "m365sim/core/builder.h"

namespace pelkar {

void simPersonal(const simSeed& s);

}  // namespace pelkar
