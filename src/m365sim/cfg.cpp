/*
 * Creates the settings record on first use and returns that same record afterwards.
 */
#include "m365sim/cfg.h"

namespace pelkar {

simCfg& simTenant::cfg() {
  if (!bcfg) bcfg = std::make_shared<simCfg>();
  return *bcfg;
}

}  // namespace pelkar
