#pragma once
// Apple XML property lists written from ordered dictionaries, stable UUIDs, the agent's
// Info.plist and the configuration profiles that device management deploys to Macs. Plain,
// unsigned XML: no Apple tool exists here to sign them.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelkar {

struct plistKV;
using plistDict = std::vector<plistKV>;

// Text, integer, truth value, list of values, list of texts or dictionary: a property list
// of ours holds no other kind, so none can reach the writer.
struct plistAny {
  std::variant<std::string, int64_t, bool, std::vector<plistAny>, std::vector<std::string>,
               plistDict>
      v;
  plistAny(std::string s) : v(std::move(s)) {}
  plistAny(const char* s) : v(std::string(s)) {}
  plistAny(int64_t i) : v(i) {}
  plistAny(int i) : v(int64_t(i)) {}
  plistAny(bool b) : v(b) {}
  plistAny(std::vector<plistAny> l) : v(std::move(l)) {}
  plistAny(std::vector<std::string> l) : v(std::move(l)) {}
  plistAny(plistDict d) : v(std::move(d)) {}
};

struct plistKV {
  std::string K;
  plistAny V;
};

// "&", "<", ">" and the double quote as entities; the apostrophe stays.
std::string xmlEsc(std::string_view s);
// One value at `indent`, nested content one tab further.
void plistValue(std::string& out, const plistAny& v, const std::string& indent);
// The whole document around the root dictionary.
std::string plistXML(const plistDict& root);

// Version-5-style UUID from SHA-256 of "tolvi-fernwartung|" + seed: the same seed always
// gives the same identifier, so a rebuilt profile replaces the installed one.
std::string macUUID(std::string_view seed);

std::string macAgentInfoPlist(std::string_view version);

struct macProfileOpts {
  std::string Kind;
  std::string TeamID;
  std::string Server;
  std::string Token;
  std::string Pin;
  std::string Customer;
  std::string Seed;
};

// Kind to display name: "config", "pppc", "loginitems", "restrictions", "all".
const std::map<std::string, std::string>& macProfileNames();

plistDict macPayload(std::string_view type, std::string_view identifier, std::string_view name,
                     std::string_view seed, plistDict body);
// The payload of one kind; throws Error with the German reason.
std::vector<plistAny> macPayloads(const macProfileOpts& o, std::string_view kind);
// The profile's XML; throws Error with the first payload's reason, nothing is built then.
std::string macProfile(const macProfileOpts& o);

}  // namespace pelkar
