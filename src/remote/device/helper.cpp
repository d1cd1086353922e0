#include "remote/device/helper.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/flags.h"
#include "base/http/url.h"
#include "base/http_exchange.h"
#include "base/jpeg.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/executable.h"
#include "platform/sysinfo.h"
#include "remote/device/agent_link.h"
#include "remote/device/config.h"

namespace pelkar {
namespace {

using std::chrono::milliseconds;
using HelperClock = std::chrono::steady_clock;

constexpr int kHelperMaxWidth = 1600;
constexpr int kHelperQuality = 60;
constexpr int kHelperMaxFailures = 40;
constexpr size_t kHelperAnswerCap = 4 << 20;
constexpr auto kHelperRepeatAfter = std::chrono::seconds(3);

std::string helperEnvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string helperHostName() {
  return readHostNames().hostname;
}

// The loop's one connection to the server and the session it talks for.
class helperLink {
 public:
  explicit helperLink(std::string server) : server_(std::move(server)) {}

  // Any status is an answer; nothing when no answer arrived.
  std::optional<HttpReply> post(const std::string& path, const std::string& type, std::string body,
                                const Headers& extra = {}) {
    HttpExchange ex;
    ex.method = "POST";
    ex.url = server_ + path;
    ex.headers = extra;
    ex.headers.set("Content-Type", type);
    if (!token.empty()) ex.headers.set("X-RC-Token", token);
    ex.body = std::move(body);
    ex.timeout = std::chrono::seconds(30);
    ex.answerCap = kHelperAnswerCap;
    try {
      return http_.exchange(ex);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  std::string sessionPath(std::string_view what) const {
    return "/rc/s/" + pathEscape(sid) + "/" + std::string(what);
  }

  std::string sid, token;

 private:
  std::string server_;
  HttpSession http_;
};

// Says hello until it succeeds; false when the helper quit first.
bool sayHello(helperState& st, helperLink& link, const helperHooks& hooks) {
  const std::string body = helperHelloBody();
  for (;;) {
    const std::optional<HttpReply> r = link.post("/rc/hello", "application/json", body);
    std::string failure;
    if (!r) {
      failure = "Server nicht erreichbar";
    } else if (r->status != 200) {
      failure = fmt::format("Server antwortet mit {} {}", r->status, trimSpace(r->body));
    } else {
      const helperHello h = helperHelloFrom(r->body);
      link.sid = h.Sid;
      link.token = h.Token;
      st.set([&](helperState::Facts& f) {
        f.code = helperCodeShown(h.Code);
        f.state = "waiting";
        f.message.clear();
      });
      return true;
    }
    st.set([&](helperState::Facts& f) {
      f.state = "error";
      f.message = failure + " – neuer Versuch in 5 Sekunden …";
    });
    if (!hooks.sleep(std::chrono::seconds(5), st.quitToken())) return false;
  }
}

}  // namespace

std::string helperServer(const std::string& flagValue, const std::string& configured) {
  std::string s = flagValue;
  if (s.empty()) s = configured;
  if (s.empty()) s = helperEnvText("PELKAR_SERVER");
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string helperCodeShown(const std::string& code) {
  // The server's codes are six digits; a shorter one is shown as it came.
  if (code.size() <= 3) return code;
  return code.substr(0, 3) + " " + code.substr(3);
}

std::string helperHelloBody() {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("computer");
  w.string(toUpper(helperHostName()));
  w.key("user");
  w.string(currentUserName());
  w.key("os");
  w.string(osDescription());
  w.endObject();
  return out;
}

void helperLoop(helperState& st, const helperHooks& given) {
  helperHooks hooks = given;
  if (!hooks.sleep) hooks.sleep = stopSleep;
  if (!hooks.screen) hooks.screen = [] { return newScreen(); };
  if (!hooks.now) hooks.now = HelperClock::now;
  const helperState::Facts start = st.snapshot();
  if (start.state == "error") return;
  helperLink link(start.server);
  if (!st.PreSid.empty() && !st.PreToken.empty()) {
    link.sid = st.PreSid;
    link.token = st.PreToken;
    st.set([](helperState::Facts& f) {
      f.state = "waiting";
      f.message.clear();
    });
  } else if (!sayHello(st, link, hooks)) {
    return;
  }

  std::unique_ptr<screenSource> screen;
  try {
    screen = hooks.screen();
  } catch (const std::exception&) {
  }
  // The consent task outlives a round; it is joined after the goodbye.
  std::jthread consentTask;
  struct Goodbye {
    helperLink& link;
    std::unique_ptr<screenSource>& screen;
    ~Goodbye() {
      link.post(link.sessionPath("end"), "application/json", "{}");
      if (screen) screen->Close();
    }
  } goodbye{link, screen};

  jpegEncoder jpeg;
  std::string lastDigest(20, '\0');
  HelperClock::time_point lastSent{};
  std::string lastState = "waiting";
  bool lastViewing = false, consentAsked = false;
  int failures = 0;
  const auto ended = [&st](const char* message) {
    st.set([message](helperState::Facts& f) {
      f.state = "ended";
      f.message = message;
    });
  };
  for (;;) {
    if (st.quitting()) return;
    std::string picture;
    Headers headers;
    if (lastState == "active" && lastViewing && screen) {
      try {
        const rgbaPicture grabbed = screen->Grab();
        const rgbaPicture small = scaleDown(grabbed, kHelperMaxWidth);
        std::string out;
        jpeg.appendRGBA(out, small.Pix.data(), small.W, small.H, size_t(small.W) * 4,
                        kHelperQuality);
        std::string digest = sha1(out);
        const auto now = hooks.now();
        if (digest != lastDigest || now - lastSent > kHelperRepeatAfter) {
          picture = std::move(out);
          lastDigest = std::move(digest);
          lastSent = now;
          headers.set("X-Screen-W", std::to_string(grabbed.W));
          headers.set("X-Screen-H", std::to_string(grabbed.H));
        }
      } catch (const std::exception&) {
        // No picture this round; the poll waits on the server.
      }
    }
    const bool sent = !picture.empty();
    std::string path = link.sessionPath("poll");
    if (lastState == "active" && !sent) path += "?wait=1";
    const std::optional<HttpReply> r =
        link.post(path, sent ? "image/jpeg" : "application/json", std::move(picture), headers);
    if (!r || r->status != 200) {
      if (r && r->status == 404) return ended("Die Sitzung ist abgelaufen.");
      st.set(
          [](helperState::Facts& f) { f.message = "Verbindung unterbrochen – neuer Versuch …"; });
      if (++failures > kHelperMaxFailures) return ended("Verbindung zum Server verloren.");
      if (!hooks.sleep(std::chrono::seconds(1), st.quitToken())) return;
      continue;
    }
    failures = 0;
    const helperPoll p = r->truncated ? helperPoll{} : helperPollFrom(r->body);
    st.set([&p](helperState::Facts& f) {
      f.state = p.State;
      f.tech = p.Tech;
      f.techOrg = p.TechOrg;
      f.viewing = p.Viewing;
      f.message = p.Reason;
      f.purpose = p.Purpose;
      f.viewOnly = p.ViewOnly;
      f.record = p.Record;
      f.keepDays = p.Retention;
      f.maxMin = p.MaxMin;
    });
    lastState = p.State;
    lastViewing = p.Viewing;
    if (!p.Events.empty() && !p.ViewOnly && screen) screen->Inject(p.Events);
    milliseconds wait{700};
    if (p.State == "ended") {
      return;
    } else if (p.State == "active") {
      wait = !p.Viewing ? milliseconds(300) : sent ? milliseconds(60) : milliseconds(0);
    } else if (p.State == "consent") {
      if (!consentAsked) {
        consentAsked = true;
        consentTask = std::jthread([&st, &link, tech = p.Tech, org = p.TechOrg] {
          const bool allow = askConsent(st, tech, org);
          link.post(link.sessionPath("consent"), "application/json",
                    allow ? R"({"allow":true})" : R"({"allow":false})");
        });
      }
      wait = milliseconds(500);
    }
    if (wait.count() > 0 && !hooks.sleep(wait, st.quitToken())) return;
  }
}

int runHelper(const std::vector<std::string>& args) {
  std::string server, sid, token;
  FlagSet fs("hilfe");
  fs.stringVar(&server, "server", "", "Adresse des Pelkar-Servers");
  fs.stringVar(&sid, "sid", "", "vorab zugewiesene Sitzung (Agent)");
  fs.stringVar(&token, "token", "", "Sitzungstoken (Agent)");
  if (auto code = parseCommandFlags(fs, "hilfe", args)) return *code;
  // The agent hands the token over standard input, so that no process list shows it.
  if (token == "-") {
    token.clear();
    std::getline(std::cin, token);
    token = std::string(trimSpace(token));
  }
  helperState st;
  const OverlayConfig config = readOverlay();
  const auto it = config.find("server");
  const std::string address = helperServer(server, it == config.end() ? "" : it->second);
  st.PreSid = sid;
  st.PreToken = token;
  st.set([&address](helperState::Facts& f) {
    f.server = address;
    if (address.empty()) {
      f.state = "error";
      f.message =
          "Keine Serveradresse. Bitte das Hilfe-Programm über das Self-Service-Portal "
          "herunterladen.";
    }
  });
  // The loop goes with the process: it may be inside a poll of up to 30 s.
  std::thread([&st] { helperLoop(st); }).detach();
  helperUI(st);
  st.Quit();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(0);
}

}  // namespace pelkar
