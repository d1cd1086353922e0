#pragma once
// The frames that route a request inside the simulator, for the parts that fill them: the
// Graph dispatcher's area handlers and route families, and the Exchange endpoint's area
// handlers. Each runs with the simulator's mutex held and takes no lock.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "m365sim/core/sim.h"

namespace pelkar {

using simSegments = std::vector<std::string>;
// Whether the path's segments begin with `prefix`.
bool starts(const simSegments& segs, std::initializer_list<std::string_view> prefix);

// An area handler of the Graph dispatcher: either writes the complete answer and returns
// true, or writes nothing, changes nothing and returns false. `segs` is the path after the
// version prefix, split at "/" without leading and trailing "/".
using simGraphArea = bool (*)(msSim&, ResponseWriter&, Request&, simTenant&,
                              const simSegments& segs, const Json& body);
struct simGraphAreaSlot {
  std::string_view name;
  simGraphArea run;  // null until its part exists
};
// The seven area handlers in the order the dispatcher asks them.
std::span<const simGraphAreaSlot> graphAreas();

// A core route family, chosen by the first path segment (and the second, unless empty);
// answers every request it is handed, falling back to simNotSimulated where its part says so.
using simGraphRoute = void (*)(msSim&, ResponseWriter&, Request&, simTenant&,
                               const std::string& path, const simSegments& segs, const Json& body);
struct simGraphFamily {
  std::string_view first;
  std::string_view second;  // empty: any
  simGraphRoute run;
};
std::span<const simGraphFamily> graphFamilies();

// The dispatcher's last answer: 400 "BadRequest", "Nicht simuliert: " + method + " " + path.
void simNotSimulated(ResponseWriter& w, const Request& r, std::string_view path);

// An area handler of the Exchange endpoint: (writer, tenant, cmdlet name, parameters).
using simExoArea = bool (*)(msSim&, ResponseWriter&, simTenant&, const std::string& cmdlet,
                            const Json& params);
struct simExoAreaSlot {
  std::string_view name;
  simExoArea run;  // null until its part exists
};
std::span<const simExoAreaSlot> exoAreas();

// The path split as the dispatchers split it: leading and trailing "/" removed, then at every
// "/" (an empty path gives one empty segment).
simSegments simSplitPath(std::string_view path);
// The request's Graph path after the version prefix as it arrived (still percent-encoded),
// split like simSplitPath splits it; the routes decode the one segment they key by.
simSegments simRawGraphSegments(const Request& r);

}  // namespace pelkar
