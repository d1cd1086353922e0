#pragma once
// The built-in Microsoft 365 simulator as the server reaches it in process (mode "sim"): one
// simulator per App, kept in the App's module state.

#include "base/http/http.h"

namespace pelkar {

class App;
class msSim;

// The App's one simulator as an HTTP handler: built with its demo tenants on the first call
// (exactly once, also when the first calls come from several threads at once), the same one on
// every later call, never rebuilt. "/sim/" is never a route of the server itself.
Handler simHandler(App& app);
// That simulator itself (made as simHandler makes it), for the inbound mail injection, which
// takes the simulator's own lock.
msSim& simulator(App& app);

// The module's attach step: the App's empty simulator slot.
void attachSimLink(App& app);

}  // namespace pelkar
