#pragma once
// More readers of one member, for the files that need them. Apart from json.h, which nearly
// every file includes, so that a reader added here rebuilds only its users.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pelkar {

// The strings of an array member (matched as memberArray matches) in their order, other
// elements skipped; none when the member is absent or no array.
std::vector<std::string> memberStrings(const Json& obj, std::string_view key);

// Readers that match the key exactly, as a map look-up does: for records this system wrote
// itself, where a key of another case is another key. None of them fails.
//
// The member under exactly `key`, a null member included; nullptr when `obj` is no object or
// has no such key.
const Json* exactMember(const Json& obj, std::string_view key);
// The member under exactly `key` when it is an object, else nullptr.
const Json* exactObject(const Json& obj, std::string_view key);
// The member under exactly `key` when it is a string, else "".
std::string exactText(const Json& obj, std::string_view key);
// Whether the member under exactly `key` is the JSON true. Only the boolean counts: a text
// that reads "true" is how a misconfigured peer answers, not a switched-on setting.
bool exactTrue(const Json& obj, std::string_view key);

}  // namespace pelkar
