// The decoder of the stored document, on anything a damaged or hand-edited file may hold.
// Properties beyond "does not crash": a document that decodes is the same whether its text
// arrives whole or in pieces (the store reads it member by member while unpacking), and
// writing it and reading it back changes nothing, so that a save never alters what it keeps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/document.h"

namespace {

std::optional<std::string> decodeWhole(std::string_view text) {
  try {
    std::string out;
    pelkar::encodeData(pelkar::decodeData(text), out);
    return out;
  } catch (const pelkar::Error&) {
    return std::nullopt;
  }
}

// The same text handed over `piece` bytes at a time.
std::optional<std::string> decodeInPieces(std::string_view text, size_t piece) {
  try {
    size_t at = 0;
    pelkar::Data d = pelkar::decodeData([&](pelkar::TextBuffer& buf) {
      if (at >= text.size()) return false;
      size_t n = std::min(piece, text.size() - at);
      buf.append(text.substr(at, n));
      at += n;
      return true;
    });
    std::string out;
    pelkar::encodeData(d, out);
    return out;
  } catch (const pelkar::Error&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so that every boundary gets its turn.
  const size_t piece = size_t(data[0] % 64) + 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::optional<std::string> whole = decodeWhole(text);
  std::optional<std::string> pieces = decodeInPieces(text, piece);
  if (whole.has_value() != pieces.has_value() || (whole && *whole != *pieces)) std::abort();
  if (!whole) return 0;

  std::optional<std::string> again = decodeWhole(*whole);
  if (!again || *again != *whole) std::abort();
  return 0;
}
