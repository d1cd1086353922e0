#pragma once
// The demo data: a fictional IT service provider with three customers, their staff, computers
// with a day of history, media, events, scan results, network devices and knowledge, made
// once on an empty store in one write transaction at start-up. A store that already holds
// data only gets the customer contacts' portal access back-filled.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "base/timeutil.h"

namespace pelkar {

class App;
class Tx;

// The password of every demo account; public, so a demo that others can reach needs its own.
inline constexpr std::string_view kBuiltinDemoPassword = "Proben-Zugang-1987";
// DEMO_PASSWORD when set and not empty, else the built-in one.
std::string demoPassword();

// What the seeding draws: one generator, so that a test can fix it.
class DemoRandom {
 public:
  DemoRandom();  // seeded from the secure random source
  explicit DemoRandom(uint64_t seed) : gen_(seed) {}
  double uniform();                // [0, 1)
  uint32_t below(uint32_t bound);  // [0, bound)

 private:
  std::mt19937_64 gen_;
};

inline constexpr std::string_view kDemoLogLine =
    "Demo-Daten angelegt. Anmeldung: admin / technik / support / planung (Konsole), kasse / "
    "leitung / partnerin … (Portal)";

// The seeding step: on a store without live incidents and organisations the whole demo, with
// one log line; else the back-fill. Never throws.
void seedDemo(App& app);

// Whether the store counts as empty for the demo: no live "Incident" and no live
// "Organisation".
bool demoStoreEmpty(const Tx& tx);
// Every section of the demo in the caller's write transaction. `pwHash` is the stored form of
// the demo password, `now` the seeding time (UTC) every derived time is computed from.
void seedDemoTx(App& app, Tx& tx, const std::string& pwHash, const Time& now, DemoRandom& rnd);
// Gives the three customer contacts organisation-portal access where it was never decided.
void demoBackfill(Tx& tx);

}  // namespace pelkar
