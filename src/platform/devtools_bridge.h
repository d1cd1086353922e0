#pragma once
// The page side of a browser driven over the DevTools pipe: every page of the browser is
// attached (each new one held until it is set up), given a binding and a script that runs at
// the start of each of its documents, and its script contexts are tracked, so that a call
// through the binding can be answered in the context it came from.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace pelkar {

class BrowserWindow;

class DevToolsBridge {
 public:
  struct Options {
    std::string binding;   // the name the binding first appears under in each document
    std::string install;   // the source run at the start of every document
    std::string startUrl;  // where the first page goes when it was already running
    // The first page goes to startUrl also when it was held at its start: for a window that
    // starts on a blank page, whichever moment the page came up.
    bool alwaysStart = false;
    // A first page that was already running when attached goes to startUrl only when its
    // document was made before the install (the binding is still there to see), not when it
    // is the blank page before its first navigation or already has the install: for a window
    // that starts on its own page, whose document must run once.
    bool keepFresh = false;
  };
  // On the window's reader thread: a call through the binding from page `session`, script
  // context `context`, with the text the page passed.
  using OnCall =
      std::function<void(const std::string& session, int context, const std::string& payload)>;
  // On the reader thread, once per page: attached and set up; `targetId` names it to the
  // Browser domain.
  using OnPage = std::function<void(const std::string& session, const std::string& targetId)>;
  // Any other event, with its parameters as JSON text.
  using OnEvent = std::function<void(const std::string& method, const std::string& session,
                                     const std::string& params)>;
  // A command's answer: its result as JSON text, or nothing when it failed.
  using OnReply = std::function<void(const std::optional<std::string>& result)>;

  DevToolsBridge(Options options, OnCall onCall, OnPage onPage = {}, OnEvent onEvent = {});
  ~DevToolsBridge() { finish(); }
  DevToolsBridge(const DevToolsBridge&) = delete;
  DevToolsBridge& operator=(const DevToolsBridge&) = delete;

  void start(BrowserWindow& window);
  // No more sends; answers still awaited are given as failed.
  void finish();
  bool sawPage() const { return sawPage_.load(); }
  // Feed every protocol message of the window here.
  void onMessage(std::string_view text);

  // Sends one command with its parameters given as a JSON object text; `onReply` (optional)
  // gets its answer on the reader thread. From any thread.
  void send(std::string_view method, std::string_view params = "{}",
            const std::string& session = "", OnReply onReply = {});
  // Sends and waits up to `timeoutMs` for the answer; nothing on failure or time-out.
  std::optional<std::string> call(std::string_view method, std::string_view params = "{}",
                                  const std::string& session = "", int timeoutMs = 5000);
  // The origin of a script context that exists now.
  std::optional<std::string> contextOrigin(const std::string& session, int context) const;

 private:
  void attached(const std::string& paramsText);

  const Options options_;
  OnCall onCall_;
  OnPage onPage_;
  OnEvent onEvent_;
  std::atomic<int> nextId_{0};
  std::atomic<bool> sawPage_{false};
  mutable std::mutex mu_;  // guards the fields below and every send
  BrowserWindow* window_ = nullptr;
  std::map<std::pair<std::string, int>, std::string> contexts_;  // (session, context) → origin
  std::map<int, OnReply> replies_;
  std::set<std::string> pages_;  // the target ids of the pages attached
};

}  // namespace pelkar
