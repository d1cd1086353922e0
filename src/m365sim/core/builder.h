#pragma once
// How the demo tenants are made: the definition rows of a tenant (users, devices, groups,
// licences) and `buildTenant`, which turns one definition into a complete simulated tenant,
// drawing every generated id, number and age from the shared seeded generator in a fixed
// order. `newSim` runs the whole seeding.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "m365sim/core/rng.h"
#include "m365sim/core/sim.h"

namespace pelkar {

using simDuration = std::chrono::seconds;

// A user row: one person or shared mailbox.
struct uDef {
  std::string first;
  std::string last;
  std::string mail;  // address and principal name; its local part is the row's key
  std::string dept;
  std::string job;
  std::string mgr;  // key of the manager; empty for none
  std::vector<std::string> lic;
  std::vector<std::string> mfa;  // "authenticator", "phone", "fido2"
  bool enabled = false;
  simDuration lastSign{0};  // zero: never signed in
  bool shared = false;
};

// Installed software: display name to version, in the order it was listed.
using simAppList = std::vector<std::pair<std::string, std::string>>;

// A device row.
struct dDef {
  std::string name;
  std::string os;
  std::string ver;  // empty: the newest Windows build
  std::string model;
  std::string maker;
  std::string serial;
  std::string user;  // key of the primary user
  std::string comp;
  bool enc = false;
  simDuration sync{0};
  double storeGB = 0, freeGB = 0, ramGB = 0;
  simAppList apps;
};

// Groups: kind + "|" + display name with the member keys; licences: part number with the
// enabled units and the units in warning. Both in the order they are visited.
using simGroupDefs = std::vector<std::pair<std::string, std::vector<std::string>>>;
struct simSkuDef {
  std::string part;
  int enabled;
  int warning;
};

// What every step of one seeding shares.
struct simSeed {
  msSim& sim;
  simRand& rng;
  Time moment;  // the build moment, UTC
  std::string newestBuild;
  // The build moment minus `d`, RFC 3339 in UTC with whole seconds.
  std::string ts(simDuration d) const;
};

inline constexpr std::string_view kNewestWindows = "10.0.26100.6899";
inline constexpr std::string_view kOlderWindows = "10.0.26100.6584";

// Builds one tenant and registers it under `id` (replacing any earlier one).
void buildTenant(const simSeed& s, const std::string& id, const std::string& domain,
                 const std::string& name, const std::vector<uDef>& users,
                 const std::vector<dDef>& devs, const simGroupDefs& groups,
                 const std::vector<simSkuDef>& skus);

// The builder's device steps (managed devices, detected applications, recovery keys, LAPS,
// Defender machines and recommendations) and its site step (two sites with their trees).
void buildDevices(const simSeed& s, simTenant& t, const std::vector<dDef>& devs);
void buildSites(const simSeed& s, simTenant& t);

// One authentication method of `kind`; `now` is the simulator's clock reading.
Json simMethod(simRand& rng, std::string_view kind, const Time& now);
// A BitLocker recovery password: eight groups of six digits, each a multiple of 11.
std::string simBitLocker(simRand& rng);
// A password of `n` characters without the look-alikes I, O, l, o, 0 and 1.
std::string simPassword(simRand& rng, int n);
// The publisher of an application by the beginning of its display name.
std::string simPublisher(std::string_view app);

// The installed software of one Windows device (fixed entries, the given versions, 7-Zip only
// with a version, then the "name=version" pieces of `extra`, separated by ";").
simAppList apps(std::string_view chrome, std::string_view reader, std::string_view zip,
                std::string_view m365, std::string_view extra);

// Steps 6 to 9 of the seeding: mailbox permissions, Intune apps and policies, device control
// and the secure score; the Defender alerts; the service-health issues; the quarantine.
void seedTenantData(const simSeed& s);
void seedDefenderAlerts(const simSeed& s);
void seedServiceHealth(const simSeed& s);
void seedQuarantine(const simSeed& s);

// A new simulator with the four demo tenants and the Store catalogue, built on the caller's
// thread. `clock` (the system clock when empty) gives the build moment and stays the
// simulator's clock. `afterTenants`, for tests, runs once the four tenants exist and before the
// data on top of them.
std::unique_ptr<msSim> newSim(SimClock clock = {},
                              const std::function<void(msSim&)>& afterTenants = {});

}  // namespace pelkar
