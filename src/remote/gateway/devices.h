#pragma once
// The device registry as the ticket system sees it: the view of one device, the list of a
// customer's devices, the match of a ticket's user to them, the removal of a device and the
// revocation of an enrolment token's serial. The four routes are signed (http.h).

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"

namespace pelkar {

// A text a device reports about itself (host name, system, user, version), as its record
// keeps it: trimmed and cut to at most `n` code points.
std::string deviceText(std::string_view s, size_t n);
// A request body that is a JSON object of texts, read into `fields` (keys matched in any case,
// missing ones left as they are). False for a body past the limit, no JSON, no object or a
// member that is no text; a JSON null counts as an empty object only when `nullIsEmpty`.
bool readTextBody(const Request& r,
                  std::initializer_list<std::pair<std::string_view, std::string*>> fields,
                  bool nullIsEmpty);

class rgw;
struct rgwDevice;

// The API view of one device: its texts, "online", "busy" (a session not yet ended),
// "enrolled", "lastSeen" and "logonAt" (fmtT), "logons" (a list, empty when none) and
// "logonKnown"; never its key, revocation or quick-help fields. Caller holds `mu`.
Json deviceViewLocked(const rgw& g, const rgwDevice& d);

// The views of the enrolled devices (quick-help devices never), of one customer when
// `customer` is not empty (ids compared exactly), sorted by lower-cased host name. Takes `mu`.
std::vector<Json> deviceList(rgw& g, const std::string& customer);

// GET "/api/devices": {"devices": deviceList(query "customer")}.
void hDevices(rgw& g, ResponseWriter& w, Request& r, const std::string& body);
// POST "/api/devices/match": each view of the customer's devices with its "match" for the
// user's ids (the first 200) and names (the first 20), and the "preferred" device id; 400
// {"error":"Kunde fehlt"} for a body that is no such object or names no customer.
void hDevicesMatch(rgw& g, ResponseWriter& w, Request& r, const std::string& body);
// DELETE "/api/device/{id}": removes the record and closes its link (no message), logs
// "device.removed"; 404 {"error":"Gerät unbekannt"} for an unknown id.
void hDeviceDelete(rgw& g, ResponseWriter& w, Request& r, const std::string& body);
// POST "/api/revoke-token": adds {"serial"} to the revoked serials for good ("token.revoked");
// 400 {"error":"Seriennummer fehlt"} for a body without one.
void hRevokeToken(rgw& g, ResponseWriter& w, Request& r, const std::string& body);

}  // namespace pelkar
