// Any bytes as one of the storage's XML answers (object list, version list, error document,
// Object Lock configuration, retention, legal hold): a decoding error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "m365backup/backend/s3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    (void)mbS3ParseList(in);
  } catch (const Error&) {
  }
  try {
    (void)mbS3ParseVersions(in);
  } catch (const Error&) {
  }
  try {
    (void)mbS3ParseLockConfig(in);
  } catch (const Error&) {
  }
  try {
    (void)mbS3ParseRetention(in);
    (void)mbS3ParseLegalHold(in);
  } catch (const Error&) {
  }
  (void)mbS3ParseError(in);
  (void)mbS3Err(500, in);
  return 0;
}
