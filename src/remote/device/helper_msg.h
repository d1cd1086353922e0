#pragma once
// The answers the hand-out programs read: the main server's to the helper's hello and polls,
// and the gateway's to the quick-help registration. Decoded as encoding/json fills a record:
// keys matched without regard to case, a member of another kind leaves its field empty, and
// a body that does not decode leaves every field empty. Never throws.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen.h"

namespace pelkar {

struct helperHello {
  std::string Sid, Token, Code;
};
helperHello helperHelloFrom(std::string_view body);

struct helperPoll {
  std::string State, Tech, TechOrg;
  std::vector<rcEvent> Events;
  bool Viewing = false;
  std::string Reason, Purpose;
  bool ViewOnly = false, Record = false;
  int64_t Retention = 0, MaxMin = 0;  // days, minutes
};
helperPoll helperPollFrom(std::string_view body);

struct quickStartResult {
  std::string DeviceID, Code;
  int64_t TTLMin = 0;  // read, not used
  std::string Error;
};
quickStartResult quickStartFrom(std::string_view body);

}  // namespace pelkar
