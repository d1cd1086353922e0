#pragma once
// Privacy views and masking. Personal names in a customer's backups (files, folders, mailbox
// folders, messages) are shown as stable pseudonyms unless the request carries a view: a
// short-lived token, issued by the outside management system after the customer approved
// it, that lifts the masking for named units up to a level. An invalid token counts as none.
//
// Everything here is stateless (mbStdFolders is filled on first use and only read after) and
// safe to call from any number of request threads.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"

namespace pelkar {

// The text under which the outside system and this service derive the view key from the
// shared service secret; both sides must use the same.
inline constexpr std::string_view kMbViewLabel = "tolvi-m365|einsicht|v1";
inline constexpr std::string_view kMbViewHeader = "X-TOLVI-View";
inline constexpr size_t kMbViewMaxBytes = 16384;

// One decoded view, or none (present == false). Every check is safe on none: it gives false,
// and ref() " [ohne Einsicht]".
struct mbView {
  bool present = false;
  std::string CID;                  // "c"
  std::string Grant;                // "g": the customer's approval, for audit details
  int64_t Level = 0;                // "l": 1 names and metadata, 2 also contents
  std::vector<std::string> Units;   // "u": snapshot units; "*" is every unit
  std::vector<std::string> Except;  // "x": wins over "u", "*" included
  std::string Archive;              // "ar": one mailbox address or "*"
  std::string Query;                // "q", carried only
  std::string Actor;                // "a", carried only
  int64_t Exp = 0;                  // "e": end of validity, Unix seconds

  // At `level` for one unit (units compared byte for byte).
  bool unit(std::string_view u, int64_t level) const;
  // At `level` for every unit, with no exception.
  bool all(int64_t level) const;
  // At `level` in the mail archive for an entry of these mailboxes (compared ignoring case).
  bool archive(const std::vector<std::string>& mailboxes, int64_t level) const;
  // The end of the audit detail of an operation that shows or hands out personal data.
  std::string ref() const;
};

// The view of a header value for `customer`: trimmed, at most 16,384 bytes, P "." S with S
// the hex (either case) HMAC-SHA256 of P under HMAC-SHA256(secret, kMbViewLabel), P unpadded
// base64url of a JSON view object whose "c" is `customer` exactly and whose "e" lies within
// [now, now + 3600]. None for anything else; nothing is logged.
mbView mbViewOf(std::string_view secret, std::string_view header, std::string_view customer,
                const Time& now);

// The standard drive folder names, lower-cased; such a folder keeps its name when masked.
const std::set<std::string>& mbStdFolders();

// kind + " " + the first two bytes of SHA-256 of `id` as four upper-case hex digits.
std::string mbMaskName(std::string_view kind, std::string_view id);
// The name itself when, trimmed and lower-cased, it is a standard folder; else a folder
// pseudonym over the item id.
std::string mbFolderLabel(std::string_view name, std::string_view id);
// A file pseudonym over `id`, followed by " (.ext)" when the name's extension (from its last
// dot, lower-cased) has at most 8 bytes and no blank, "/" or backslash.
std::string mbMaskFile(std::string_view name, std::string_view id);
// Every element of a "/"-path masked: standard folders stay, other folders are named over
// the path up to them (already masked before them), the last element is a file named over
// the whole path.
std::string mbMaskPath(std::string_view p);
// A run record of a kind in `masked` (the registry's maskedKinds: the restores and the test
// restore) with the paths and names of its result masked and its warnings replaced by a
// count; a record of any other kind comes back as it is.
Json mbMaskJob(const Json& run, const std::set<std::string>& masked);

}  // namespace pelkar
