// A manifest or rotation as a gateway or a device may be handed it, through decoding, the
// manifest check and the rotation check. Beyond "does not crash": nothing passes that the
// trusted key did not sign, and what passes comes back unchanged through its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "remote/common/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  static const Ed25519Keys trusted = ed25519FromSeed(std::string(32, 't'));
  static const std::string pub = base64Encode(trusted.pub);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const updManifest m = decodeManifest(text);
    bool passed = false;
    try {
      verifyManifest(pub, "2.3.0", m);
      passed = true;
    } catch (const std::exception&) {
    }
    if (passed) {
      const std::string sig = base64Decode(m.Sig).value_or("");
      if (!ed25519Verify(trusted.pub, updateText(m.Version, m.SHA256, m.Size), sig)) std::abort();
      if (m.Size < kUpdMinSize || m.Size > kUpdMaxSize || m.SHA256.size() != 64) std::abort();
    }
    const updManifest back = decodeManifest(encodeManifest(m));
    if (encodeManifest(back) != encodeManifest(m)) std::abort();
    const std::string moved = rotatedKey(pub, m.Rotation);
    if (!moved.empty() && (!m.Rotation || m.Rotation->New != moved)) std::abort();
  } catch (const std::exception&) {
  }
  try {
    const updRotation r = decodeRotation(text);
    const std::string moved = rotatedKey(pub, r);
    if (!moved.empty()) {
      const std::string sig = base64Decode(r.Sig).value_or("");
      if (r.Old != pub || !ed25519Verify(trusted.pub, rotationText(r.Old, r.New), sig)) {
        std::abort();
      }
    }
    if (decodeRotation(encodeRotation(r)).New != r.New) std::abort();
  } catch (const std::exception&) {
  }
  return 0;
}
