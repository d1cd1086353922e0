// Any bytes as a pack object, through the checks of the pack verification after its name
// matched: problems, never a crash. The first bytes choose whether the rest gets a table of
// contents sealed with the repository's key, so that the blob records are reached too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "m365backup/repository/keys.h"
#include "m365backup/repository/repo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  static const std::unique_ptr<mbRepo> repo = mbNewRepo(nullptr, "f/", std::string(32, 'k'), {});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string pack(in);
  if (!in.empty() && in[0] == 'T') {
    // "T" <blobs> "\n" <table JSON>: the table sealed and appended as a writer would.
    const size_t nl = in.find('\n');
    if (nl != std::string_view::npos) {
      const std::string toc = mbSeal(repo->encKey, in.substr(nl + 1), "pack-toc");
      pack = std::string(in.substr(1, nl - 1)) + toc;
      const uint32_t t = uint32_t(toc.size());
      for (int shift = 24; shift >= 0; shift -= 8) pack += char((t >> shift) & 0xff);
    }
  }
  mbVerifyResult out;
  repo->verifyPackContent(sha256Hex(pack), pack, out);
  return 0;
}
