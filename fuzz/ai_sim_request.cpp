// What the AI simulator takes from outside, on any bytes: the body through the request reader,
// the content blocks of its system prompt and messages, the tool choice, the tool answer and
// the triage suggestion, and the whole message route behind a valid key. The reader may only
// refuse with Error; the route answers every body with a JSON object or an event stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "base/http/http.h"
#include "base/json.h"
#include "standalone/ai_sim.h"

namespace {

pelkar::asSim& sim() {
  static pelkar::asSim* s = [] {
    auto* made = new pelkar::asSim();
    made->sleep = [](std::chrono::milliseconds) {};
    return made;
  }();
  return *s;
}

void pure(const std::string& text) {
  try {
    const pelkar::asReq q = pelkar::asReadReq(text);
    for (const pelkar::asBlock& b : pelkar::asBlocks(q.System)) (void)pelkar::asBlockText(b);
    for (const pelkar::asMsg& m : q.Messages) {
      for (const pelkar::asBlock& b : pelkar::asBlocks(m.Content)) (void)pelkar::asBlockText(b);
    }
  } catch (const pelkar::Error&) {
  }
  (void)pelkar::asPickTool(text, {"ticket_lesen", "wissensartikel_suchen"});
  (void)pelkar::asToolAnswer(text);
  (void)pelkar::toJson(pelkar::asSuggestion(text, text));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelkar::buildAsTables();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  pure(text);

  pelkar::Headers h;
  h.set("x-api-key", "sk-ant-fuzz");
  h.set("anthropic-version", "2023-06-01");
  pelkar::Request r("POST", "/v1/messages", h, text);
  pelkar::ResponseRecorder w;
  sim().messages(w, r);
  const std::string type = w.headers().get("Content-Type");
  if (type == "application/json") {
    if (!pelkar::parseJson(w.body()).is_object()) std::abort();
  } else if (type != "text/event-stream" || w.code() != 200) {
    std::abort();
  }
  return 0;
}
