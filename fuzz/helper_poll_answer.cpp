// The hand-out programs' readers of what a server answers, on any bytes: the helper's hello
// and poll answers and the quick-help registration. They never throw, whatever arrives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "remote/device/helper_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)pelkar::helperHelloFrom(in);
  (void)pelkar::helperPollFrom(in);
  (void)pelkar::quickStartFrom(in);
  return 0;
}
