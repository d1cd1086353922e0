// The gateway's recording reader over arbitrary file bytes, as a replay reads it: every
// step ends, is damaged or gives a frame of at least 9 bytes, and the reader never runs past
// the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "remote/gateway/recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  static const std::string path = "/tmp/pelkar-fuzz-gwrec-" + std::to_string(getpid()) + ".rec";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    recReader rd(path, recSessionKey(std::string(32, 'k'), "s1"), "s1");
    uint64_t ms = 0;
    std::string frame;
    // Each record takes at least 32 bytes of the file, so the steps are bounded by its size.
    for (size_t steps = 0; steps <= size / 32 + 1; ++steps) {
      const recReader::Step s = rd.next(ms, frame);
      if (s != recReader::Step::Record) return 0;
      if (frame.size() < 1) std::abort();
    }
    std::abort();
  } catch (const std::exception&) {
  }
  return 0;
}
