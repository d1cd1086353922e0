#include "hilfe/module.h"

#include <string>

#include "hilfe/guides.h"
#include "hilfe/library.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {
namespace {

// The articles follow the default configuration (their categories) and the demo data, and
// are in the store before its first save.
constexpr int kHelpLibraryRank = 10;

Module make() {
  Module m;
  m.name = "hilfe";
  m.tables = {{11, "guideCatalog", buildGuideCatalog}};
  m.seed = {{"Hilfe-Bibliothek", [](App& app) { seedHelpLibrary(app); }, kHelpLibraryRank}};
  m.routes = [](Routes& r) {
    App& app = r.app();
    r.console("GET /api/guides", [&app](ResponseWriter& w, Request& q, const Perm& p) {
      const std::string node = q.query("node");
      const std::string org = q.query("org");
      const Json ans =
          app.store().Read([&](const Tx& tx) { return collectGuides(tx, p, node, org); });
      writeJSON(w, ans);
    });
  };
  return m;
}

}  // namespace

const Module& hilfeModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
