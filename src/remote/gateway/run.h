#pragma once
// The role "fernwartung-gateway": flags and environment, the start-up steps and the serving.

#include <string>
#include <vector>

namespace pelkar {

// Runs the gateway with the arguments after the role word. Returns the process's exit code:
// 2 for wrong flags (after the usage), 0 for "-h", 1 for every fatal condition of the start
// (after one line on the process log); once serving it returns only when the process ends.
int runRemoteGateway(const std::vector<std::string>& args);

}  // namespace pelkar
