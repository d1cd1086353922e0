#pragma once
// The rules of quick-help devices that the session API and the purge need: whether a
// registration still counts, and the removal of the ones that are gone for good.

namespace pelkar {

class rgw;
struct rgwDevice;

// A quick-help device counts while it is not revoked and either has an agent link or was
// last seen less than 30 minutes ago; false for no device or an enrolled one. Caller holds `mu`.
bool quickValidLocked(const rgw& g, const rgwDevice* d);
// Removes every quick-help device without a link, last seen 2 hours ago or longer and with
// no session that is not ended. Returns whether one was removed. Caller holds `mu`.
bool quickPurgeLocked(rgw& g);

}  // namespace pelkar
