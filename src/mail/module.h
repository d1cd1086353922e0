#pragma once

#include "base/module.h"

namespace pelkar {

class App;

// The notifier (attach, with its listener of every object event), the outbox worker (task),
// the seam of system mails filled with the support mailbox's Graph sending, the mail patterns
// (table step), the support-mailbox poll (task) and the mailbox routes.
const Module& mailModule();

// Attaches the system mails' Graph seam to the App (done by mailModule's attach).
void attachGraphSeam(App& app);

}  // namespace pelkar
