#include "server/console.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <re2/re2.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/keyprotect.h"
#include "platform/process.h"
#include "server/cli.h"
#include "server/local_instance.h"
#include "store/data_dir.h"

namespace pelkar {
namespace {

const RE2& hostRe() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9.\\-]{0,253}$");
  return re;
}

std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "";
}

// Invalid UTF-8 from a program's output is dropped rather than shown as replacement marks.
std::string dropInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = decodeRune(s);
    if (!(r == 0xFFFD && n == 1)) out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

std::string cfgPath() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    return joinPath(joinPath(x, "pelkar"), "konsole.json");
  }
  std::string home = homeFolder();
  std::string base = home.empty() ? "" : joinPath(home, ".config");
  return base.empty() ? joinPath("pelkar", "konsole.json")
                      : joinPath(joinPath(base, "pelkar"), "konsole.json");
}

ConsoleCfg loadCfg() {
  ConsoleCfg cfg;
  try {
    Json doc = parseJson(readFile(cfgPath()));
    if (const std::string* s = memberString(doc, "server")) cfg.server = *s;
  } catch (const std::exception&) {
  }
  return cfg;
}

void saveCfg(const ConsoleCfg& cfg) {
  const std::string path = cfgPath();
  try {
    realFS().createDirs(dirName(path), 0700);
    writeFileAtomic(path, Json{{"server", cfg.server}}.dump(2), 0600);
  } catch (const std::exception&) {
  }
}

bool hostOK(std::string_view host) {
  return RE2::FullMatch(host, hostRe());
}

std::pair<bool, std::string> ourServerBuild(const std::string& address) {
  HttpCall call;
  call.url = trailingSlashesCut(address) + "/api/meta";
  call.timeout = std::chrono::milliseconds(1500);
  try {
    Json meta = parseJson(httpCall(call).body);
    if (!meta.is_object()) return {false, ""};
    const Json* name = memberValue(meta, "name");
    if (!name || !name->is_string() || name->get<std::string>() != "Pelkar") return {false, ""};
    const std::string* build = memberString(meta, "build");
    return {true, build ? *build : ""};
  } catch (const std::exception&) {
    return {false, ""};
  }
}

bool replaceOldLocal(const std::string& address) {
  const std::string token = readLocalToken(DataDir(defaultDataDir(), MasterKeys{}));
  if (token.empty()) return false;
  HttpCall call;
  call.method = "POST";
  call.url = address + "/api/local/shutdown";
  call.headers = {{"Content-Type", "application/json"}, {"X-Requested-With", "Pelkar"}};
  call.body = toJson(Json{{"token", token}});
  call.timeout = std::chrono::seconds(3);
  try {
    if (httpCall(call).status != 200) return false;
  } catch (const std::exception&) {
    return false;
  }
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!ourServerBuild(address).first) return true;
  }
  return false;
}

std::string hostAction(std::string_view action, std::string_view rawTarget) {
  const std::string target(trimSpace(rawTarget));
  if (action == "info") return "desktop";
  if (action == "open") {
    if (!hasPrefix(target, "http://") && !hasPrefix(target, "https://") &&
        !hasPrefix(target, "mailto:")) {
      throw Error("nur http(s)- und mailto-Links");
    }
    startDetached({"xdg-open", target});
    return "";
  }
  if (action == "ping") {
    if (!hostOK(target)) throw Error("ungültiger Hostname");
    return dropInvalidUtf8(runCapture({"ping", "-c", "4", target}).output);
  }
  if (action == "rdp") {
    if (!hostOK(target)) throw Error("ungültiger Hostname");
    startDetached({"xfreerdp", "/v:" + target});
    return "";
  }
  if (action == "setServer") {
    if (!target.empty() && target != "local" && !hasPrefix(target, "http://") &&
        !hasPrefix(target, "https://")) {
      throw Error("Adresse muss mit http:// oder https:// beginnen");
    }
    saveCfg({target});
    return "";
  }
  throw Error("unbekannte Aktion");
}

std::string trailingSlashesCut(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

}  // namespace pelkar
