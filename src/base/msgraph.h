#pragma once
// What the Microsoft 365 client and the simulator must agree on: the host of every Microsoft
// service they talk to, and the readers of decoded JSON fields that both use. The simulator
// tells the services apart by these hosts, so the client must address exactly these.

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pelkar {

inline constexpr std::string_view kGraphHost = "graph.microsoft.com";
inline constexpr std::string_view kLoginHost = "login.microsoftonline.com";
inline constexpr std::string_view kExchangeHost = "outlook.office365.com";
inline constexpr std::string_view kDefenderHost = "api.securitycenter.microsoft.com";
inline constexpr std::string_view kStoreHost = "storeedgefd.dsx.mp.microsoft.com";
inline constexpr std::string_view kOutlookWebHost = "outlook.office.com";  // upload URLs

// The simulator's own host for mailbox imports, and the public feeds it imitates.
inline constexpr std::string_view kImportHost = "mailimport.sim.invalid";
inline constexpr std::string_view kDocsFeedHost = "learn.microsoft.com";
inline constexpr std::string_view kAppleFeedHost = "gdmf.apple.com";

// The Microsoft service hosts: the only hosts the client sends an access token to.
std::span<const std::string_view> msServiceHosts();
// Hosts the simulator answers that never receive a token (import, public feeds).
std::span<const std::string_view> msTokenlessHosts();
// Whether a token may go to `host` (compared exactly, letter case included).
bool msTokenHost(std::string_view host);

// A member read as text: a text unchanged, a number in its shortest round-trip decimal form
// in plain notation (3 → "3", 2.5 → "2.5", 1e21 → "1" and 21 zeros), a boolean as
// "true"/"false"; "" for anything else, a missing member or an `obj` that is no object.
std::string js(const nlohmann::json* obj, std::string_view key);
std::string js(const nlohmann::json& obj, std::string_view key);
// A member read as a number: a number unchanged, a text parsed as a decimal floating-point
// number (0 when it does not parse); 0 for anything else.
double jf(const nlohmann::json* obj, std::string_view key);
double jf(const nlohmann::json& obj, std::string_view key);

// The name and address of a Graph recipient {"emailAddress": {"name", "address"}}, read
// with js and returned as stored; both empty when `recipient` is null or its "emailAddress"
// is no object.
struct MailAddress {
  std::string name;
  std::string address;
};
MailAddress mailAddr(const nlohmann::json* recipient);
MailAddress mailAddr(const nlohmann::json& recipient);

// The plain-notation text of a number that `js` gives.
std::string plainNumber(double v);

}  // namespace pelkar
