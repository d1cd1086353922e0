/*
 * Keeps a constant table of application versions and one compiled filter pattern. Lookups match
 * the display name exactly and return a pointer into the table, which stays valid for the whole
 * run.
 */
#include "m365sim/core/tables.h"

#include <array>

#include <re2/re2.h>

#include "base/error.h"

namespace pelkar {

namespace {

constexpr std::array<simVersion, 6> kLatest{{
    {"Google Chrome", "141.0.7390.66"},
    {"Adobe Acrobat Reader (64-bit)", "25.001.20756"},
    {"7-Zip 24.08 (x64)", "25.01"},
    {"Microsoft 365 Apps for business - de-de", "16.0.19231.20156"},
    {"Zoom Workplace", "6.6.0.4410"},
    {"RA-MICRO", "2025.1"},
}};

}  // namespace

std::span<const simVersion> simLatest() {
  return kLatest;
}

const std::string_view* simLatestOf(std::string_view app) {
  for (const simVersion& v : kLatest) {
    if (v.first == app) return &v.second;
  }
  return nullptr;
}

const re2::RE2& reFilterEq() {
  // Compiled on the first call, which buildSimTables makes, so a bad pattern already throws at
  // start-up.
  static const re2::RE2 re(R"((\w+) eq '([^']*)')");
  if (!re.ok()) throw Error("Filtermuster: " + re.error());
  return re;
}

void buildSimTables() {
  reFilterEq();
}

}  // namespace pelkar
