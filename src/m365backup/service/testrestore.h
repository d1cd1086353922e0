#pragma once
// The job "testrestore": proves each month that the backup reads back. A random sample of
// files from the newest snapshot of every drive is read whole and checked against the hashes
// of the backup, a sample of configuration objects likewise; with restores allowed and a test
// target named, some of the files go back into the target's OneDrive below a folder of the
// test. Only files of libraries go there: a personal OneDrive's files are checked, never
// copied into another user's drive.

#include <cstdint>
#include <optional>

#include "base/cancel.h"

namespace pelkar {

class mbJob;
struct mbRegistry;

// `seed` replaces the clock's nanoseconds as the shuffle's seed (tests).
void runTestRestore(mbJob& job, const CancelCtx& ctx, std::optional<uint64_t> seed = {});
// Registers "testrestore".
void mbRegisterTestRestore(mbRegistry& r);

}  // namespace pelkar
