#include "remote/device/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/http_exchange.h"
#include "base/json.h"
#include "base/text.h"
#include "base/tls_pin.h"
#include "platform/keyprotect.h"
#include "platform/restrict_dir.h"
#include "platform/screen.h"
#include "platform/sysinfo.h"
#include "remote/common/server_url.h"

namespace pelkar {
namespace {

constexpr std::string_view kKeyUnreadable =
    "Gerätschlüssel nicht lesbar (anderer Computer?) – bitte neu installieren";
constexpr size_t kEnrollAnswerCap = 64 * 1024;

std::string cfgEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string hostName() {
  std::string h = readHostNames().hostname;
  if (h.size() > 6 && toLower(h.substr(h.size() - 6)) == ".local") h.resize(h.size() - 6);
  return h;
}

}  // namespace

bool rcTestMode() {
  return cfgEnv("TOLVI_RC_TEST") == "1";
}

std::string agentCfg::priv() const {
  const std::optional<std::string> blob = base64Decode(Key);
  if (!blob) throw Error(std::string(kKeyUnreadable));
  std::string key;
  try {
    key = keyUnprotect(MasterKeys::fromEnvironment(), *blob);
  } catch (const std::exception&) {
    throw Error(std::string(kKeyUnreadable));
  }
  if (key.size() != 64) throw Error(std::string(kKeyUnreadable));
  return key;
}

std::string agentCfgJson(const agentCfg& c) {
  std::string out;
  JsonWriter w(out, " ");
  w.beginObject();
  const auto text = [&w](std::string_view k, const std::string& v, bool omitEmpty) {
    if (omitEmpty && v.empty()) return;
    w.key(k);
    w.string(v);
  };
  text("server", c.Server, false);
  text("deviceId", c.DeviceID, false);
  text("customer", c.Customer, true);
  text("key", c.Key, false);
  text("updateKey", c.UpdateKey, true);
  text("pin", c.Pin, true);
  w.endObject();
  return out;
}

agentCfg agentCfgFrom(std::string_view json) {
  Json v;
  try {
    v = parseJson(json);
  } catch (const std::exception& e) {
    throw Error(fmt::format("agent.json nicht lesbar: {}", e.what()));
  }
  if (!v.is_object()) throw Error("agent.json nicht lesbar: kein JSON-Objekt");
  agentCfg c;
  const std::array<std::pair<std::string_view, std::string*>, 6> fields{{
      {"server", &c.Server},
      {"deviceId", &c.DeviceID},
      {"customer", &c.Customer},
      {"key", &c.Key},
      {"updateKey", &c.UpdateKey},
      {"pin", &c.Pin},
  }};
  for (const auto& [key, out] : fields) {
    if (!readMember(v, key, *out)) {
      throw Error(fmt::format("agent.json nicht lesbar: „{}“ ist kein Text", key));
    }
  }
  // A record without these cannot connect; treating it as not enrolled lets "run" enrol again.
  if (c.Server.empty() || c.DeviceID.empty() || c.Key.empty()) {
    throw Error("agent.json unvollständig");
  }
  return c;
}

agentCfg agentOpts::load() const {
  return agentCfgFrom(readFile((std::filesystem::path(Dir) / "agent.json").string()));
}

void agentOpts::save(const agentCfg& c) const {
  std::error_code ec;
  std::filesystem::create_directories(Dir, ec);
  if (ec) throw Error(fmt::format("Ordner {} nicht anlegbar: {}", Dir, ec.message()));
  ::chmod(Dir.c_str(), 0700);
  try {
    restrictDir(Dir);
  } catch (const std::exception&) {
    // The file itself is written 0600 below; a folder we cannot tighten is no reason to fail.
  }
  writeFileAtomic((std::filesystem::path(Dir) / "agent.json").string(), agentCfgJson(c), 0600);
}

std::pair<std::string, std::string> agentOpts::identity() const {
  std::string name = !Hostname.empty() ? Hostname : toUpper(hostName());
  std::string entra;
  if (!Entra.empty()) {
    entra = toLower(Entra);
  } else if (const std::string env = cfgEnv("TOLVI_RC_ENTRA"); !env.empty()) {
    entra = toLower(env);
  } else {
    entra = entraDeviceID();
  }
  return {std::move(name), std::move(entra)};
}

std::string agentDefaultDir() {
  if (std::string d = cfgEnv("TOLVI_RC_DIR"); !d.empty()) return d;
  if (::access("/var/lib", W_OK) == 0) return "/var/lib/tolvi-fernwartung";
  std::string conf = cfgEnv("XDG_CONFIG_HOME");
  if (conf.empty()) {
    if (const std::string home = cfgEnv("HOME"); !home.empty()) conf = home + "/.config";
  }
  if (!conf.empty()) return conf + "/tolvi-fernwartung";
  return "./tolvi-fernwartung";
}

std::string currentUserName() {
  if (std::string u = cfgEnv("USERNAME"); !u.empty()) return u;
  return cfgEnv("USER");
}

std::string entraDeviceID() {
  return {};
}

enrollAnswer enrollAnswerFrom(std::string_view body) {
  enrollAnswer a;
  Json v;
  try {
    v = parseJson(body);
  } catch (const std::exception&) {
    return {};
  }
  if (!v.is_object()) return {};
  if (!readMember(v, "deviceId", a.DeviceID) || !readMember(v, "customer", a.Customer) ||
      !readMember(v, "updateKey", a.UpdateKey) || !readMember(v, "error", a.Error)) {
    return {};
  }
  return a;
}

agentCfg agentEnroll(const agentOpts& opts, const deviceLog& log) {
  serverURLOK(opts.Server);
  if (!opts.UpdateKey.empty()) {
    const std::optional<std::string> k = base64Decode(opts.UpdateKey);
    if (!k || k->size() != 32) {
      throw Error("Aktualisierungsschlüssel ungültig (erwartet: 32 Byte in Base64)");
    }
  }
  const Ed25519Keys keys = ed25519Generate();
  const auto [hostname, entra] = opts.identity();
  std::string body;
  {
    JsonWriter w(body);
    w.beginObject();
    const auto text = [&w](std::string_view k, std::string_view v) {
      w.key(k);
      w.string(v);
    };
    text("version", "2.3.0");
    text("token", opts.Token);
    text("hostname", hostname);
    text("entraId", entra);
    text("os", osDescription());
    text("user", currentUserName());
    text("pubKey", base64Encode(keys.pub));
    w.endObject();
  }
  const std::string server = withoutTrailingSlash(opts.Server);
  HttpExchange ex;
  ex.method = "POST";
  ex.url = server + "/api/enroll";
  ex.headers.set("Content-Type", "application/json");
  ex.body = std::move(body);
  ex.timeout = std::chrono::seconds(30);
  ex.answerCap = kEnrollAnswerCap;
  HttpReply reply;
  try {
    HttpSession http({}, pinTLS(opts.Pin));
    reply = http.exchange(ex);
  } catch (const std::exception& e) {
    throw Error(fmt::format("Gateway nicht erreichbar: {}", e.what()));
  }
  const enrollAnswer a = reply.truncated ? enrollAnswer{} : enrollAnswerFrom(reply.body);
  if (reply.status != 200 || a.DeviceID.empty()) {
    const std::string why =
        !a.Error.empty() ? a.Error : fmt::format("{} {}", reply.status, statusText(reply.status));
    throw Error(fmt::format("Registrierung abgelehnt: {}", why));
  }
  agentCfg c;
  c.Server = server;
  c.DeviceID = a.DeviceID;
  c.Customer = a.Customer;
  c.Key = base64Encode(keyProtect(MasterKeys::fromEnvironment(), keys.priv));
  c.UpdateKey = opts.UpdateKey;
  if (!a.UpdateKey.empty() && a.UpdateKey != opts.UpdateKey && log) {
    log("Aktualisierungsschlüssel des Gateways weicht ab – nicht übernommen");
  }
  c.Pin = opts.Pin;
  opts.save(c);
  return c;
}

}  // namespace pelkar
