// A page message as a popup window receives it, through the bridge's parsing and the bound
// functions' argument decoding, against binds of one bool, one int and a text + 64-bit int +
// bool signature. Beyond "does not crash": every message with an id answers that id exactly
// once or not at all, and each answer is one of the two script forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/popup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  static const std::map<std::string, popupBind> binds = {
      {"flag", bindFn([](bool b) { return !b; })},
      {"num", bindFn([](int n) { return n; })},
      {"mix", bindFn([](std::string s, int64_t n, bool b) {
         if (b && n == 0) throw Error("abgelehnt");
         return s + std::to_string(n);
       })},
  };
  const std::string text(reinterpret_cast<const char*>(data), size);
  int answers = 0;
  popupHandleMessage(
      text, binds, [](int) {},
      [&](const std::string& script) {
        ++answers;
        if (script.rfind("window._rpc[", 0) != 0) std::abort();
        const size_t close = script.find("].");
        if (close == std::string::npos) std::abort();
        const std::string tail = "window._rpc[" + script.substr(12, close - 12) + "]=undefined";
        if (script.size() < tail.size() ||
            script.compare(script.size() - tail.size(), tail.size(), tail) != 0) {
          std::abort();
        }
        const std::string_view verb = std::string_view(script).substr(close + 2, 7);
        if (verb != "resolve" && verb != "reject(") std::abort();
      });
  if (answers > 1) std::abort();
  // The arguments alone, as each decoder sees one raw value.
  try {
    (void)popupArg<int64_t>(text, 1);
  } catch (const std::exception&) {
  }
  try {
    (void)popupArg<std::string>(text, 1);
  } catch (const std::exception&) {
  }
  return 0;
}
