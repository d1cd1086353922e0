#pragma once
// "m365-backup archiv-export": a customer's whole mail archive as the auditor's package, from
// the archive storage and the recovery code alone – for when the service, its master key or
// its data folder are gone.

#include <memory>
#include <string>
#include <vector>

#include "base/module.h"
#include "m365backup/archive/core.h"
#include "m365backup/service/export.h"

namespace pelkar {

class CancelCtx;

mbArcEmergencyArgs mbReadArcEmergencyArgs(const Words& args);

// The package's file name: the id as passed would let "../x" leave the target folder.
std::string mbArcPackageName(const std::string& customer);

// The archive as the command reads it: an mbArc over the storage with the archive key that
// the code unwrapped and its public key, without service, signing key or state, and every
// entry of the newest index copy of each month, by ascending running number.
struct mbArcEmergencyOpened {
  std::unique_ptr<mbArc> arc;
  std::vector<mbArcEntry> entries;
};
// Throws the command's error texts: the one asking for the required names, the storage's,
// "archiv.json: …", "Wiederherstellungsschlüssel falsch", "Index YYYY-MM: …". Reads only.
mbArcEmergencyOpened mbArcEmergencyOpen(const CancelCtx& ctx, const mbArcEmergencyArgs& a);

// Runs the command over the arguments after "archiv-export"; throws Error with the text the
// process ends with.
void mbArchiveEmergency(const Words& args);

}  // namespace pelkar
