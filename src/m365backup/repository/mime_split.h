#pragma once
// Mails split for attachment deduplication: a raw message becomes a skeleton (the message
// with the text of its large base64 parts taken out) and the decoded bytes of those parts,
// so that one attachment sent to many mailboxes, or in other line lengths, is stored once.
// A message is split only when the rebuild from the pieces equals it byte for byte;
// everything in doubt is stored whole. The scanner is a byte scanner of its own, since the
// rebuild must give back exactly the bytes that came in.
//
// Everything here is a pure function, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

inline constexpr size_t kMbMimeMaxSplit = size_t(96) << 20;
inline constexpr int kMbMimeMaxDepth = 25;
inline constexpr size_t kMbMimeMinText = 2730;
inline constexpr size_t kMbMimeMinDecoded = 2048;

// One base64 part taken out: it belongs at Off of the skeleton, N decoded bytes written in
// lines of Line characters (0: one line) ending in LF or CRLF. JSON "o", "n", "l", "lf"
// (left out when false), "c".
struct mbMimePart {
  int64_t Off = 0;
  int64_t N = 0;
  int Line = 0;
  bool LF = false;
  std::vector<std::string> Chunks;  // blob ids of the decoded bytes
};

// A base64 text found by the scanner: [start, end) of the message.
struct mbMimeSpan {
  size_t start = 0;
  size_t end = 0;
  int line = 0;
  bool lf = false;
  std::string dec;
};

struct mbMimeSplitResult {
  std::string skeleton;
  std::vector<mbMimePart> parts;  // without Chunks
  std::vector<std::string> decoded;
  bool ok = false;
};
mbMimeSplitResult mbMimeSplit(std::string_view raw);

// The message again; "Anhänge unvollständig" when parts and decoded bytes differ in number,
// "Gerüst der Nachricht beschädigt" when a part does not fit the skeleton.
std::string mbMimeJoin(std::string_view skeleton, const std::vector<mbMimePart>& parts,
                       const std::vector<std::string>& decoded);

// Standard base64 with padding, in lines of `line` characters joined by LF or CRLF, no line
// end after the last; one line when `line` is below 1 or not below the encoded length.
std::string mbB64Wrap(std::string_view bytes, int line, bool lf);

// The header block (up to and including the line feed before the blank line) and where the
// body begins; nothing when the data has no blank line.
struct mbHeaderBlock {
  std::string_view header;
  size_t body = 0;
};
std::optional<mbHeaderBlock> mbHeaderEnd(std::string_view data);
// The unfolded, trimmed value of the first header `name` (any case); empty when missing.
std::string mbHeaderVal(std::string_view header, std::string_view name);

// The scanner: appends the qualifying base64 spans of msg[begin, end) in document order.
void mbMimeScan(std::string_view msg, size_t begin, size_t end, int depth,
                std::vector<mbMimeSpan>& out);
void mbMimeMultipart(std::string_view msg, size_t begin, size_t end, std::string_view boundary,
                     int depth, std::vector<mbMimeSpan>& out);
std::optional<mbMimeSpan> mbMimeB64(std::string_view msg, size_t begin, size_t end);

}  // namespace pelkar
