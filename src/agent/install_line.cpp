/*
 * Composes the install command from quoted parts and computes the digest that the command checks,
 * reading the server's own executable for it.
 */
#include "agent/install_line.h"

#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/shell.h"
#include "platform/executable.h"

namespace pelkar {
std::string agentInstallLine(const std::string& server, const std::string& key,
                             const std::string& sha256) {
  const std::string s = shellQuote(server);
  // The `&&` chain stops at the first failure, and curl's -f turns an HTTP error into one, so
  // neither chmod nor sudo follows a digest mismatch.
  return "d=$(mktemp -d) && curl -fsS -o \"$d/pelkar\" " + shellQuote(server + "/download/agent") +
         " && printf '%s  %s\\n' " + shellQuote(sha256) +
         " \"$d/pelkar\" | sha256sum -c - && chmod 0755 \"$d/pelkar\" && printf '%s\\n' " +
         shellQuote(key) + " | sudo \"$d/pelkar\" agent install --server " + s + " --key -";
}

std::string agentProgramDigest() {
  const std::string self = executablePath();
  if (self.empty()) return {};
  try {
    return sha256Hex(readFile(self));
  } catch (const Error&) {
    return {};
  }
}

}  // namespace pelkar
