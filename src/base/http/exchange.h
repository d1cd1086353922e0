#pragma once
// One server connection run in-process, without a listener: the bytes a client sends go in,
// everything the server answers comes out. For fuzzing and probing the request parser and
// whatever handler sits behind it under the server's own rules and limits.

#include <string>
#include <string_view>

#include "base/http/server.h"

namespace pelkar {

// Serves `input` as one plain connection whose client ends its sending side after the last
// byte, on the calling thread, with `options`' limits and time-outs (its address and TLS
// are not used). Returns once the server closed the connection; the handler ran on the
// calling thread.
std::string serveExchange(const Handler& handler, std::string_view input,
                          const HttpServerOptions& options = {});

}  // namespace pelkar
