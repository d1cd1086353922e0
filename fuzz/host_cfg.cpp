// The host program's configuration file on arbitrary bytes. The reader must stay inside them
// (ASan sees any read past the copy), never throw, and keep to what the file can set: a value
// holds no line break, and reading the file again over the result changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "remote/hub/host_cfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* copy = static_cast<char*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(copy, data, size);
  const std::string_view text(copy, size);

  pelkar::rfbHostArgs a;
  pelkar::applyHostCfg(text, a);
  if (a.allow.find('\n') != std::string::npos || a.password.find('\n') != std::string::npos) {
    std::abort();
  }
  pelkar::rfbHostArgs again = a;
  pelkar::applyHostCfg(text, again);
  if (again.port != a.port || again.allow != a.allow || again.password != a.password ||
      again.consent != a.consent) {
    std::abort();
  }
  (void)pelkar::hostAtoi(text);
  std::free(copy);
  return 0;
}
