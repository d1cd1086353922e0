#include "remote/device/helper_msg.h"

#include "base/json.h"

namespace pelkar {
namespace {

std::string text(const Json& v, std::string_view key) {
  const std::string* s = memberString(v, key);
  return s ? *s : std::string();
}

bool flag(const Json& v, std::string_view key) {
  const Json* m = memberValue(v, key);
  return m && m->is_boolean() && m->get<bool>();
}

int64_t whole(const Json& v, std::string_view key) {
  int64_t out = 0;
  if (const Json* m = memberValue(v, key)) jsonWhole(*m, out);
  return out;
}

// Null for a body that does not parse, which every reader below reads as empty.
Json parsed(std::string_view body) {
  try {
    return parseJson(body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

helperHello helperHelloFrom(std::string_view body) {
  const Json v = parsed(body);
  return {text(v, "sid"), text(v, "token"), text(v, "code")};
}

helperPoll helperPollFrom(std::string_view body) {
  const Json v = parsed(body);
  helperPoll p;
  p.State = text(v, "state");
  p.Tech = text(v, "tech");
  p.TechOrg = text(v, "techOrg");
  if (const Json* events = memberArray(v, "events")) {
    for (const Json& e : *events) p.Events.push_back(rcEventFrom(e));
  }
  p.Viewing = flag(v, "viewing");
  p.Reason = text(v, "reason");
  p.Purpose = text(v, "purpose");
  p.ViewOnly = flag(v, "viewOnly");
  p.Record = flag(v, "record");
  p.Retention = whole(v, "retention");
  p.MaxMin = whole(v, "maxMin");
  return p;
}

quickStartResult quickStartFrom(std::string_view body) {
  const Json v = parsed(body);
  return {text(v, "deviceId"), text(v, "code"), whole(v, "ttlMin"), text(v, "error")};
}

}  // namespace pelkar
