/*
 * Supplies a transport that ignores the endpoint argument and ends each exchange by throwing
 * Error.
 */
#include "base/error.h"
#include "m365/transport.h"

namespace pelkar {

std::shared_ptr<MsTransport> netTransport(std::string) {
  struct None : MsTransport {
    MsResponse roundTrip(const CancelCtx&, const MsRequest&) override {
      throw Error("kein Netzwerkzugang gebaut");
    }
  };
  return std::make_shared<None>();
}

}  // namespace pelkar
