#pragma once
// GET /download/agent: the agent is a role of this same executable, so the server hands out
// its own program file (404 with a German hint when it is gone).

#include "base/http/http.h"

namespace pelkar {

void hDownloadAgent(ResponseWriter& w, Request& r);

}  // namespace pelkar
