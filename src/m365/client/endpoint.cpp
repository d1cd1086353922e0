#include <cstdlib>

#include "base/endpoint.h"
#include "m365/client/transport.h"

namespace pelkar {

std::string checkM365Endpoint(std::string_view value) {
  return checkLoopbackEndpoint(value, "PELKAR_M365_ENDPOINT");
}

std::string m365EndpointFromEnv() {
  const char* v = std::getenv("PELKAR_M365_ENDPOINT");
  return checkM365Endpoint(v ? v : "");
}

}  // namespace pelkar
