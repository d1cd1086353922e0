#include "remote/device/actions.h"

#include <mutex>

namespace pelkar {
namespace {

struct demoReboot {
  std::mutex mu;
  std::stop_source current;
};

demoReboot& reboot() {
  static demoReboot r;
  return r;
}

}  // namespace

std::stop_token demoRebootSignal() {
  std::lock_guard lock(reboot().mu);
  return reboot().current.get_token();
}

void demoRebootFire() {
  std::lock_guard lock(reboot().mu);
  reboot().current.request_stop();
  reboot().current = std::stop_source();
}

}  // namespace pelkar
