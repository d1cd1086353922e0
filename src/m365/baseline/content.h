#pragma once
// What the catalogue's content files hand to assembly: one area's requirements of the core
// and the extension table, each in table order, and the variants assembly appends to them.
// Called once by the start-up step of the source tables.

#include <string>
#include <utility>
#include <vector>

#include "m365/baseline/baseline.h"

namespace pelkar {

struct BlAreaTables {
  std::vector<BaselineReq> core;
  std::vector<BaselineReq> ext;
  std::vector<std::pair<std::string, BaselineVariant>> added;  // requirement id, variant
};

BlAreaTables blDeviceTables();
BlAreaTables blIdentityTables();
BlAreaTables blMailTables();

// The CIS Microsoft 365 mapping (id, comma-separated control ids) and the explanations of the
// controls no check covers, in table order.
std::vector<std::pair<std::string, std::string>> cisM365MapRows();
std::vector<BlDisposition> cisM365DispositionRows();

}  // namespace pelkar
