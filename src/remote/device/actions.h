#pragma once
// The simulated restart of tests and demonstrations: the device service fires it instead of
// restarting the computer, and a session worker running inside the service ends its frame loop
// when the signal it took at the loop's start fires, as if the computer had gone down. The
// real actions (lock, Ctrl+Alt+Del, restart) are platform/device_actions.h.
//
// Threads: both calls take one process-wide lock, so a worker never takes a signal that is
// being replaced.

#include <stop_token>

namespace pelkar {

// The current signal; it fires at the next demoRebootFire.
std::stop_token demoRebootSignal();
// Fires the current signal and puts a fresh one in its place.
void demoRebootFire();

}  // namespace pelkar
