#pragma once
// What the Microsoft 365 client and the simulator must agree on: the host of every Microsoft
// service they talk to, and the readers of decoded JSON fields that both use. The simulator
// tells the services apart by these hosts, so the client must address exactly these.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/timeutil.h"

namespace pelkar {

inline constexpr std::string_view kGraphHost = "graph.microsoft.com";
// "https://" + kGraphHost + path.
std::string graphUrl(std::string_view path);
inline constexpr std::string_view kLoginHost = "login.microsoftonline.com";
inline constexpr std::string_view kExchangeHost = "outlook.office365.com";
inline constexpr std::string_view kDefenderHost = "api.securitycenter.microsoft.com";
inline constexpr std::string_view kStoreHost = "storeedgefd.dsx.mp.microsoft.com";
inline constexpr std::string_view kOutlookWebHost = "outlook.office.com";  // upload URLs
// SharePoint Online's domain: every tenant's sites lie on hosts below it.
inline constexpr std::string_view kSharePointDomain = "sharepoint.com";
// Every tenant's initial domain ends in this; the simulator makes its tenants' domains with it.
inline constexpr std::string_view kInitialDomainSuffix = ".onmicrosoft.com";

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

// An absolute URL of a Microsoft service, split where the client needs it.
struct MsServiceUrl {
  std::string_view host;  // the service table's own spelling (lower case)
  std::string_view rest;  // path and query as written ("/v1.0/users?$top=5"), may be empty
};
// The URL split, when it is "https://" + a host of msServiceHosts() (letter case ignored)
// with no user info and no port other than 443; nothing for anything else.
std::optional<MsServiceUrl> msServiceUrl(std::string_view url);
// The host part of any URL for error texts: after the scheme, without user info (which may
// hold a password), with its port; the whole text when it names no scheme.
std::string_view urlHostForError(std::string_view url);
// The resource scope of a service host: "https://" + host + "/.default".
std::string msScope(std::string_view host);

// A member read as text: a text unchanged, a number in its shortest round-trip decimal form
// in plain notation (3 → "3", 2.5 → "2.5", 1e21 → "1" and 21 zeros), a boolean as
// "true"/"false"; "" for anything else, a missing member or an `obj` that is no object.
std::string js(const nlohmann::json* obj, std::string_view key);
std::string js(const nlohmann::json& obj, std::string_view key);
// A member read as a number: a number unchanged, a text parsed as a decimal floating-point
// number (0 when it does not parse, infinity with its sign beyond the double range); 0 for
// anything else.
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
// The addresses of a recipient list's objects joined with ", " (an object without address
// adds an empty text, anything but an object nothing); "" when `list` is no array.
std::string addrList(const nlohmann::json* list);
// A member read as an RFC 3339 time: the text of `js` as that instant in UTC with whole
// seconds ("2024-05-01T10:00:00.5+02:00" → "2024-05-01T08:00:00Z"); "" when that text is
// empty, begins with "0001-" (the zero time) or is no RFC 3339 time.
std::string jtime(const nlohmann::json* obj, std::string_view key);
std::string jtime(const nlohmann::json& obj, std::string_view key);
// The same instant as a Time in UTC (fraction dropped); the zero time where jtime gives "".
Time jtimeRaw(const nlohmann::json* obj, std::string_view key);
Time jtimeRaw(const nlohmann::json& obj, std::string_view key);

// The plain-notation text of a number that `js` gives.
std::string plainNumber(double v);

}  // namespace pelkar
