// The server and the loopback peer of its Microsoft 365 client: PELKAR_M365_ENDPOINT must name
// this machine, else the server does not start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/run_tool.h"
#include "support/server_fixture.h"

namespace pelkar::testing {
namespace {

TEST(M365Endpoint, OnlyALoopbackPeerLetsTheServerStart) {
  PelkarEnv env;
  env.useKeysHere();
  const char* bin = std::getenv("PELKAR_BIN");
  ASSERT_TRUE(bin);
  for (const char* bad : {"http://192.0.2.1:8443/sim", "http://localhost", "file:///tmp/x"}) {
    // A server that starts anyway is ended by timeout (status 124), long after a refusal
    // would have come on the slowest machine.
    const ToolResult r = runTool(std::string("PELKAR_M365_ENDPOINT='") + bad + "' timeout 300 " +
                                 bin + " server --listen 127.0.0.1:0 --data " + env.dataDir());
    EXPECT_NE(r.status, 0) << bad;
    EXPECT_NE(r.status, 124) << bad << " started a server";
    EXPECT_NE(r.out.find("PELKAR_M365_ENDPOINT muss auf diesen Rechner zeigen (127.0.0.1, ::1 "
                         "oder localhost)"),
              std::string::npos)
        << bad << ": " << r.out;
  }
  setenv("PELKAR_M365_ENDPOINT", "http://127.0.0.1:9/sim", 1);
  ServerProcess server(env);
  unsetenv("PELKAR_M365_ENDPOINT");
  EXPECT_EQ(server.get("/healthz").status, 200);
}

}  // namespace
}  // namespace pelkar::testing
