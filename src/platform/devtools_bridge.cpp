#include "platform/devtools_bridge.h"

#include <condition_variable>
#include <memory>
#include <vector>

#include "base/json.h"
#include "platform/browser_window.h"

namespace pelkar {

DevToolsBridge::DevToolsBridge(Options options, OnCall onCall, OnPage onPage, OnEvent onEvent)
    : options_(std::move(options)),
      onCall_(std::move(onCall)),
      onPage_(std::move(onPage)),
      onEvent_(std::move(onEvent)) {}

void DevToolsBridge::start(BrowserWindow& window) {
  {
    std::lock_guard lock(mu_);
    window_ = &window;
  }
  // The auto-attach takes the pages made from now on, but not always one the browser made
  // before it read this: such a page is attached by hand, once the auto-attach has answered
  // (it attaches what it takes before that answer).
  send("Target.setAutoAttach",
       R"({"autoAttach":true,"waitForDebuggerOnStart":true,"flatten":true})", "",
       [this](const std::optional<std::string>&) {
         send("Target.getTargets", "{}", "", [this](const std::optional<std::string>& r) {
           if (!r) return;
           const Json infos = parseJson(*r).value("targetInfos", Json::array());
           for (const Json& info : infos) {
             if (info.value("type", "") != "page" || info.value("attached", false)) continue;
             send("Target.attachToTarget",
                  Json({{"targetId", info.value("targetId", "")}, {"flatten", true}}).dump());
           }
         });
       });
}

void DevToolsBridge::finish() {
  std::map<int, OnReply> pending;
  {
    std::lock_guard lock(mu_);
    window_ = nullptr;
    pending = std::move(replies_);
    replies_.clear();
  }
  for (auto& [id, reply] : pending) reply(std::nullopt);
}

void DevToolsBridge::send(std::string_view method, std::string_view params,
                          const std::string& session, OnReply onReply) {
  Json msg = Json::object();
  const int id = ++nextId_;
  msg["id"] = id;
  msg["method"] = std::string(method);
  try {
    msg["params"] = parseJson(params);
  } catch (const std::exception&) {
    msg["params"] = Json::object();
  }
  if (!session.empty()) msg["sessionId"] = session;
  // Once the browser is gone a call fails at once instead of waiting out its time-out: the
  // window's loop places and measures with many calls in a row, and a user who closes the
  // window in the middle of them must not keep it waiting for minutes.
  bool sent = false;
  {
    std::lock_guard lock(mu_);
    if (window_) {
      if (onReply) replies_[id] = onReply;
      sent = window_->send(msg.dump());
      if (!sent) replies_.erase(id);
    }
  }
  if (!sent && onReply) onReply(std::nullopt);
}

std::optional<std::string> DevToolsBridge::call(std::string_view method, std::string_view params,
                                                const std::string& session, int timeoutMs) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> result;
  };
  auto slot = std::make_shared<Slot>();
  send(method, params, session, [slot](const std::optional<std::string>& r) {
    std::lock_guard lock(slot->mu);
    slot->result = r;
    slot->done = true;
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return slot->done; });
  return slot->result;
}

std::optional<std::string> DevToolsBridge::contextOrigin(const std::string& session,
                                                         int context) const {
  std::lock_guard lock(mu_);
  auto it = contexts_.find({session, context});
  if (it == contexts_.end()) return std::nullopt;
  return it->second;
}

void DevToolsBridge::onMessage(std::string_view text) {
  Json msg;
  try {
    msg = parseJson(text);
  } catch (const std::exception&) {
    return;
  }
  if (!msg.is_object()) return;
  if (const Json* id = memberValue(msg, "id"); id && id->is_number_integer()) {
    OnReply reply;
    {
      std::lock_guard lock(mu_);
      auto it = replies_.find(id->get<int>());
      if (it == replies_.end()) return;
      reply = std::move(it->second);
      replies_.erase(it);
    }
    const Json* result = memberValue(msg, "result");
    if (result && !memberValue(msg, "error")) {
      reply(result->dump());
    } else {
      reply(std::nullopt);
    }
    return;
  }
  const std::string* method = memberString(msg, "method");
  if (!method) return;
  const Json params = msg.value("params", Json::object());
  const std::string session = msg.value("sessionId", "");
  if (*method == "Target.attachedToTarget") {
    attached(params.dump());
  } else if (*method == "Runtime.executionContextCreated") {
    const Json& ctx = params.value("context", Json::object());
    std::lock_guard lock(mu_);
    contexts_[{session, ctx.value("id", 0)}] = ctx.value("origin", "");
  } else if (*method == "Runtime.executionContextDestroyed") {
    std::lock_guard lock(mu_);
    contexts_.erase({session, params.value("executionContextId", 0)});
  } else if (*method == "Runtime.executionContextsCleared") {
    std::lock_guard lock(mu_);
    std::erase_if(contexts_, [&](const auto& c) { return c.first.first == session; });
  } else if (*method == "Runtime.bindingCalled" && params.value("name", "") == options_.binding) {
    if (onCall_)
      onCall_(session, params.value("executionContextId", 0), params.value("payload", ""));
  } else if (onEvent_) {
    onEvent_(*method, session, params.dump());
  }
}

void DevToolsBridge::attached(const std::string& paramsText) {
  const Json params = parseJson(paramsText);
  const std::string session = params.value("sessionId", "");
  const Json& info = params.value("targetInfo", Json::object());
  if (info.value("type", "") == "page") {
    // A page attached twice (by the auto-attach and by hand) keeps its first session.
    bool again = false;
    {
      std::lock_guard lock(mu_);
      again = !pages_.insert(info.value("targetId", "")).second;
    }
    if (again) {
      send("Target.detachFromTarget", Json({{"sessionId", session}}).dump());
      return;
    }
    const bool first = !sawPage_.exchange(true);
    Json binding = {{"name", options_.binding}};
    Json install = {{"source", options_.install}};
    send("Runtime.addBinding", binding.dump(), session);
    send("Page.enable", "{}", session);
    send("Page.addScriptToEvaluateOnNewDocument", install.dump(), session);
    // A page that was already running when we attached gets its document again, now with
    // the binding in place. The window's own page goes back to the start address: a quick
    // page may have moved on before a reload would reach it. The start address goes out
    // once the runtime has answered, after the held page went on (its own start would
    // otherwise replace ours): a document made before the runtime is on gets no binding, and
    // a busy renderer may take that long.
    const bool held = params.value("waitingForDebugger", false);
    const std::string start = first && (options_.alwaysStart || !held) ? options_.startUrl : "";
    OnReply navigate;
    if (!start.empty() && options_.keepFresh && !held) {
      navigate = [this, session, start](const std::optional<std::string>&) {
        const std::string probe = "location.href === 'about:blank' || typeof globalThis[" +
                                  toJson(Json(options_.binding)) + "] !== 'function'";
        send("Runtime.evaluate", Json({{"expression", probe}, {"returnByValue", true}}).dump(),
             session, [this, session, start](const std::optional<std::string>& r) {
               bool fresh = false;
               try {
                 if (r) fresh = parseJson(*r).value("result", Json::object()).value("value", false);
               } catch (const std::exception&) {
                 fresh = false;
               }
               if (!fresh) send("Page.navigate", Json({{"url", start}}).dump(), session);
             });
      };
    } else if (!start.empty()) {
      navigate = [this, session, start](const std::optional<std::string>&) {
        send("Page.navigate", Json({{"url", start}}).dump(), session);
      };
    }
    send("Runtime.enable", "{}", session, navigate);
    if (onPage_) onPage_(session, info.value("targetId", ""));
    if (!first && !held) send("Page.reload", "{}", session);
  }
  send("Runtime.runIfWaitingForDebugger", "{}", session);
}

}  // namespace pelkar
