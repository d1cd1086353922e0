#include "m365/client/sim_link.h"

#include <memory>
#include <mutex>

#include "base/error.h"
#include "m365sim/core/builder.h"
#include "m365sim/core/sim.h"
#include "server/app.h"

namespace pelkar {

struct SimLink {
  std::once_flag once;
  std::unique_ptr<msSim> sim;
};

msSim& simulator(App& app) {
  SimLink* link = app.attached().find<SimLink>();
  if (!link) throw Error("Microsoft-365-Simulator nicht angebunden");
  std::call_once(link->once, [link] { link->sim = newSim(); });
  return *link->sim;
}

Handler simHandler(App& app) {
  return simulator(app).handler();
}

void attachSimLink(App& app) {
  app.attached().emplace<SimLink>();
}

}  // namespace pelkar
