#include "remote/macos/universal.h"

#include <filesystem>

#include "base/error.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/zip.h"
#include "platform/executable.h"

namespace pelkar {

namespace {

constexpr uint32_t kAlignShift = 14;
constexpr size_t kAlign = size_t(1) << kAlignShift;

uint32_t le32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

void putBE32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + size_t(i)] = char(v >> (24 - 8 * i));
}

size_t roundUp(size_t n) {
  return (n + kAlign - 1) / kAlign * kAlign;
}

std::string infoPlist() {
  const std::pair<std::string_view, std::string_view> strings[] = {
      {"CFBundleName", kMacAppName},
      {"CFBundleDisplayName", kMacAppName},
      {"CFBundleIdentifier", "de.pelkar.fernwartung"},
      {"CFBundleExecutable", kMacAppName},
      {"CFBundlePackageType", "APPL"},
      {"CFBundleShortVersionString", kMacVersion},
      {"CFBundleVersion", kMacVersion},
      {"LSMinimumSystemVersion", "11.0"}};
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n";
  for (const auto& [k, v] : strings) {
    out += "<key>" + std::string(k) + "</key><string>" + std::string(v) + "</string>\n";
  }
  out += "<key>LSUIElement</key><true/>\n<key>NSHighResolutionCapable</key><true/>\n";
  out += "</dict></plist>\n";
  return out;
}

}  // namespace

std::pair<std::string, std::string> macBinaryPaths(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path base = dir.empty() ? fs::path(executablePath()).parent_path() : fs::path(dir);
  for (const fs::path& d : {base, base / "dist"}) {
    std::error_code ec;
    if (fs::exists(d / "Pelkar-macOS-arm64", ec)) {
      return {(d / "Pelkar-macOS-arm64").string(), (d / "Pelkar-macOS-amd64").string()};
    }
  }
  return {};
}

std::string fatMachO(const std::vector<std::string>& thin) {
  if (thin.empty()) throw Error("keine 64-Bit-Mach-O-Datei");
  for (const std::string& t : thin) {
    if (t.size() < 12 || le32(t, 0) != 0xFEEDFACF) throw Error("keine 64-Bit-Mach-O-Datei");
  }
  std::vector<size_t> offsets;
  size_t end = kAlign;
  for (const std::string& t : thin) {
    offsets.push_back(end);
    end = roundUp(end + t.size());
  }
  const size_t total = offsets.back() + thin.back().size();
  std::string out(total, '\0');
  putBE32(out, 0, 0xCAFEBABE);
  putBE32(out, 4, uint32_t(thin.size()));
  for (size_t i = 0; i < thin.size(); ++i) {
    const size_t rec = 8 + 20 * i;
    putBE32(out, rec, le32(thin[i], 4));
    putBE32(out, rec + 4, le32(thin[i], 8));
    putBE32(out, rec + 8, uint32_t(offsets[i]));
    putBE32(out, rec + 12, uint32_t(thin[i].size()));
    putBE32(out, rec + 16, kAlignShift);
    out.replace(offsets[i], thin[i].size(), thin[i]);
  }
  return out;
}

const std::string& macFatCache::get() {
  std::lock_guard lock(mu_);
  if (fat_) return *fat_;
  const auto [arm, amd] = macBinaryPaths(dir_);
  if (arm.empty()) {
    throw Error(
        "Mac-Programm fehlt auf dem Server (Pelkar-macOS-arm64/-amd64 neben Pelkar.exe ablegen – "
        "build.ps1 erzeugt sie)");
  }
  fat_ = fatMachO({readFile(arm), readFile(amd)});
  return *fat_;
}

macFatCache& macUniversalCache() {
  static macFatCache cache;
  return cache;
}

const std::string& macUniversal() {
  return macUniversalCache().get();
}

std::string macAppZipCfg(const std::string& exe, const std::map<std::string, std::string>& cfg) {
  std::string config;
  JsonWriter w(config);
  w.beginObject();
  for (const auto& [k, v] : cfg) {
    w.key(k);
    w.string(v);
  }
  w.endObject();
  const std::string app = std::string(kMacAppName) + ".app/";
  const std::string contents = app + "Contents/";
  const std::time_t now = std::time(nullptr);
  memZip zip("App-Archiv konnte nicht geschrieben werden: ");
  zip.addDir(app, 0755, now);
  zip.addDir(contents, 0755, now);
  zip.addDir(contents + "MacOS/", 0755, now);
  zip.addDir(contents + "Resources/", 0755, now);
  zip.add(contents + "Info.plist", infoPlist(), 0644, true, now);
  zip.add(contents + "MacOS/" + std::string(kMacAppName), exe, 0755, true, now);
  zip.add(contents + "Resources/config.json", std::move(config), 0644, true, now);
  return zip.finish();
}

std::string macHelperZipFrom(const std::string& fat, const std::string& server) {
  return macAppZipCfg(fat, {{"mode", "hilfe"}, {"server", server}});
}

std::string macHelperZip(const std::string& server) {
  return macHelperZipFrom(macUniversal(), server);
}

std::string requestServerURL(const Request& r) {
  const bool https = r.tls() || r.header("X-Forwarded-Proto") == "https";
  return (https ? "https://" : "http://") + r.host();
}

}  // namespace pelkar
