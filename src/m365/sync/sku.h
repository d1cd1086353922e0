#pragma once
// Licence product names: the display name of a SKU part number as the console shows it.

#include <string>
#include <string_view>

namespace pelkar {

// The start-up step that builds `skuNames` (base/tables.h).
inline constexpr int kSkuNames = 14;
void buildSkuNames();

// The display name of a part number ("SPE_E3" → "Microsoft 365 E3"); an unlisted one with
// every "_" as a blank ("ONE_TWO_THREE" → "ONE TWO THREE"). Reads the table built at start.
std::string skuName(std::string_view partNumber);

// The free licence products, never billed (exact part numbers, letter case included).
bool freeSKU(std::string_view partNumber);

}  // namespace pelkar
