#include "base/http/read_ahead.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "base/http/http.h"
#include "base/http/server_state.h"
#include "base/text.h"

namespace pelkar::http_internal {

BodyAhead bodyAhead(std::string_view header, size_t most) {
  // Most requests have no body: those are told apart without a walk of their fields. (A
  // length or coding spelt in mixed case is only read as its handler asks, as any other body.)
  const bool length = header.find("ength") != std::string_view::npos ||
                      header.find("ENGTH") != std::string_view::npos;
  const bool coding = header.find("ransfer-") != std::string_view::npos ||
                      header.find("RANSFER-") != std::string_view::npos;
  if (!length && !coding) return {};
  BodyAhead ahead;
  size_t lengths = 0, codings = 0;
  size_t pos = header.find('\n');
  while (pos != std::string_view::npos && pos + 1 < header.size()) {
    size_t start = pos + 1;
    pos = header.find('\n', start);
    std::string_view line =
        header.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = trimSpace(line.substr(colon + 1));
    if (equalAsciiFold(name, "Expect")) return {};
    if (equalAsciiFold(name, "Transfer-Encoding")) {
      if (++codings > 1 || !equalAsciiFold(value, "chunked")) return {};
      continue;
    }
    if (!equalAsciiFold(name, "Content-Length")) continue;
    auto v = parseLength(std::string(value));
    if (++lengths > 1 || !v || *v > most) return {};
    ahead.length = static_cast<size_t>(*v);
  }
  if (lengths > 0 && codings > 0) return {};
  if (lengths > 0) ahead.kind = BodyAhead::Kind::length;
  if (codings > 0 && most > 0) ahead.kind = BodyAhead::Kind::chunked;
  return ahead;
}

ChunkedAhead::ChunkedAhead(size_t headerBytes, size_t mostBody, size_t headerLimit)
    : mostRequest_(headerBytes + 2 * mostBody),
      mostExtensions_(mostBody),
      mostLine_(headerLimit > 0 ? headerLimit : size_t{1} << 20) {
  eager(true);
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(mostLine_, UINT32_MAX)));
  body_limit(std::uint64_t{mostBody});
}

ChunkedAhead::Verdict ChunkedAhead::look(std::string_view request) {
  // The parser takes the last chunk's line back up with at least five bytes ("0", its line
  // end and the body's), and asserts so; a body never ends in fewer, so fewer wait for more.
  if (verdict_ != Verdict::more || request.size() < fed_ + 5) return verdict_;
  error_code ec;
  std::string_view rest = request.substr(fed_);
  fed_ += put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
  if (ec == http::error::need_more) ec = {};
  if (ec) {
    verdict_ = Verdict::handler;
  } else if (is_done()) {
    verdict_ = Verdict::complete;
  } else if (request.size() > mostRequest_ || request.size() - fed_ > mostLine_) {
    verdict_ = Verdict::handler;
  }
  return verdict_;
}

void ChunkedAhead::on_header_impl(error_code& ec) {
  // The header names the coding; what the parser makes of it decides.
  if (!chunked()) ec = http::error::bad_transfer_encoding;
}

size_t ChunkedAhead::on_body_impl(beast::string_view, error_code& ec) {
  ec = http::error::bad_transfer_encoding;
  return 0;
}

void ChunkedAhead::on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                                        error_code& ec) {
  extensionBytes_ += extensions.size();
  if (extensionBytes_ > mostExtensions_) ec = http::error::bad_chunk_extension;
}

}  // namespace pelkar::http_internal
