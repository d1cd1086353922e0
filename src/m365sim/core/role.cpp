#include "m365sim/core/role.h"

#include <cstdio>
#include <exception>

#include "base/error.h"
#include "base/flags.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/net.h"
#include "m365sim/core/builder.h"
#include "platform/stop_signals.h"

namespace pelkar {

int runM365Sim(const RoleCall& call) {
  FlagSet flags("m365-sim");
  std::string listen;
  flags.stringVar(&listen, "listen", "127.0.0.1:8099", "Adresse:Port");
  if (auto code = parseCommandFlags(flags, "m365-sim", call.args)) return *code;
  // The simulator hands a token to anyone who asks; only this machine may ask.
  if (!loopbackListen(listen)) {
    logLine("Warnung: Der Simulator prüft keine Anmeldedaten – nur an 127.0.0.1 binden.");
  }

  StopSignals stopSignals;

  const std::unique_ptr<msSim> sim = newSim();
  auto mux = std::make_shared<ServeMux>();
  mux->handle("/sim/", sim->handler());
  mux->handle("/health", [](ResponseWriter& w, Request&) { w.write("ok"); });
  HttpServerOptions options;
  options.listen = listen;
  // One byte more than the simulator takes (an upload session's part is the largest), so
  // that a longer body is seen and refused; the front door holds every other host to its own
  // smaller limit.
  options.maxBodyBytes = kSimMaxUploadPart + 1;
  HttpServer server([mux](ResponseWriter& w, Request& r) { mux->serve(w, r); }, options);
  try {
    server.start();
  } catch (const std::exception& e) {
    logf("Microsoft-365-Simulator: {}", e.what());
    return 1;
  }
  logf("Microsoft-365-Simulator auf http://{}/sim/", server.address());
  stopSignals.wait();
  server.shutdown(std::chrono::seconds(5));
  return 0;
}

}  // namespace pelkar
