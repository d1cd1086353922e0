#pragma once
// The modules a mail test's App is made of: the model, the server, mail and Microsoft 365,
// whose mailbox reader the ingest uses.

#include "m365/module.h"
#include "mail/module.h"
#include "model/module.h"
#include "server/module.h"

namespace pelkar::testing {

inline Modules mailModules() {
  static const Module* const kModules[] = {&modelModule(), &serverModule(), &mailModule(),
                                           &m365Module()};
  return kModules;
}

}  // namespace pelkar::testing
