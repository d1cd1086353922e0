#pragma once
// Defender for Endpoint device control in a simulated tenant: the reusable removable-storage
// groups and the settings-catalog policy that blocks or audits removable media, built as the
// settings catalog's instance trees, and the Graph area handler around them with the USB
// hunting queries.
//
// The builders share no state but the process-wide random source: every id they make comes
// from a generator seeded from it, never from the seeding's generator, so device control shifts
// no seeded id and its own ids differ at every start.

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "m365sim/core/rng.h"
#include "m365sim/core/routing.h"

namespace pelkar {

inline constexpr std::string_view kDCPolicyName = "Pelkar – Wechseldatenträger sperren (Windows)";
inline constexpr std::string_view kDCTemplateId = "0f2034c6-3cd6-4ee1-bd37-f3c0693e9548_1";

// A fresh generator for request-time and device-control ids: the first seed word from the
// process-wide random source, the second `kind` (11 entries, 12 groups, 13 seeded assignments,
// 14 policies, 15 reusable settings, 16 assignments).
simRand simFreshRand(uint64_t kind);

// The instance forms: a choice (value `def` + "_" + `choice`), a simple string or reference
// value, and a group collection with one {"children": …} per child list.
Json simDCChoice(std::string_view def, std::string_view choice, Json children = Json::array());
Json simDCSimple(std::string_view def, std::string_view text, bool reference);
Json simDCColl(std::string_view def, const std::vector<Json>& childLists);

// One rule entry: type choice with its option child, the access mask, a braced entry id.
Json simDCEntry(std::string_view typ, std::string_view opt);
// One rule-data instance in a list; the excluded list only when `excl` is not empty.
Json simDCRuleData(std::string_view name, const std::vector<std::string>& incl,
                   const std::vector<std::string>& excl, const std::vector<Json>& entries);
// The four policy settings; `mode` "block" denies in the first rule, anything else audits.
Json simDCSettings(std::string_view mode, std::string_view allID, std::string_view okID);

// A reusable group: descriptors as (name, kind, value).
using simDCItem = std::tuple<std::string, std::string, std::string>;
Json simDCGroupSetting(std::string_view name, const std::vector<simDCItem>& items);

// A new, unassigned device-control policy around `settings` (kept as "_raw").
Json simDCPolicyObj(const Json& settings);
// One "definition id: choice value" line per element of `settings`; an element that is no
// object gives an empty line's worth of nothing and is skipped.
Json simDCFlat(const Json& settings);
// Whether a request body describes a device-control policy.
bool simIsDC(const Json& body);

// Seeds device control into `t`: `mode` "block" or "audit", the policy assigned to `target`
// with `pend` devices reporting success. Called by the seeding between the tenant's sixth and
// seventh Intune policy.
void simSeedDeviceControl(simTenant& t, std::string_view mode, const Json& target, int pend);

// A removable medium seen on a seeded device of a demo tenant, `ageH` hours before a request.
struct simUsb {
  std::string_view tenant;
  std::string_view device;
  std::string_view serial;
  std::string_view vendor;
  std::string_view product;
  std::string_view label;
  std::string_view instance;
  std::string_view vid;
  std::string_view pid;
  int ageH;
};
// Media that were mounted, and media that the block policy refused.
extern const std::array<simUsb, 5> simUsbSeed;
extern const std::array<simUsb, 1> simUsbBlocked;

// The Graph area handler of device control (contract in m365sim/core/routing.h): the hunting query,
// PATCH and DELETE of device configurations, reusable settings, and device-control creation,
// replacement, settings and assignment of catalog policies.
bool graphMedia(msSim& sim, ResponseWriter& w, Request& r, simTenant& t, const simSegments& segs,
                const Json& body);

}  // namespace pelkar
