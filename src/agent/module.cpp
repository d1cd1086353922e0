#include "agent/module.h"

#include "agent/download.h"
#include "server/routes.h"

namespace pelkar {
namespace {

Module make() {
  Module m;
  m.name = "agent";
  m.routes = [](Routes& r) { r.open("GET /download/agent", hDownloadAgent); };
  return m;
}

}  // namespace

const Module& agentModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
