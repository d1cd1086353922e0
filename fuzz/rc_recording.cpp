// The recording reader over arbitrary file bytes: the index and every frame it lists must
// fail cleanly, never read outside the file or crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "remote/hub/recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/pelkar-fuzz-rec-" + std::to_string(getpid()) + ".rec";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  const std::string key(32, 'k');
  try {
    for (const pelkar::recEntry& e : pelkar::recIndexFile(path)) {
      try {
        (void)pelkar::recFrameFile(path, key, "rs1", e);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
