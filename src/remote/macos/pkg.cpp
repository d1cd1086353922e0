#include "remote/macos/pkg.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/compress.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/timeutil.h"
#include "remote/macos/plist.h"
#include "remote/macos/universal.h"

namespace pelkar {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBundle = "TOLVI Fernwartung.app";
constexpr std::string_view kExeSuffix = "/Contents/MacOS/TOLVI Fernwartung";

bool startsWithMachO(std::string_view d) {
  if (d.size() < 4) return false;
  static constexpr std::string_view kMagics[] = {"\xCA\xFE\xBA\xBE", "\xFE\xED\xFA\xCE",
                                                 "\xFE\xED\xFA\xCF", "\xCE\xFA\xED\xFE",
                                                 "\xCF\xFA\xED\xFE"};
  return std::any_of(std::begin(kMagics), std::end(kMagics),
                     [d](std::string_view m) { return d.substr(0, 4) == m; });
}

std::string utcStamp(std::time_t at) {
  std::tm tm{};
  gmtime_r(&at, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (std::string_view l : ls) {
    out += l;
    out += '\n';
  }
  return out;
}

std::string distribution(std::string_view version) {
  return lines({"<?xml version=\"1.0\" encoding=\"utf-8\"?>",
                "<installer-gui-script minSpecVersion=\"2\">",
                "    <title>TOLVI Fernwartung</title>", "    <organization>de.tolvi</organization>",
                "    <options customize=\"never\" require-scripts=\"true\" rootVolumeOnly=\"true\" "
                "hostArchitectures=\"arm64,x86_64\"/>",
                "    <domains enable_anywhere=\"false\" enable_currentUserHome=\"false\" "
                "enable_localSystem=\"true\"/>",
                "    <volume-check><allowed-os-versions><os-version "
                "min=\"11.0\"/></allowed-os-versions></volume-check>",
                "    <choices-outline>", "        <line choice=\"default\">",
                "            <line choice=\"de.tolvi.fernwartung.agent\"/>", "        </line>",
                "    </choices-outline>", "    <choice id=\"default\"/>",
                "    <choice id=\"de.tolvi.fernwartung.agent\" visible=\"false\">",
                "        <pkg-ref id=\"de.tolvi.fernwartung.agent\"/>", "    </choice>",
                fmt::format("    <pkg-ref id=\"de.tolvi.fernwartung.agent\" version=\"{}\" "
                            "onConclusion=\"none\">#agent.pkg</pkg-ref>",
                            xmlEsc(version)),
                "</installer-gui-script>"});
}

std::string packageInfo(std::string_view version) {
  return lines(
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?>",
       fmt::format("<pkg-info format-version=\"2\" identifier=\"de.tolvi.fernwartung.agent\" "
                   "version=\"{}\" install-location=\"/\" auth=\"root\" "
                   "postinstall-action=\"none\" overwrite-permissions=\"true\" "
                   "relocatable=\"false\">",
                   xmlEsc(version)),
       "    <scripts>", "        <preinstall file=\"./preinstall\"/>",
       "        <postinstall file=\"./postinstall\"/>", "    </scripts>", "</pkg-info>"});
}

const std::string& preinstall() {
  static const std::string s =
      lines({"#!/bin/sh",
             "# TOLVI Fernwartung – vor der Installation/Aktualisierung: laufende Teile anhalten",
             "/bin/launchctl bootout system/de.tolvi.fernwartung.agent 2>/dev/null || true",
             "U=$(/usr/bin/stat -f %u /dev/console 2>/dev/null || echo 0)",
             "if [ \"$U\" -gt 0 ] 2>/dev/null; then /bin/launchctl bootout "
             "\"gui/$U/de.tolvi.fernwartung.session\" 2>/dev/null || true; fi",
             "exit 0"});
  return s;
}

const std::string& postinstall() {
  static const std::string s = lines(
      {"#!/bin/sh",
       "# TOLVI Fernwartung – nach der Installation: App-Paket ablegen, Dienste einrichten, am "
       "Gateway registrieren.",
       "# Gateway, Token und CA-Pin kommen aus dem Konfigurationsprofil (/Library/Managed "
       "Preferences/de.tolvi.fernwartung.agent.plist)",
       "# oder aus \"/Library/Application Support/TOLVI Fernwartung/install.json\". Fehlen sie, "
       "registriert sich der Dienst, sobald das Profil da ist.",
       "cd \"$(/usr/bin/dirname \"$0\")\" || exit 1",
       "APP=\"/Library/TOLVI Fernwartung/TOLVI Fernwartung.app\"",
       "/bin/mkdir -p \"/Library/TOLVI Fernwartung\" \"/Library/Logs/TOLVI Fernwartung\"",
       "/bin/rm -rf \"$APP\"", "/usr/bin/ditto \"./TOLVI Fernwartung.app\" \"$APP\" || exit 1",
       "/usr/sbin/chown -R root:wheel \"/Library/TOLVI Fernwartung\"",
       "/bin/chmod -R go-w \"/Library/TOLVI Fernwartung\"",
       "/usr/bin/xattr -dr com.apple.quarantine \"$APP\" 2>/dev/null || true",
       "\"$APP/Contents/MacOS/TOLVI Fernwartung\" fernwartung-agent install >> "
       "\"/Library/Logs/TOLVI Fernwartung/install.log\" 2>&1",
       "exit 0"});
  return s;
}

const std::string& uninstall() {
  static const std::string s = lines(
      {"#!/bin/sh",
       "# TOLVI Fernwartung – Deinstallation (als root ausführen). Das Gerät danach in Znuny "
       "abmelden.",
       "EXE=\"/Library/TOLVI Fernwartung/TOLVI Fernwartung.app/Contents/MacOS/TOLVI "
       "Fernwartung\"",
       "if [ -x \"$EXE\" ]; then \"$EXE\" fernwartung-agent uninstall; fi",
       "/usr/sbin/pkgutil --forget de.tolvi.fernwartung.agent 2>/dev/null || true", "exit 0"});
  return s;
}

struct XarWriter {
  std::time_t at;
  std::string toc;
  std::string heap;
  int nextID = 1;

  void entry(const xarEntry& e, const std::string& ind) {
    toc += fmt::format("{}<file id=\"{}\">\n", ind, nextID++);
    if (e.Dir) {
      toc += fmt::format("{0} <type>directory</type>\n{0} <mode>0755</mode>\n", ind);
    } else {
      const std::string sum = hexEncode(sha1(e.Data));
      toc += fmt::format(
          "{0} <data>\n{0}  <length>{1}</length>\n{0}  <offset>{2}</offset>\n{0}  "
          "<size>{1}</size>\n{0}  <encoding style=\"application/octet-stream\"/>\n{0}  "
          "<extracted-checksum style=\"sha1\">{3}</extracted-checksum>\n{0}  "
          "<archived-checksum style=\"sha1\">{3}</archived-checksum>\n{0} </data>\n"
          "{0} <type>file</type>\n{0} <mode>0644</mode>\n",
          ind, e.Data.size(), heap.size(), sum);
      heap += e.Data;
    }
    toc += fmt::format(
        "{0} <uid>0</uid>\n{0} <user>root</user>\n{0} <gid>0</gid>\n{0} <group>wheel</group>\n"
        "{0} <mtime>{1}Z</mtime>\n{0} <name>{2}</name>\n",
        ind, utcStamp(at), xmlEsc(e.Name));
    for (const auto& c : e.Children) entry(*c, ind + " ");
    toc += fmt::format("{}</file>\n", ind);
  }
};

[[noreturn]] void usageExit() {
  std::fputs("Aufruf: mac-paket bundle|pkg|profile …\n", stderr);
  std::exit(2);
}

}  // namespace

std::vector<macFile> macAgentBundle(const std::string& universal, std::string_view version) {
  const std::string b(kBundle);
  const std::string c = b + "/Contents/";
  return {{b, 0, {}},
          {b + "/Contents", 0, {}},
          {c + "MacOS", 0, {}},
          {c + "Resources", 0, {}},
          {c + "Info.plist", 0644, macAgentInfoPlist(version)},
          {c + "PkgInfo", 0644, "APPL????"},
          {c + "MacOS/TOLVI Fernwartung", 0755, universal},
          {c + "Resources/config.json", 0644, "{\"mode\":\"agent\"}"}};
}

void writeMacFiles(const std::string& dir, const std::vector<macFile>& files) {
  for (const macFile& f : files) {
    const fs::path target = fs::path(dir) / fs::path(f.Path);
    std::error_code ec;
    if (f.Mode == 0) {
      fs::create_directories(target, ec);
      if (ec) throw Error(fmt::format("{}: {}", target.string(), ec.message()));
      ::chmod(target.c_str(), 0755);
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw Error(fmt::format("{}: {}", target.parent_path().string(), ec.message()));
    writeFileAtomic(target.string(), f.Data, f.Mode);
  }
}

std::vector<macFile> readMacTree(const std::string& dir) {
  fs::path root(dir);
  std::string last = root.filename().string();
  if (last.empty()) last = root.parent_path().filename().string();
  if (!last.ends_with(".app") || !fs::is_directory(root)) {
    throw Error("kein App-Paket (.app): " + dir);
  }
  std::vector<macFile> out;
  out.push_back({last, 0, {}});
  // Depth first, each folder's own entries sorted, the folder before what it holds.
  std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& d,
                                                                      const std::string& rel) {
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(d)) entries.push_back(e);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename() < b.path().filename();
    });
    for (const auto& e : entries) {
      const std::string r =
          rel.empty() ? e.path().filename().string() : rel + "/" + e.path().filename().string();
      if (e.is_directory()) {
        out.push_back({last + "/" + r, 0, {}});
        walk(e.path(), r);
      } else {
        std::string data = readFile(e.path().string());
        const bool exe = r.starts_with("Contents/MacOS/") || startsWithMachO(data);
        out.push_back({last + "/" + r, exe ? 0755u : 0644u, std::move(data)});
      }
    }
  };
  try {
    walk(root, "");
  } catch (const fs::filesystem_error& e) {
    throw Error(e.what());
  }
  return out;
}

std::string cpioODC(const std::vector<macFile>& files, std::time_t mtime) {
  std::string out;
  unsigned inode = 1;
  auto member = [&out](unsigned ino, unsigned mode, unsigned gid, long long time,
                       const std::string& name, std::string_view data) {
    out += fmt::format("070707{:06o}{:06o}{:06o}{:06o}{:06o}{:06o}{:06o}{:011o}{:06o}{:011o}", 0,
                       ino, mode, 0, gid, 1, 0, time, name.size() + 1, data.size());
    out += name;
    out += '\0';
    out += data;
  };
  for (const macFile& f : files) {
    const std::string name = f.Path.empty() || f.Path == "." ? "." : "./" + f.Path;
    const unsigned mode = f.Mode == 0 ? 040755u : (0100000u | (f.Mode & 07777));
    member(inode++, mode, 80, mtime, name, f.Mode == 0 ? std::string_view() : f.Data);
  }
  member(0, 0, 0, 0, "TRAILER!!!", {});
  return out;
}

std::string gzipBytes(std::string_view data) {
  return gzipCompress(data, 9);
}

std::string xarBuild(const std::vector<std::shared_ptr<xarEntry>>& entries, std::time_t at) {
  XarWriter x{at, {}, {}, 1};
  x.heap.resize(20);  // the table's checksum goes first
  x.toc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar>\n <toc>\n  <checksum style=\"sha1\">\n"
      "   <offset>0</offset>\n   <size>20</size>\n  </checksum>\n  <creation-time>" +
      utcStamp(at) + "</creation-time>\n";
  for (const auto& e : entries) x.entry(*e, "  ");
  x.toc += " </toc>\n</xar>\n";
  const std::string packed = zlibCompress(x.toc, 9);
  x.heap.replace(0, 20, sha1(packed));
  std::string out = "xar!";
  appendBE(out, 28, 2);
  appendBE(out, 1, 2);
  appendBE(out, packed.size(), 8);
  appendBE(out, x.toc.size(), 8);
  appendBE(out, 1, 4);
  return out + packed + x.heap;
}

std::string buildMacPkg(const std::vector<macFile>& tree, std::string_view version,
                        std::time_t at) {
  if (tree.empty() || !tree.front().Path.ends_with(".app")) throw Error("App-Paket fehlt");
  const bool hasExe = std::any_of(tree.begin(), tree.end(), [](const macFile& f) {
    return f.Path.ends_with(kExeSuffix) && !f.Data.empty();
  });
  if (!hasExe) throw Error("Programm im App-Paket fehlt (Contents/MacOS/TOLVI Fernwartung)");
  std::vector<macFile> sorted = tree;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const macFile& a, const macFile& b) { return a.Path < b.Path; });
  std::vector<macFile> members = {{".", 0, {}},
                                  {"preinstall", 0755, preinstall()},
                                  {"postinstall", 0755, postinstall()},
                                  {"uninstall.sh", 0755, uninstall()}};
  members.insert(members.end(), sorted.begin(), sorted.end());
  auto file = [](std::string name, std::string data) {
    auto e = std::make_shared<xarEntry>();
    e->Name = std::move(name);
    e->Data = std::move(data);
    return e;
  };
  auto component = std::make_shared<xarEntry>();
  component->Name = "agent.pkg";
  component->Dir = true;
  component->Children = {file("PackageInfo", packageInfo(version)),
                         file("Scripts", gzipBytes(cpioODC(members, at)))};
  return xarBuild({file("Distribution", distribution(version)), component}, at);
}

int runMacPackage(const std::vector<std::string>& args) {
  if (args.empty()) usageExit();
  const std::string sub = args.front();
  FlagSet flags("mac-paket " + sub);
  std::string out, app, arm64, amd64, version, kind, team, server, token, pin, customer;
  const char* teamEnv = std::getenv("PELKAR_MAC_TEAMID");
  flags.stringVar(&out, "out", "", "Ziel");
  flags.stringVar(&app, "app", "", "App-Paket (.app)");
  flags.stringVar(&arm64, "arm64", "", "Programm macOS arm64");
  flags.stringVar(&amd64, "amd64", "", "Programm macOS amd64");
  flags.stringVar(&version, "version", std::string(kMacVersion), "Version");
  flags.stringVar(&kind, "kind", "all", "Profilart");
  flags.stringVar(&team, "team", teamEnv ? teamEnv : "", "Apple-Team-ID");
  flags.stringVar(&server, "server", "", "Gateway-Adresse");
  flags.stringVar(&token, "token", "", "Registrierungstoken");
  flags.stringVar(&pin, "pin", "", "CA-Pin");
  flags.stringVar(&customer, "customer", "", "Kunde");
  if (auto code = parseCommandFlags(flags, "mac-paket " + sub,
                                    std::vector<std::string>(args.begin() + 1, args.end())))
    return *code;
  try {
    if (out.empty()) throw Error("--out fehlt");
    if (sub == "bundle") {
      std::vector<std::string> thin;
      if (!arm64.empty()) thin.push_back(readFile(arm64));
      if (!amd64.empty()) thin.push_back(readFile(amd64));
      const std::string fat = thin.empty() ? macUniversal() : fatMachO(thin);
      const fs::path bundle = fs::path(out) / kBundle;
      std::error_code ignored;
      fs::remove_all(bundle, ignored);
      writeMacFiles(out, macAgentBundle(fat, version));
      std::printf("%s\n", bundle.c_str());
    } else if (sub == "pkg") {
      const std::string pkg = buildMacPkg(readMacTree(app), version, std::time(nullptr));
      writeFileAtomic(out, pkg, 0644);
      std::printf("%s (%zu KB, unsigniert)\n", out.c_str(), pkg.size() / 1024);
    } else if (sub == "profile") {
      macProfileOpts o{kind, team, server, token, pin, customer, customer};
      writeFileAtomic(out, macProfile(o), 0644);
      std::printf("%s\n", out.c_str());
    } else {
      throw Error("unbekannt: " + sub);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mac-paket: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace pelkar
