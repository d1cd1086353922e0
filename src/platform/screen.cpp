#include "platform/screen.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "platform/sysinfo.h"

namespace pelkar {

void sortMonitors(std::vector<rcRect>& monitors) {
  std::stable_sort(monitors.begin(), monitors.end(), [](const rcRect& a, const rcRect& b) {
    return a.X0 != b.X0 ? a.X0 < b.X0 : a.Y0 < b.Y0;
  });
}

std::string osDescription() {
  return std::string(trimSpace("Linux – " + readHostNames().hostname));
}

Json rcEventJson(const rcEvent& e) {
  Json j = Json::object();
  j["t"] = e.T;
  if (e.X != 0) j["x"] = e.X;
  if (e.Y != 0) j["y"] = e.Y;
  if (e.B != 0) j["b"] = e.B;
  if (e.D != 0) j["d"] = e.D;
  if (!e.Key.empty()) j["key"] = e.Key;
  if (!e.Code.empty()) j["code"] = e.Code;
  if (e.Down) j["down"] = true;
  if (!e.Text.empty()) j["text"] = e.Text;
  if (e.Map) j["map"] = true;
  return j;
}

rcEvent rcEventFrom(const Json& j) {
  rcEvent e;
  if (!j.is_object()) return e;
  readMember(j, "t", e.T);
  auto num = [&j](std::string_view key, double& out) {
    const Json* v = memberValue(j, key);
    if (v && v->is_number()) out = v->get<double>();
  };
  num("x", e.X);
  num("y", e.Y);
  for (auto [key, out] : {std::pair{"b", &e.B}, std::pair{"d", &e.D}}) {
    if (const Json* v = memberValue(j, key)) jsonWhole(*v, *out);
  }
  readMember(j, "key", e.Key);
  readMember(j, "code", e.Code);
  readMember(j, "down", e.Down);
  readMember(j, "text", e.Text);
  readMember(j, "map", e.Map);
  return e;
}

std::optional<std::vector<rcEvent>> rcEventBatch(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  std::vector<rcEvent> out;
  const Json* events = memberValue(body, "events");
  if (!events) return out;
  if (!events->is_array()) return std::nullopt;
  out.reserve(events->size());
  for (const Json& e : *events) {
    if (!e.is_object() && !e.is_null()) return std::nullopt;
    out.push_back(rcEventFrom(e));
  }
  return out;
}

namespace {

void scaleInto(const rgbaPicture& p, int maxW, rgbaPicture& out) {
  // A strip so flat that it would lose its last row keeps one.
  const int h = std::max(1, int(int64_t(maxW) * p.H / p.W));
  out.W = maxW;
  out.H = h;
  // Every pixel is written below, so a kept buffer is only resized, never cleared.
  out.Pix.resize(size_t(maxW) * size_t(h) * 4);
  // The source column of each target column is the same on every row: work it out once.
  // Byte offsets within a row fit 32 bits (a row of 4 GiB is beyond any screen), which halves
  // the table to read.
  std::vector<uint32_t> col(static_cast<size_t>(maxW));
  for (int x = 0; x < maxW; ++x) col[size_t(x)] = uint32_t(int64_t(p.W) * x / maxW) * 4;
  const uint32_t* c = col.data();
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = p.at(0, int(int64_t(p.H) * y / h));
    uint8_t* dst = out.at(0, y);
    for (int x = 0; x < maxW; ++x, dst += 4) std::memcpy(dst, src + c[x], 4);
  }
}

rgbaPicture scaleDownNew(const rgbaPicture& p, int maxW) {
  rgbaPicture out;
  scaleInto(p, maxW, out);
  return out;
}

}  // namespace

rgbaPicture scaleDown(const rgbaPicture& p, int maxW) {
  maxW = std::max(maxW, 1);
  return p.W > maxW ? scaleDownNew(p, maxW) : p;
}

rgbaPicture scaleDown(rgbaPicture&& p, int maxW) {
  maxW = std::max(maxW, 1);
  return p.W > maxW ? scaleDownNew(p, maxW) : std::move(p);
}

bool scaleDownInto(const rgbaPicture& p, int maxW, rgbaPicture& out) {
  maxW = std::max(maxW, 1);
  if (p.W <= maxW) return false;
  scaleInto(p, maxW, out);
  return true;
}

}  // namespace pelkar
