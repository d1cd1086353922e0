#pragma once
// The mail operations of the signed API ("mail/…", api.cpp): the parts that the API,
// its tests and the fuzz target share, the decoders of the parameters and of the mail
// policy, and the public form in which a policy leaves the service. The operations
// themselves are mbService::apiMail and mbService::putMailPolicy (service/process.h).
//
// Everything here is a pure function, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "m365backup/mail/model.h"

namespace pelkar {

// The body's "policy" value read as a fresh policy: keys matched without regard to case,
// unknown ones ignored, and a key that is missing or null empty, zero or false (not the
// defaults: the caller sends the whole policy). Nothing for a value of the wrong type,
// which the API answers 400 "ungültige Richtlinie".
std::optional<mbMailPolicy> mbDecodeMailPolicy(const Json& body);

// The policy as it is shown: every key of the stored form, "storage" and "copy" without
// their secret key but with "hasSecret", "journalToken" replaced by "hasJournalToken". The
// default policy for none.
Json mbMailPolicyPublic(const mbMailPolicy* p);

// Browse paging: the "limit" parameter when it is a decimal from 1 to 500, else 100; the
// "offset" parameter as a decimal, 0 when it is none or negative, at most `total`.
int64_t mbMailLimit(std::string_view v);
int64_t mbMailOffset(std::string_view v, int64_t total);
// The ZIP's size limit in bytes: "maxMB" MiB when it is a decimal of at least 1, else
// 1024 MiB.
int64_t mbMailZipLimit(std::string_view maxMB);

// The address the tenant's journal rule sends to: "journal-" + token + "@" + the journaling
// receiver's host name; "<Archiv-Empfänger>" in its place while no receiver is configured.
std::string mbJournalAddress(std::string_view token);

}  // namespace pelkar
