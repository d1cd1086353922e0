#pragma once
// The picture step of a direct session's frame loop, on its own so that its benchmark needs
// no server.

#include <memory>
#include <string>

#include "platform/screen.h"

namespace pelkar {

class jpegEncoder;

// Turns the RFB client's snapshots into the JPEG pictures of the session. The snapshot is
// taken already scaled to at most kMaxWidth pixels wide (rfbClient::snapshotInto, scaleDown)
// into a buffer kept from picture to picture, so a frame costs one scaled copy and the
// encoding, not fresh memory. One per frame loop; not safe for concurrent use.
class rcPictureStep {
 public:
  // The console shows at most a full-HD picture; a wider screen would cost only network and
  // CPU time.
  static constexpr int kMaxWidth = 1920;
  static constexpr int kQuality = 72;

  rcPictureStep();
  ~rcPictureStep();
  // The buffer the snapshot goes into.
  rgbaPicture& shot() { return shot_; }
  // The JPEG of shot(). Throws Error when the encoder fails.
  std::string encode();

 private:
  rgbaPicture shot_;
  std::unique_ptr<jpegEncoder> enc_;
};

}  // namespace pelkar
