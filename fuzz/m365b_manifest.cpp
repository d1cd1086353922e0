// Any bytes as a decrypted statistics record and as a storage move's manifest, through their
// decoders and, where they decode, back through their writers: an error or a record, never a
// crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "m365backup/archive/migrate.h"
#include "m365backup/service/stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    const mbStatsRecord r = mbParseStats(in);
    (void)mbStatsJSON(r);
  } catch (const Error&) {
  }
  try {
    const std::vector<mbMigEntry> m = mbParseMigManifest(in);
    (void)mbMigManifestJSON(m);
    (void)mbMigDigest(m);
  } catch (const Error&) {
  }
  return 0;
}
