// Any bytes as a stored seal of the mail archive: the decoder refuses them with an Error or
// decodes them, and the check of one seal in the chain turns whatever it meets into findings,
// never into an exception. A decoded seal, signed anew and written as a file, must read back
// to the same signed bytes and pass its signature check, so that no document can be sealed in
// a form its own verification rejects.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "m365backup/archive/seal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  static const Ed25519Keys keys = ed25519FromSeed(std::string(32, '\x01'));
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  mbSealWalk walk;
  try {
    mbSealCheck(walk, "k/siegel/000001-2026-01-01.json", in, keys.pub);
    mbSealCheck(walk, "k/siegel/000002-2026-01-01.json", in, keys.pub);
  } catch (...) {
    std::abort();
  }
  if (walk.seals != 0 && walk.seals != 2) std::abort();

  mbArcSealDoc d;
  try {
    d = mbParseSealDoc(in);
  } catch (const Error&) {
    return 0;
  }
  d.Sig = base64Encode(ed25519Sign(keys.priv, mbSealPayload(d)));
  const std::string file = mbSealFileJSON(d);
  if (mbSealPayload(mbParseSealDoc(file)) != mbSealPayload(d)) std::abort();
  mbSealWalk again;
  mbSealCheck(again, "k", file, keys.pub);
  for (const std::string& e : again.errors) {
    if (e.find("Signatur") != std::string::npos || e.find("unlesbar") != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
