#pragma once
// "state.json", the gateway's durable state, as bytes: one object {"Devices", "Sessions",
// "Revoked", "Nets", "Locks"} indented by one blank, as Go's encoder writes it, records with
// their keys in declaration order and the optional ones left out as their records say, times
// in RFC 3339 with the fraction needed. Writing it is on every change of the state, so the
// writer is a fast one of its own rather than JsonWriter; reading follows the decoder of the
// file's first writer (keys without regard to case, null and unknown keys ignored).
//
// Pure functions over the records they are given: the caller keeps them from changing
// (holds the state's `mu` for the records of an `rgw`).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/gateway/state.h"

namespace pelkar {

// The records' JSON forms as "state.json" holds them, appended to `out` as values of their
// own (indented from the left edge).
void writeDevice(std::string& out, const rgwDevice& d);
void writeSession(std::string& out, const rgwSession& s);

// The text of "state.json" for the records of `g`, in place of what `out` held. An ended
// session's record is written once and kept in its savedText, which later texts reuse until
// the session changes. Caller holds `g.mu`.
void rgwWriteState(std::string& out, const rgw& g);

// The durable part of the state as read from "state.json".
struct rgwStored {
  std::vector<rgwDevice> devices;
  std::vector<rgwSession> sessions;
  std::vector<std::string> revoked;
  std::map<std::string, std::string> nets;
  std::optional<std::map<std::string, rgwLock>> locks;
};
// Throws Error naming the record and field that do not fit, or the position of malformed
// JSON.
rgwStored rgwParseState(std::string_view bytes);

}  // namespace pelkar
