#pragma once
// One open agent link of a device: what the table `agents` of rgw holds per device id while
// the device is online. The agent hub makes and removes the entries; enrolment, the device
// registry and the emergency stop close a link through it.

#include <memory>

namespace pelkar {

struct rgwDevice;
class wsConn;

struct rgwAgent {
  std::shared_ptr<rgwDevice> dev;
  std::shared_ptr<wsConn> ws;
};

}  // namespace pelkar
