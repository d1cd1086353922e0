#include "remote/device/helper_msg.h"

#include "base/json.h"

namespace pelkar {
namespace {

std::string msgText(const Json& v, std::string_view key) {
  const std::string* s = memberString(v, key);
  return s ? *s : std::string();
}

bool msgFlag(const Json& v, std::string_view key) {
  const Json* m = memberValue(v, key);
  return m && m->is_boolean() && m->get<bool>();
}

int64_t msgWhole(const Json& v, std::string_view key) {
  int64_t out = 0;
  if (const Json* m = memberValue(v, key)) jsonWhole(*m, out);
  return out;
}

// Null for a body that does not parse, which every reader below reads as empty.
Json msgParsed(std::string_view body) {
  try {
    return parseJson(body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

helperHello helperHelloFrom(std::string_view body) {
  const Json v = msgParsed(body);
  return {msgText(v, "sid"), msgText(v, "token"), msgText(v, "code")};
}

helperPoll helperPollFrom(std::string_view body) {
  const Json v = msgParsed(body);
  helperPoll p;
  p.State = msgText(v, "state");
  p.Tech = msgText(v, "tech");
  p.TechOrg = msgText(v, "techOrg");
  if (const Json* events = memberArray(v, "events")) {
    for (const Json& e : *events) p.Events.push_back(rcEventFrom(e));
  }
  p.Viewing = msgFlag(v, "viewing");
  p.Reason = msgText(v, "reason");
  p.Purpose = msgText(v, "purpose");
  p.ViewOnly = msgFlag(v, "viewOnly");
  p.Record = msgFlag(v, "record");
  p.Retention = msgWhole(v, "retention");
  p.MaxMin = msgWhole(v, "maxMin");
  return p;
}

quickStartResult quickStartFrom(std::string_view body) {
  const Json v = msgParsed(body);
  return {msgText(v, "deviceId"), msgText(v, "code"), msgWhole(v, "ttlMin"), msgText(v, "error")};
}

}  // namespace pelkar
