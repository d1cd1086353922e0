// Drives the device windows for the host tests, one command per run, and writes what happens
// as JSON lines on standard output:
//   page consent PEER | page notice OPTS | page helper   the page (notice: with its height)
//   consent PEER                                         hostConsent's answer, then the close
//   popup OPTS                                           webPopup with test binds; with
//                                                        "count", the most open at once
//   notice OPTS                                          hostSessionNotice; "hide" on stdin hides
//   page chat OPTS | page pick OPTS                      the chat and file pick pages
//   chat OPTS                                            hostChatWindow; "close" on stdin closes
//   pick OPTS                                            hostFilePick, or its window around
//                                                        OPTS's "html"; "cancel" on stdin cancels
//   helper FACTS                                         helperUI showing FACTS; "close" quits
//   quick CODE                                           quickWindow; "close" on stdin closes
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "platform/popup.h"
#include "remote/device/chat_pick.h"
#include "remote/device/quickhelp.h"
#include "remote/device/windows.h"

using namespace pelkar;

namespace {

std::mutex outMu;

// How long the driver waits for the windows to be gone after the call it drives has returned:
// generous, since a loaded machine may take long to end a browser, and the wait ends as soon
// as they are gone.
constexpr auto kClosedWithin = std::chrono::seconds(60);

void emit(const Json& j) {
  std::lock_guard lock(outMu);
  std::cout << j.dump() << std::endl;
}

int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

rfbPeer peerOf(const Json& j) {
  if (!j.is_object()) return {};
  return rfbPeerFrom(j.dump()).value_or(rfbPeer{});
}

bool runOne(const Json& spec) {
  std::stop_source close;
  popupOpts o;
  o.Title = spec.value("title", "Test");
  o.HTML = spec.value("html", "");
  o.W = spec.value("w", 400);
  o.H = spec.value("h", 200);
  o.Corner = spec.value("corner", false);
  o.NoFocus = spec.value("noFocus", false);
  o.Close = close.get_token();
  o.Binds["two"] = bindFn([](int a, int b) { return a + b; });
  o.Binds["report"] = bindFn([](std::string s) { emit({{"report", s}}); });
  o.Binds["done"] = bindFn([&close] { close.request_stop(); });
  // How often the page has asked: a page sent back to itself starts again.
  o.Binds["count"] = bindFn([n = std::make_shared<int>(0)] { return ++*n; });
  std::jthread closer;
  if (int after = spec.value("closeAfterMs", 0); after > 0) {
    closer = std::jthread([&close, after] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after));
      close.request_stop();
    });
  }
  return webPopup(std::move(o));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  const Json arg = argc > 2 ? parseJson(argv[argc - 1]) : Json::object();
  if (cmd == "page") {
    const std::string which = argc > 2 ? argv[2] : "";
    if (which == "consent") std::cout << consentPageHTML(peerOf(arg));
    if (which == "helper") std::cout << helperPageHTML();
    if (which == "chat") std::cout << chatPageHTML(arg.value("who", ""));
    if (which == "pick") std::cout << filePickHTML(arg.value("who", ""), arg.value("maxMB", 0));
    if (which == "notice") {
      auto [html, h] = noticePageHTML(arg.value("canToggle", false), arg.value("ctl", false),
                                      arg.value("clip", false), arg.value("files", false),
                                      peerOf(arg.value("peer", Json::object())));
      std::cout << Json({{"html", html}, {"height", h}}).dump();
    }
    return 0;
  }
  if (cmd == "consent") {
    const auto t = std::chrono::steady_clock::now();
    const bool ok = hostConsent(peerOf(arg));
    emit({{"answer", ok}, {"ms", msSince(t)}});
    emit({{"closed", waitPopupsClosed(kClosedWithin)}});
    return 0;
  }
  if (cmd == "popup") {
    const int count = arg.value("count", 1);
    std::vector<std::thread> ts;
    std::vector<char> results(static_cast<size_t>(count), 0);
    const auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      ts.emplace_back([&, i] { results[static_cast<size_t>(i)] = runOne(arg); });
    }
    // The most windows open at once, looked at until the first has closed.
    std::atomic<bool> firstDone{false};
    std::thread counter;
    if (count > 1) {
      counter = std::thread([&firstDone] {
        int most = 0;
        while (!firstDone.load()) {
          most = std::max(most, popupsOpen());
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        emit({{"open", most}});
      });
    }
    for (int i = 0; i < count; ++i) {
      ts[static_cast<size_t>(i)].join();
      if (i == 0) {
        firstDone = true;
        if (counter.joinable()) counter.join();
      }
      emit({{"result", static_cast<bool>(results[static_cast<size_t>(i)])},
            {"ms", msSince(t)},
            {"closed", waitPopupsClosed(std::chrono::milliseconds(0))}});
    }
    return 0;
  }
  if (cmd == "notice") {
    const bool toggles = arg.value("toggles", false);
    auto stop = [] { emit({{"stop", true}}); };
    std::function<void()> hide;
    if (toggles) {
      hide = hostSessionNotice(
          peerOf(arg.value("peer", Json::object())), stop,
          [](const std::string& name, bool on) {
            emit({{"perm", name}, {"on", on}});
          },
          [] { return true; }, [] { return true; }, [] { return false; });
    } else {
      hide = hostSessionNotice(peerOf(arg.value("peer", Json::object())), stop);
    }
    emit({{"opened", true}});
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "hide") {
        hide();
        emit({{"hidden", true}, {"closed", waitPopupsClosed(kClosedWithin)}});
      }
    }
    return 0;
  }
  if (cmd == "helper" || cmd == "quick") {
    helperState st;
    std::stop_source stop;
    std::thread([&st, &stop] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line == "close") break;
      }
      st.Quit();
      stop.request_stop();
    }).detach();
    if (cmd == "helper") {
      st.set([&arg](helperState::Facts& f) {
        f.state = arg.value("state", "waiting");
        f.code = arg.value("code", "");
        f.tech = arg.value("tech", "");
        f.techOrg = arg.value("techOrg", "");
        f.purpose = arg.value("purpose", "");
        f.message = arg.value("message", "");
        f.record = arg.value("record", false);
        f.keepDays = arg.value("keepDays", 0);
        f.maxMin = arg.value("maxMin", 0);
      });
      helperUI(st);
    } else {
      quickWindow(
          argc > 2 ? argv[2] : "", "https://hilfe.example.test", [&stop] { stop.request_stop(); },
          stop.get_token());
    }
    emit({{"returned", true}});
    return 0;
  }
  if (cmd == "chat" || cmd == "pick") {
    // The window's close signal, given by a line on stdin.
    std::stop_source stop;
    std::thread([&stop] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line == "close" || line == "cancel") stop.request_stop();
      }
    }).detach();
    const auto t = std::chrono::steady_clock::now();
    if (cmd == "chat") {
      const Json lines = arg.value("lines", Json::array());
      bool polled = false;
      hostChatWindow(
          arg.value("who", ""),
          [&lines, &polled](int n) {
            // The first poll tells that the page runs.
            if (!polled) emit({{"polled", n}});
            polled = true;
            Json after = Json::array();
            for (size_t i = static_cast<size_t>(std::max(n, 0)); i < lines.size(); ++i) {
              after.push_back(lines[i]);
            }
            return after.dump();
          },
          [](const std::string& text) {
            emit({{"send", text}});
          },
          stop.get_token());
    } else {
      auto chunk = [](const std::string& name, int64_t size, int idx, const std::string& b64,
                      bool last) {
        emit({{"chunk", idx}, {"name", name}, {"size", size}, {"len", b64.size()}, {"last", last}});
      };
      auto decline = [] { emit({{"decline", true}}); };
      if (arg.contains("html")) {
        filePickWindow(arg.value("html", ""), stop.get_token(), chunk, decline);
      } else {
        hostFilePick(arg.value("who", ""), arg.value("maxMB", 2), stop.get_token(), chunk, decline);
      }
    }
    emit({{"returned", true}, {"ms", msSince(t)}, {"closed", waitPopupsClosed(kClosedWithin)}});
    return 0;
  }
  return 2;
}
