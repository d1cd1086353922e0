#pragma once
// The device's update check: it asks the gateway for the signed manifest of the current
// program, trusts nothing but the update key of its enrolment record (and a move to a new key
// that key itself signed), downloads a newer or rebuilt program into "update" of its folder,
// checks the download against the manifest and hands it to the update helper.
//
// Threads: only the update timer runs the check. It may rewrite the record's update key,
// which the link thread never reads.

#include <functional>
#include <string>

#include "remote/device/config.h"
#include "remote/device/file_log.h"

namespace pelkar {

// What the check acts through beyond the gateway; empty members take the real ones.
struct agentUpdateHooks {
  // Writes the record after a rotation (agentOpts::save); throws the file error.
  std::function<void(const agentOpts&, const agentCfg&)> save;
  // Starts the helper on the checked download (startUpdateHelper); throws when it cannot.
  std::function<void(const agentOpts&, const std::string& downloaded, const std::string& target)>
      startHelper;
  // The running program, hashed and replaced; "" means executablePath().
  std::string self;
};

// One check. False without a request when the record holds no update key; false without a
// log line when the gateway cannot be reached, has no manifest or the program is current;
// false with a German log line for a refused manifest, a download that does not match it, a
// rotation that cannot be saved or a helper that does not start. True once the helper runs:
// it stops the service and replaces the program.
bool agentUpdateCheck(const agentOpts& opts, agentCfg& cfg, const deviceLog& log,
                      const agentUpdateHooks& hooks = {});

}  // namespace pelkar
