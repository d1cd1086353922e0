#include "remote/device/request.h"

#include <array>

#include "base/json.h"
#include "base/text.h"

namespace pelkar {
namespace {

bool readWhole(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = memberValue(obj, key);
  return !v || jsonWhole(*v, out);
}

}  // namespace

std::string rcRequestJson(const rcRequest& r) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  const auto text = [&w](std::string_view k, const std::string& v, bool omitEmpty) {
    if (omitEmpty && v.empty()) return;
    w.key(k);
    w.string(v);
  };
  const auto flag = [&w](std::string_view k, bool v) {
    w.key(k);
    w.boolean(v);
  };
  const auto whole = [&w](std::string_view k, int64_t v) {
    w.key(k);
    w.integer(v);
  };
  text("t", r.T, false);
  text("sid", r.Sid, false);
  text("tok", r.Tok, false);
  text("tech", r.Tech, false);
  text("org", r.Org, false);
  text("ticket", r.Ticket, false);
  text("reason", r.Reason, false);
  flag("viewOnly", r.ViewOnly);
  flag("record", r.Record);
  whole("keepDays", r.KeepDays);
  whole("maxMin", r.MaxMin);
  flag("unattended", r.Unattended);
  text("forUser", r.ForUser, true);
  if (r.TargetSession != 0) whole("targetSession", r.TargetSession);
  text("loggedOn", r.LoggedOn, true);
  flag("clip", r.Clip);
  flag("files", r.Files);
  whole("maxFileMB", r.MaxFileMB);
  flag("resume", r.Resume);
  if (r.DemoMon != 0) whole("demoMon", r.DemoMon);
  text("server", r.Server, true);
  text("pin", r.Pin, true);
  if (r.Demo) flag("demo", true);
  text("auto", r.Auto, true);
  text("macMode", r.MacMode, true);
  if (r.MacShare) {
    w.key("macShare");
    w.beginObject();
    text("addr", r.MacShare->Addr, true);
    text("user", r.MacShare->User, true);
    text("password", r.MacShare->Password, false);
    w.endObject();
  }
  w.endObject();
  return out;
}

std::optional<rcRequest> rcRequestFrom(std::string_view json) {
  Json v;
  try {
    v = parseJson(json);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  rcRequest r;
  const std::array<std::pair<std::string_view, std::string*>, 13> texts{{
      {"t", &r.T},
      {"sid", &r.Sid},
      {"tok", &r.Tok},
      {"tech", &r.Tech},
      {"org", &r.Org},
      {"ticket", &r.Ticket},
      {"reason", &r.Reason},
      {"forUser", &r.ForUser},
      {"loggedOn", &r.LoggedOn},
      {"server", &r.Server},
      {"pin", &r.Pin},
      {"auto", &r.Auto},
      {"macMode", &r.MacMode},
  }};
  for (const auto& [k, out] : texts) {
    if (!readMember(v, k, *out)) return std::nullopt;
  }
  const std::array<std::pair<std::string_view, bool*>, 7> flags{{
      {"viewOnly", &r.ViewOnly},
      {"record", &r.Record},
      {"unattended", &r.Unattended},
      {"clip", &r.Clip},
      {"files", &r.Files},
      {"resume", &r.Resume},
      {"demo", &r.Demo},
  }};
  for (const auto& [k, out] : flags) {
    if (!readMember(v, k, *out)) return std::nullopt;
  }
  if (!readWhole(v, "keepDays", r.KeepDays) || !readWhole(v, "maxMin", r.MaxMin) ||
      !readWhole(v, "targetSession", r.TargetSession) || !readWhole(v, "maxFileMB", r.MaxFileMB) ||
      !readWhole(v, "demoMon", r.DemoMon)) {
    return std::nullopt;
  }
  if (const Json* share = memberValue(v, "macShare")) {
    if (!share->is_object()) return std::nullopt;
    macShareCreds c;
    if (!readMember(*share, "addr", c.Addr) || !readMember(*share, "user", c.User) ||
        !readMember(*share, "password", c.Password)) {
      return std::nullopt;
    }
    r.MacShare = std::move(c);
  }
  return r;
}

std::string wsURL(std::string_view server, std::string_view path) {
  std::string_view rest = server;
  std::string scheme = "ws";
  if (const size_t at = server.find("://"); at != std::string_view::npos) {
    if (equalFold(server.substr(0, at), "https")) scheme = "wss";
    rest = server.substr(at + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return scheme + "://" + std::string(rest) + std::string(path);
}

}  // namespace pelkar
