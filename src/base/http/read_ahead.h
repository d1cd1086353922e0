#pragma once
// Internal to the HTTP server: which bodies the pool's sets read before their handler runs, and
// when such a body is complete. A small body (a sign-in, an API call) is read by the set as it
// arrives, like the header, so that a client that sends it a byte at a time holds a socket, not
// a thread; whatever these rules leave out is read while the handler runs, as it asks.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

namespace pelkar::http_internal {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// What a request's header (up to its blank line) says of the body to read ahead of the
// handler: a length of at most `most` bytes given once by a valid Content-Length, or one
// transfer coding, plain "chunked", without a length. Neither when an expectation is named (a
// client that waits for "100 Continue" sends nothing before the answer): the parser then
// decides on the header alone, and the body is read as the handler asks for it.
struct BodyAhead {
  enum class Kind { none, length, chunked };
  Kind kind = Kind::none;
  size_t length = 0;
};
BodyAhead bodyAhead(std::string_view header, size_t most);

// Follows the framing of a chunked body as its bytes arrive, with the parser that reads it for
// the handler later, so that both agree on where it ends. It gives up, leaving the body to the
// handler's thread, once the framing is one the parser refuses, the body's data or its chunk
// extensions pass `mostBody` bytes, the framing as sent passes twice that (one-byte chunks),
// or a chunk's line or the trailer passes the header limit, the bound the handler's reads
// keep to as well: what then follows, an answer or a refusal, is the same as for any body
// read while its handler runs.
class ChunkedAhead final : http::basic_parser<true> {
 public:
  enum class Verdict { more, complete, handler };

  // `headerBytes`: the length of the request's header; `headerLimit` the server's.
  ChunkedAhead(size_t headerBytes, size_t mostBody, size_t headerLimit);

  // `request`: what has arrived of the request, from the start of its header; each call sees
  // what the one before it saw and maybe more.
  Verdict look(std::string_view request);
  // The bytes of the whole request, header, body and trailer, once complete.
  size_t length() const { return fed_; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, beast::string_view, beast::string_view, error_code&) override {}
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions,
                            error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  size_t mostRequest_;
  size_t mostExtensions_;
  size_t mostLine_;
  size_t extensionBytes_ = 0;
  size_t fed_ = 0;
  Verdict verdict_ = Verdict::more;
};

}  // namespace pelkar::http_internal
