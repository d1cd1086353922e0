#pragma once
// The demo computers have no agents: once a minute the server reports for each of them as
// its agent would — processor and memory load a small random step from the last sample,
// drives and services repeated from the stored inventory — through the agent's own ingest, so
// samples, online state, heartbeat and monitors stay alive in demo mode.

#include <functional>

#include "agent/protocol.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace pelkar {

class App;
class Tx;
struct Obj;
struct AgentMonitoring;

// v limited to lo .. hi.
double clampF(double v, double lo, double hi);
// A stored number as a floating-point value, whole numbers included (the inventory holds the
// drive sizes as whole numbers once a report went through); anything else 0.
double toF(const Json& v);

// The next loads from the last ones and two draws r1, r2 in [0, 1): the processor moves by
// less than 3 points within 1 .. 100, the memory by less than 1 within 5 .. 99.
struct SimLoad {
  double cpu, mem;
};
SimLoad simStep(double cpu, double mem, double r1, double r2);

// The report of a demo computer with the given loads, its drives and services taken from
// its inventory.
reportReq simReport(const Obj& pc, double cpu, double mem);

// One pass in the caller's write transaction at `now` (UTC): every live "WindowsComputer"
// with "demoSim" true, "agentState" "managed" and at least one sample reports once. `draw`
// gives the random numbers in [0, 1).
void simulateTx(const AgentMonitoring& mon, Tx& tx, const Time& now,
                const std::function<double()>& draw);
// One pass in a write transaction of its own; never throws.
void simulate(App& app, const std::function<double()>& draw);

}  // namespace pelkar
