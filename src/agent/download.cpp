// GET /download/agent: the agent is a role of this same executable, so the server hands out
// its own program file.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "agent/download.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http/files.h"
#include "base/text.h"
#include "base/version.h"
#include "platform/executable.h"

namespace pelkar {
namespace {

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void hDownloadAgent(ResponseWriter& w, Request& r) {
  const std::string self = executablePath();
  const std::string name = self.empty() ? toLower(kProductName) : baseName(self);
  // The program file itself, else a copy placed beside it under the program's name.
  std::vector<std::string> candidates{self};
  if (!self.empty()) candidates.push_back(joinPath(dirName(self), toLower(kProductName)));
  for (const std::string& path : candidates) {
    if (!isRegularFile(path)) continue;
    try {
      w.header().set("Content-Type", "application/octet-stream");
      serveFileDownload(w, r, path, name);
      return;
    } catch (const Error&) {
      // Gone or unreadable since the check: try the next candidate.
    }
  }
  httpError(w, "Agent-Datei auf dem Server nicht vorhanden (" + name + " neben den Server legen)",
            404);
}

}  // namespace pelkar
