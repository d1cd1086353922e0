#include "standalone/module.h"

#include "standalone/ai_sim.h"
#include "standalone/push_relay.h"
#include "standalone/ys_sim.h"

namespace pelkar {

namespace {

Module make() {
  Module m;
  m.name = "standalone";
  m.tables = {{kAsTablesStep, "asStop, asWordRe, asFAQRe, the triage topics", buildAsTables}};
  m.roles = {
      {{"push-relay"},
       runPushRelay,
       {{20, "push-relay [--listen ADRESSE] [--mock-listen ADRESSE]", ""}}},
      {{"anthropic-sim"}, runAnthropicSim, {{23, "anthropic-sim [--listen 127.0.0.1:8097]", ""}}},
      {{"yeastar-sim"},
       runYeastarSim,
       {{24, "yeastar-sim [--listen 127.0.0.1:8098] [--client-id ID] [--client-secret GEHEIMNIS]",
         ""}}}};
  return m;
}

}  // namespace

const Module& standaloneModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
