#include "remote/device/quickhelp.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/http_exchange.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/keyprotect.h"
#include "platform/popup.h"
#include "platform/screen.h"
#include "remote/common/server_url.h"
#include "remote/device/agent_link.h"
#include "remote/device/file_log.h"
#include "remote/device/windows.h"

namespace pelkar {
namespace {

constexpr const char* kQuickCaption = "TOLVI Schnellhilfe";
constexpr size_t kQuickAnswerCap = 64 * 1024;

std::string tempBase() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Removes the temporary folder on every way out of the client.
struct QuickFolder {
  std::string path;
  ~QuickFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

[[noreturn]] void quickEnd() {
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(0);
}

}  // namespace

std::string quickHostFromURL(const std::string& server) {
  std::string_view s = server;
  if (s.starts_with("https://")) {
    s.remove_prefix(8);
  } else if (s.starts_with("http://")) {
    s.remove_prefix(7);
  }
  const size_t cut = s.find_first_of("/:");
  if (cut != std::string_view::npos && cut > 0) s = s.substr(0, cut);
  return std::string(s);
}

std::string quickCodeShown(const std::string& code) {
  if (code.size() != 6) return code;
  return code.substr(0, 3) + " " + code.substr(3);
}

quickStartResult quickRegister(const std::string& server, const agentOpts& opts,
                               const std::string& pub) {
  std::string body;
  {
    JsonWriter w(body);
    w.beginObject();
    const auto text = [&w](std::string_view k, std::string_view v) {
      w.key(k);
      w.string(v);
    };
    text("hostname", opts.identity().first);
    text("os", osDescription());
    text("user", currentUserName());
    text("version", "2.3.0");
    text("pubKey", base64Encode(pub));
    w.endObject();
  }
  HttpExchange ex;
  ex.method = "POST";
  ex.url = server + "/api/quick";
  ex.headers.set("Content-Type", "application/json");
  ex.body = std::move(body);
  ex.timeout = std::chrono::seconds(30);
  ex.answerCap = kQuickAnswerCap;
  HttpSession http;
  const HttpReply reply = http.exchange(ex);  // a transport failure is the error itself
  const quickStartResult r = reply.truncated ? quickStartResult{} : quickStartFrom(reply.body);
  if (reply.status == 200 && !r.DeviceID.empty() && !r.Code.empty()) return r;
  if (!r.Error.empty()) throw Error(r.Error);
  throw Error(fmt::format("Antwort {} des Fernwartungsservers", reply.status));
}

std::string quickPageHTML(const std::string& code, const std::string& host) {
  const std::string body = fmt::format(
      "<h1>TOLVI Schnellhilfe</h1>\n"
      "<p>Nennen Sie Ihrem Ansprechpartner beim <b>TOLVI IT-Systemhaus</b> diesen Code:</p>\n"
      "<div class=\"card\"><div class=\"code\">{}</div>\n"
      "<div class=\"small\">gültig, solange dieses Fenster geöffnet ist · {}</div></div>\n"
      "<p>Der Techniker kann sich erst verbinden, nachdem Sie die Fernwartung in einem weiteren "
      "Fenster <b>angenommen</b> haben. Während der Fernwartung sehen Sie unten rechts einen "
      "Hinweis und können jederzeit beenden. Es wird nichts installiert.</p>\n"
      "<div class=\"bar\"><button class=\"red\" id=\"quit\">Schnellhilfe beenden</button></div>",
      htmlEscape(quickCodeShown(code)), htmlEscape(host));
  constexpr std::string_view script = R"JS(
document.getElementById('quit').addEventListener('click', () => quit(true));
addEventListener('keydown', (e) => { if (e.key === 'Escape') quit(true); });
)JS";
  constexpr std::string_view style =
      ".code { font-size: 36px; line-height: 48px; font-weight: 600; letter-spacing: 6px; "
      "text-align: center; margin: 4px 0; }\n.card .small { text-align: center; }\n";
  return devicePage(body, script, style, true, "TOLVI Schnellhilfe");
}

void quickFatal(const std::string& message) {
  std::cerr << message << "\n";
  std::cerr.flush();
  messageBox(kQuickCaption, message);
}

void quickWindow(const std::string& code, const std::string& server,
                 const std::function<void()>& quit, std::stop_token stop) {
  popupOpts o;
  o.Title = kQuickCaption;
  o.HTML = quickPageHTML(code, quickHostFromURL(server));
  o.W = 440;
  o.H = 330;
  o.Binds["quit"] = bindFn([quit](bool) { quit(); });
  o.Close = stop;
  if (webPopup(std::move(o))) return;
  const std::string text =
      "Nennen Sie Ihrem Ansprechpartner beim TOLVI IT-Systemhaus diesen Code:\n\n    " +
      quickCodeShown(code) +
      "\n\nDer Code gilt, solange dieses Fenster geöffnet ist. Jede Sitzung müssen Sie "
      "zusätzlich annehmen.\n\nOK beendet die Schnellhilfe.";
  std::cerr << text << "\n";
  messageBox(kQuickCaption, text);
  quit();
}

void runQuickHelp(const std::string& given) {
  std::string server(trimSpace(given));
  while (!server.empty() && server.back() == '/') server.pop_back();
  bool ok = server.starts_with("https://");
  try {
    serverURLOK(server);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    quickFatal(
        "Die Adresse des Fernwartungsservers fehlt oder ist ungültig. Bitte das Programm erneut "
        "von der Fernwartungsseite herunterladen.");
    quickEnd();
  }
  std::string pattern = tempBase() + "/tolvi-schnellhilfe-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    quickFatal(std::string("Temporärer Ordner nicht anlegbar: ") + std::strerror(errno));
    quickEnd();
  }
  std::optional<QuickFolder> folder(QuickFolder{pattern});
  // Every way out below: the box first, then the folder goes, then the process.
  const auto fatal = [&folder](const std::string& message) {
    quickFatal(message);
    folder.reset();
    quickEnd();
  };
  const deviceLog log = fileLogger(pattern + "/schnellhilfe.log");
  agentOpts opts;
  opts.Dir = pattern;
  opts.Server = server;
  opts.InProc = true;
  Ed25519Keys keys;
  try {
    keys = ed25519Generate();
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  quickStartResult reg;
  try {
    reg = quickRegister(server, opts, keys.pub);
  } catch (const std::exception& e) {
    log(fmt::format("Anmeldung fehlgeschlagen: {}", e.what()));
    fatal(std::string("Verbindung zum Fernwartungsserver nicht möglich:\n") + e.what());
  }
  agentCfg cfg;
  cfg.Server = server;
  cfg.DeviceID = reg.DeviceID;
  try {
    cfg.Key = base64Encode(keyProtect(MasterKeys::fromEnvironment(), keys.priv));
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  OPENSSL_cleanse(keys.priv.data(), keys.priv.size());
  log(fmt::format("Schnellhilfe {} mit Code {}", reg.DeviceID, reg.Code));
  std::stop_source stop;
  // The loop and a session it runs go with the process.
  std::thread([opts, cfg, token = stop.get_token(), log] {
    agentLoop(opts, cfg, token, log);
  }).detach();
  quickWindow(
      reg.Code, server, [stop]() mutable { stop.request_stop(); }, stop.get_token());
  stop.request_stop();
  for (int i = 0; i < 20 && activeSession.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  log("Schnellhilfe beendet");
  folder.reset();
  quickEnd();
}

}  // namespace pelkar
