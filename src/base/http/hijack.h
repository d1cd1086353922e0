#pragma once
// A connection a handler took over (ResponseWriter::takeConnection): from then on the
// handler's Conn owns it, reads and writes without the server's limits except those it sets,
// and closes it when it goes; the server forgets it once its handler returned. Internal to
// the server (see server_state.h).
//
// Threads and locks: the Conn may read on one thread while others write, as a WebSocket link
// does. Over plain TCP the socket allows that; over TLS, whose one stream does not, the Conn
// keeps the stream under a lock of its own and never waits on the network while it holds it.
// close() may run on any thread and ends a read or write that waits.

#include <memory>
#include <string>

#include "base/http/http.h"
#include "base/http/server_state.h"

namespace pelkar::http_internal {

// The Conn of `c`, whose reads return `pending` (what the client sent after the request)
// first. The socket's server limits are lifted.
std::unique_ptr<Conn> takeOver(std::shared_ptr<Connection> c, std::string pending);

}  // namespace pelkar::http_internal
