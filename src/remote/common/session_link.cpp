#include "remote/common/session_link.h"

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"

namespace pelkar {

namespace {

// Builds one message {"t": type, …}; `fill` writes the other keys. A value the writer
// refuses gives the empty text, as the link's messages are built everywhere.
template <typename F>
std::string linkMessage(std::string_view type, F&& fill) {
  std::string out;
  try {
    JsonWriter w(out);
    w.beginObject();
    w.key("t");
    w.string(type);
    fill(w);
    w.endObject();
  } catch (const Error&) {
    return {};
  }
  return out;
}

enum class linkKind { text, number, whole, boolean, list };

// Whether a member fits its field as encoding/json would fill it; null always does.
bool linkFits(const Json& v, linkKind k) {
  if (v.is_null()) return true;
  int64_t ignored = 0;
  switch (k) {
    case linkKind::text:
      return v.is_string();
    case linkKind::number:
      return v.is_number();
    case linkKind::whole:
      return jsonWhole(v, ignored);
    case linkKind::boolean:
      return v.is_boolean();
    case linkKind::list:
      return v.is_array();
  }
  return false;
}

struct linkField {
  std::string_view name;
  linkKind kind;
};

// Whether every member of `obj` that one of `fields` decodes into has that field's kind.
template <size_t N>
bool linkMembersFit(const Json& obj, const std::array<linkField, N>& fields) {
  std::array<std::string_view, N> names;
  for (size_t i = 0; i < N; ++i) names[i] = fields[i].name;
  for (const auto& item : obj.items()) {
    const int i = fieldIndexFold(item.key(), names);
    if (i >= 0 && !linkFits(item.value(), fields[size_t(i)].kind)) return false;
  }
  return true;
}

constexpr std::array<linkField, 10> kEventFields{{{"t", linkKind::text},
                                                  {"x", linkKind::number},
                                                  {"y", linkKind::number},
                                                  {"b", linkKind::whole},
                                                  {"d", linkKind::whole},
                                                  {"key", linkKind::text},
                                                  {"code", linkKind::text},
                                                  {"down", linkKind::boolean},
                                                  {"text", linkKind::text},
                                                  {"map", linkKind::boolean}}};

constexpr std::array<linkField, 13> kGatewayFields{{{"t", linkKind::text},
                                                    {"events", linkKind::list},
                                                    {"text", linkKind::text},
                                                    {"from", linkKind::text},
                                                    {"name", linkKind::text},
                                                    {"sha256", linkKind::text},
                                                    {"data", linkKind::text},
                                                    {"n", linkKind::whole},
                                                    {"mode", linkKind::text},
                                                    {"fps", linkKind::whole},
                                                    {"perm", linkKind::text},
                                                    {"on", linkKind::boolean},
                                                    {"result", linkKind::text}}};

}  // namespace

std::string linkConsent(bool allow, std::string_view by, std::string_view logon) {
  return linkMessage("consent", [&](JsonWriter& w) {
    w.key("allow");
    w.boolean(allow);
    w.key("by");
    w.string(by);
    w.key("logon");
    w.string(logon);
  });
}

std::string linkMonitors(const std::vector<linkMonitor>& list, int64_t cur) {
  return linkMessage("monitors", [&](JsonWriter& w) {
    w.key("list");
    if (list.size() < 2) {
      w.null();
    } else {
      w.beginArray();
      for (const linkMonitor& m : list) {
        w.beginObject();
        w.key("n");
        w.integer(m.N);
        w.key("w");
        w.integer(m.W);
        w.key("h");
        w.integer(m.H);
        w.endObject();
      }
      w.endArray();
    }
    w.key("cur");
    w.integer(cur);
  });
}

std::string linkPerms(bool control, bool clip, bool files, std::string_view by) {
  return linkMessage("perms", [&](JsonWriter& w) {
    w.key("control");
    w.boolean(control);
    w.key("clip");
    w.boolean(clip);
    w.key("files");
    w.boolean(files);
    w.key("by");
    w.string(by);
  });
}

std::string linkStatsMessage(const linkStats& s) {
  const int64_t ivNs = std::max<int64_t>(s.Interval.count(), 1'000'000);
  return linkMessage("stats", [&](JsonWriter& w) {
    w.key("mode");
    w.string(s.Mode);
    w.key("q");
    w.integer(s.Q);
    w.key("targetFps");
    w.number(1e9 / double(ivNs));
    w.key("fps");
    w.number(s.FPS);
    w.key("kbs");
    w.number(s.KBs);
    w.key("w");
    w.integer(s.W);
    w.key("h");
    w.integer(s.H);
    w.key("srcW");
    w.integer(s.SrcW);
    w.key("srcH");
    w.integer(s.SrcH);
    w.key("encMs");
    w.number(s.EncMs);
    w.key("codec");
    w.string("JPEG-Kacheln");
  });
}

std::string linkClip(std::string_view text) {
  return linkMessage("clip", [&](JsonWriter& w) {
    w.key("text");
    w.string(text);
  });
}

std::string linkChat(std::string_view text) {
  return linkMessage("chat", [&](JsonWriter& w) {
    w.key("text");
    w.string(text);
  });
}

std::string linkInfo(std::string_view reason) {
  return linkMessage("info", [&](JsonWriter& w) {
    w.key("reason");
    w.string(reason);
  });
}

std::string linkFileOK(std::string_view name, int64_t size, std::string_view sha256) {
  return linkMessage("fileok", [&](JsonWriter& w) {
    w.key("name");
    w.string(name);
    w.key("size");
    w.integer(size);
    w.key("sha256");
    w.string(sha256);
  });
}

std::string linkFileErr(std::string_view reason, std::string_view name) {
  return linkMessage("fileerr", [&](JsonWriter& w) {
    w.key("reason");
    w.string(reason);
    if (!name.empty()) {
      w.key("name");
      w.string(name);
    }
  });
}

std::string linkFilePart(std::string_view id, int64_t idx, std::string_view raw) {
  return linkMessage("filepart", [&](JsonWriter& w) {
    w.key("id");
    w.string(id);
    w.key("idx");
    w.integer(idx);
    w.key("data");
    w.string(base64Encode(raw));
  });
}

std::string linkFileDone(std::string_view id, std::string_view name, int64_t size,
                         std::string_view sha256, int64_t parts) {
  return linkMessage("filedone", [&](JsonWriter& w) {
    w.key("id");
    w.string(id);
    w.key("name");
    w.string(name);
    w.key("size");
    w.integer(size);
    w.key("sha256");
    w.string(sha256);
    w.key("parts");
    w.integer(parts);
  });
}

std::string linkPing() {
  return linkMessage("ping", [](JsonWriter&) {});
}

std::string linkResume() {
  return linkMessage("resume", [](JsonWriter&) {});
}

std::string linkEnd() {
  return linkMessage("end", [](JsonWriter&) {});
}

std::optional<gatewayMessage> decodeGatewayMessage(bool binary, std::string_view payload) {
  if (binary) return std::nullopt;
  Json j;
  try {
    j = parseJson(payload);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!j.is_object() || !linkMembersFit(j, kGatewayFields)) return std::nullopt;
  gatewayMessage m;
  if (const Json* events = memberValue(j, "events")) {
    m.Events.reserve(events->size());
    for (const Json& e : *events) {
      if (!e.is_null() && !(e.is_object() && linkMembersFit(e, kEventFields))) {
        return std::nullopt;
      }
      m.Events.push_back(rcEventFrom(e));
    }
  }
  readMember(j, "t", m.T);
  readMember(j, "text", m.Text);
  readMember(j, "from", m.From);
  readMember(j, "name", m.Name);
  readMember(j, "sha256", m.SHA256);
  readMember(j, "data", m.Data);
  readMember(j, "mode", m.Mode);
  readMember(j, "perm", m.Perm);
  readMember(j, "result", m.Result);
  readMember(j, "on", m.On);
  if (const Json* v = memberValue(j, "n")) jsonWhole(*v, m.N);
  if (const Json* v = memberValue(j, "fps")) jsonWhole(*v, m.FPS);
  return m;
}

}  // namespace pelkar
