#include "server/local_instance.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/net.h"
#include "base/text.h"
#include "base/version.h"
#include "server/app.h"
#include "server/json_io.h"
#include "store/data_dir.h"
#include "store/ids.h"

namespace pelkar {
namespace {

// The answer must reach the client before the process goes away.
constexpr auto kShutdownDelay = std::chrono::milliseconds(300);

std::string hashExecutable() {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kVersion;
  std::string stamp = kVersion;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    if (st.st_size == 0) {
      stamp = sha256Hex("").substr(0, 12);
    } else {
      void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        stamp = sha256Hex(std::string_view(static_cast<const char*>(p), size_t(st.st_size)))
                    .substr(0, 12);
        munmap(p, size_t(st.st_size));
      }
    }
  }
  close(fd);
  return stamp;
}

}  // namespace

std::string buildStamp() {
  static std::once_flag once;
  static std::string stamp;
  std::call_once(once, [] { stamp = hashExecutable(); });
  return stamp;
}

std::string writeLocalToken(const DataDir& dataDir) {
  std::string token = randToken(24);
  try {
    writeFileAtomic(dataDir.fs(), dataDir.file(DataDir::kLocalToken), token, 0600);
  } catch (const std::exception&) {
  }
  return token;
}

std::string readLocalToken(const DataDir& dataDir) {
  try {
    return std::string(trimSpace(dataDir.fs().readFile(dataDir.file(DataDir::kLocalToken))));
  } catch (const std::exception&) {
    return {};
  }
}

void hLocalShutdown(App& app, ResponseWriter& w, Request& r) {
  std::string token;
  try {
    Json body = readJSON(r);
    if (const std::string* t = memberString(body, "token")) token = *t;
  } catch (const std::exception&) {
  }
  // constantTimeEqual compares equal-length tokens without an early exit, so the time taken
  // does not tell how many leading characters were right.
  const std::string& localToken = app.localToken;
  if (!isLoopbackHost(clientIP(r)) || localToken.empty() || !constantTimeEqual(token, localToken)) {
    jsonErr(w, 403, "Keine Berechtigung für diese Aktion");
    return;
  }
  writeJSON(w, Json{{"ok", true}});
  // The same orderly stop as a signal: running requests finish, the store is saved.
  app.requestStopAfter(kShutdownDelay);
}

}  // namespace pelkar
