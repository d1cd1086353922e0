#include "remote/common/update_manifest.h"

#include <fmt/format.h>

#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"

namespace pelkar {
namespace {

constexpr size_t kKeyBytes = 32;

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// A part that is no plain decimal number (or too long to be one) counts as 0.
uint64_t partValue(std::string_view p) {
  if (p.empty() || p.size() > 18) return 0;
  uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

std::optional<std::string> key32(std::string_view b64) {
  std::optional<std::string> k = base64Decode(b64);
  if (!k || k->size() != kKeyBytes) return std::nullopt;
  return k;
}

Json parseObject(std::string_view json, const char* what) {
  Json v;
  try {
    v = parseJson(json);
  } catch (const std::exception& e) {
    throw Error(fmt::format("{} nicht lesbar: {}", what, e.what()));
  }
  if (!v.is_object()) throw Error(fmt::format("{} ist kein JSON-Objekt", what));
  return v;
}

void readText(const Json& v, std::string_view key, std::string& out, const char* what) {
  if (!readMember(v, key, out)) throw Error(fmt::format("{}: \"{}\" ist kein Text", what, key));
}

updRotation rotationOf(const Json& v) {
  updRotation r;
  readText(v, "old", r.Old, "Rotation");
  readText(v, "new", r.New, "Rotation");
  readText(v, "sig", r.Sig, "Rotation");
  return r;
}

void putRotation(JsonWriter& w, const updRotation& r) {
  w.beginObject();
  w.key("old");
  w.string(r.Old);
  w.key("new");
  w.string(r.New);
  w.key("sig");
  w.string(r.Sig);
  w.endObject();
}

}  // namespace

std::string updateText(std::string_view version, std::string_view sha256, int64_t size) {
  return fmt::format("tolvi-rc-update|{}|{}|{}", version, sha256, size);
}

std::string rotationText(std::string_view oldKey, std::string_view newKey) {
  return fmt::format("tolvi-rc-rotate|{}|{}", oldKey, newKey);
}

bool versionLess(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> pa = splitDots(a), pb = splitDots(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const uint64_t x = i < pa.size() ? partValue(pa[i]) : 0;
    const uint64_t y = i < pb.size() ? partValue(pb[i]) : 0;
    if (x != y) return x < y;
  }
  return false;
}

void verifyManifest(std::string_view pubB64, std::string_view ownVersion, const updManifest& m) {
  const std::optional<std::string> pub = key32(pubB64);
  if (!pub) throw Error("kein Aktualisierungsschlüssel hinterlegt");
  const std::optional<std::string> sig = base64Decode(m.Sig);
  if (!sig || !ed25519Verify(*pub, updateText(m.Version, m.SHA256, m.Size), *sig)) {
    throw Error("Signatur des Manifests ungültig");
  }
  if (versionLess(m.Version, ownVersion)) {
    throw Error(fmt::format("Version {} ist älter als die installierte {} (kein Zurückstufen)",
                            m.Version, ownVersion));
  }
  if (m.SHA256.size() != 64 || m.Size < kUpdMinSize || m.Size > kUpdMaxSize) {
    throw Error("Manifest unplausibel");
  }
}

std::string rotatedKey(std::string_view trustedB64, const std::optional<updRotation>& r) {
  if (!r || trustedB64.empty() || r->Old != trustedB64) return {};
  const std::optional<std::string> trusted = key32(trustedB64);
  if (!trusted || !key32(r->New)) return {};
  const std::optional<std::string> sig = base64Decode(r->Sig);
  if (!sig || !ed25519Verify(*trusted, rotationText(r->Old, r->New), *sig)) return {};
  return r->New;
}

updManifest decodeManifest(std::string_view json) {
  const Json v = parseObject(json, "Manifest");
  updManifest m;
  readText(v, "version", m.Version, "Manifest");
  readText(v, "sha256", m.SHA256, "Manifest");
  readText(v, "sig", m.Sig, "Manifest");
  if (const Json* size = memberValue(v, "size"); size && !jsonWhole(*size, m.Size)) {
    throw Error("Manifest: \"size\" ist keine ganze Zahl");
  }
  if (const Json* rot = memberValue(v, "rotation")) {
    if (!rot->is_object()) throw Error("Manifest: \"rotation\" ist kein JSON-Objekt");
    m.Rotation = rotationOf(*rot);
  }
  return m;
}

updRotation decodeRotation(std::string_view json) {
  return rotationOf(parseObject(json, "Rotation"));
}

std::string encodeManifest(const updManifest& m, std::string_view indent) {
  std::string out;
  JsonWriter w(out, indent);
  w.beginObject();
  w.key("version");
  w.string(m.Version);
  w.key("sha256");
  w.string(m.SHA256);
  w.key("size");
  w.integer(m.Size);
  w.key("sig");
  w.string(m.Sig);
  if (m.Rotation) {
    w.key("rotation");
    putRotation(w, *m.Rotation);
  }
  w.endObject();
  return out;
}

std::string encodeRotation(const updRotation& r, std::string_view indent) {
  std::string out;
  JsonWriter w(out, indent);
  putRotation(w, r);
  return out;
}

}  // namespace pelkar
