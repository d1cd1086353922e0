/*
 * Opens the security log from the App's store and finds the attached guards by their type.
 */
#include "server/access.h"

#include "base/error.h"
#include "server/app.h"
#include "store/store.h"

namespace pelkar {

AccessGuards::AccessGuards(App& app) : log(app.store().dir(), app.store().key()) {}

AccessGuards& accessGuards(App& app) {
  AccessGuards* g = app.attached().find<AccessGuards>();
  if (!g) throw Error("Zugangsschutz nicht eingerichtet");
  return *g;
}

SecLog* secLog(App& app) {
  AccessGuards* g = app.attached().find<AccessGuards>();
  // Points into the attached guards, so it is valid only until ~App clears them.
  return g ? &g->log : nullptr;
}

}  // namespace pelkar
