#include "remote/device/entry.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "remote/device/file_log.h"
#include "remote/device/request.h"
#include "remote/device/worker.h"

namespace pelkar {
namespace {

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int runSessionFromEnv() {
  std::string text = envText("TOLVI_RC_REQ");
  if (text.empty()) {
    if (const std::string file = envText("TOLVI_RC_REQFILE"); !file.empty()) {
      try {
        text = base64Encode(readFile(file));
      } catch (const std::exception&) {
        text.clear();
      }
      // The file holds the worker token: it goes whether or not it could be read.
      ::unlink(file.c_str());
    }
  }
  std::optional<rcRequest> req;
  if (const std::optional<std::string> json = base64Decode(text); json) {
    req = rcRequestFrom(*json);
  }
  if (!req || req->Sid.empty()) {
    std::cerr << "Sitzungsteil: keine Sitzungsdaten\n";
    return 2;
  }
  // Programs the session starts must not inherit the worker token.
  ::unsetenv("TOLVI_RC_REQ");
  const deviceLog log = fileLogger(sessionLogPath());
  rcWorkerProcess.store(true);
  runSessionWorker(*req, log);
  log(fmt::format("Sitzungsteil {} beendet", req->Sid));
  return 0;
}

int runAgentRemote(const std::vector<std::string>& args) {
  std::string sub = "run";
  if (!args.empty() && !args.front().starts_with("-")) sub = args.front();
  if (sub == "session") return runSessionFromEnv();
  std::cerr << "Unbekannter Unterbefehl: " << sub << "\n";
  return 2;
}

}  // namespace pelkar
