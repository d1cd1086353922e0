#include "remote/hub/direct_picture.h"

#include "base/jpeg.h"

namespace pelkar {

rcPictureStep::rcPictureStep() : enc_(std::make_unique<jpegEncoder>()) {}
rcPictureStep::~rcPictureStep() = default;

std::string rcPictureStep::encode() {
  std::string out;
  enc_->appendRGBA(out, shot_.Pix.data(), shot_.W, shot_.H, size_t(shot_.W) * 4, kQuality);
  return out;
}

}  // namespace pelkar
