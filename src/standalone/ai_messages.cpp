// The route "/v1/messages": the request checks in the vendor's order, the forced failures, the
// usage and cache counts, the canned answer and the event stream.

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "standalone/ai_sim.h"

namespace pelkar {

namespace {

// Names a JSON value's kind in German for the error texts built by wrongKind. The default branch
// is what a JSON null reaches.
std::string_view kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "Text";
    case Json::value_t::boolean:
      return "Wahrheitswert";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "Zahl";
    case Json::value_t::array:
      return "Liste";
    case Json::value_t::object:
      return "Objekt";
    default:
      return "null";
  }
}

// Every shape error of the body ends here as an Error, which messages() turns into a 400. A body
// with "stream": 1 yields „stream“: Wahrheitswert erwartet, Zahl gefunden.
[[noreturn]] void wrongKind(std::string_view field, std::string_view want, const Json& got) {
  throw Error(fmt::format("„{}“: {} erwartet, {} gefunden", field, want, kindName(got)));
}

// `key` is the name looked up, `field` the full path shown in the error, such as messages[].role.
// The dereference relies on readMember failing only for a member that is present, since
// memberValue gives null for an absent one.
void readText(const Json& obj, std::string_view key, std::string_view field, std::string& out) {
  if (!readMember(obj, key, out)) wrongKind(field, "Text", *memberValue(obj, key));
}

// The member as a raw value: kept with a null, absent only when the key is missing.
std::optional<Json> readRaw(const Json& obj, std::string_view key) {
  // Returns a copy, so the value stays valid after the parsed document of asReadReq is gone.
  if (const Json* v = findKeyFold(obj, key)) return *v;
  return std::nullopt;
}

// Callers test whether the optional is set, not its value: "temperature": 0 gives a set optional
// holding 0.0 and so counts as sent.
std::optional<double> readNumber(const Json& obj, std::string_view key) {
  const Json* v = memberValue(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) wrongKind(key, "Zahl", *v);
  return v->get<double>();
}

// An object of which only the text "type" is read.
std::optional<asTyped> readTyped(const Json& obj, std::string_view key, std::string_view field) {
  // An object without "type" still gives a set optional, with an empty Type, so it differs from a
  // missing member.
  const Json* v = memberValue(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_object()) wrongKind(field, "Objekt", *v);
  asTyped t;
  readText(*v, "type", std::string(field) + ".type", t.Type);
  return t;
}

// The pointer leads into `obj` and is valid only as long as that lives. Null means absent, and
// callers then skip their loop.
const Json* readList(const Json& obj, std::string_view key) {
  const Json* v = memberValue(obj, key);
  if (v && !v->is_array()) wrongKind(key, "Liste", *v);
  return v;
}

// The tolerant counterpart of readText: a member that is missing or no text gives the empty text
// instead of refusing the body.
std::string textOf(const Json& obj, std::string_view key) {
  const std::string* s = memberString(obj, key);
  return s ? *s : std::string();
}

// The text blocks' texts joined with line feeds, and the tool results of one message.
struct LastTexts {
  std::string user;
  std::vector<std::string> toolResults;
};

// The `first` flag, not a test for empty text, decides on the line feed, so an empty first block
// still counts: the texts "" and "a" give "\na".
LastTexts lastTexts(const asMsg& m) {
  LastTexts out;
  bool first = true;
  for (const asBlock& b : asBlocks(m.Content)) {
    if (b.Type == "text") {
      if (!first) out.user.push_back('\n');
      out.user += b.Text;
      first = false;
    } else if (b.Type == "tool_result") {
      // A result without text is pushed too, because messages() picks the tool answer by whether
      // this list has entries.
      out.toolResults.push_back(asBlockText(b));
    }
  }
  return out;
}

struct Marker {
  std::string_view text;
  int status;
  std::string_view type;
};
// Tested in this order. A text holding both markers gets 429 on the first request, 529 on the
// identical second one and passes on the third.
constexpr Marker kMarkers[] = {
    {"SIM-429", 429, "rate_limit_error"},
    {"SIM-529", 529, "overloaded_error"},
};

// Takes `data` by value to add the event's name as "type"; it must be an object (or null) for
// that. Flushing after each event sends it on at once, so that the pauses between deltas show in
// the stream.
void event(ResponseWriter& w, std::string_view name, Json data) {
  data["type"] = std::string(name);
  w.write({"event: ", name, "\ndata: ", toJson(data), "\n\n"});
  w.flush();
}

// Pieces of a text cut after each space, each keeping its space; the empty text is one piece.
std::vector<std::string_view> spacePieces(std::string_view text) {
  // The pieces are views into `text`, which must outlive them. Joined in order they give the text
  // back unchanged.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') {
      out.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  // A text ending in a space has no rest left and gets no extra piece: "a b " gives "a " and "b ".
  if (start < text.size() || out.empty()) out.push_back(text.substr(start));
  return out;
}

// The byte where the first half of a text ends: half its length, moved back to the start of a
// character the cut would split.
size_t halfCut(std::string_view s) {
  // The input "{}" is cut at 1. For "üa", three bytes long, byte 1 lies inside the ü, so the cut
  // moves back to 0 and the first half is empty.
  size_t cut = s.size() / 2;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

// Members are read in a fixed order and the first wrong one throws, so a body with several
// mistakes reports just one.
asReq asReadReq(std::string_view body) {
  const Json doc = parseJson(body);
  asReq q;
  // A body of plain null decodes to an empty request, which messages() then refuses for its
  // missing members.
  if (doc.is_null()) return q;
  if (!doc.is_object()) wrongKind("Anfrage", "Objekt", doc);

  readText(doc, "model", "model", q.Model);
  // An absent or null max_tokens leaves 0, which messages() refuses with its own text rather than
  // as a wrong kind.
  if (const Json* v = memberValue(doc, "max_tokens"); v && !jsonWhole(*v, q.MaxTokens)) {
    wrongKind("max_tokens", "ganze Zahl", *v);
  }
  if (!readMember(doc, "stream", q.Stream)) {
    wrongKind("stream", "Wahrheitswert", *memberValue(doc, "stream"));
  }
  q.System = readRaw(doc, "system");
  if (const Json* list = readList(doc, "messages")) {
    for (const Json& m : *list) {
      asMsg msg;
      // A null element becomes an empty message and keeps its place in the list. A list of one
      // null thus passes the check for missing messages and fails at the role check.
      if (!m.is_null()) {
        if (!m.is_object()) wrongKind("messages[]", "Objekt", m);
        readText(m, "role", "messages[].role", msg.Role);
        msg.Content = readRaw(m, "content");
      }
      q.Messages.push_back(std::move(msg));
    }
  }
  if (const Json* list = readList(doc, "tools")) {
    for (const Json& t : *list) {
      // A null tool is kept: it makes the tool list non-empty, which steers the choice of answer,
      // but adds no name to choose from.
      if (!t.is_null() && !t.is_object()) wrongKind("tools[]", "Objekt", t);
      q.Tools.push_back(t);
    }
  }
  q.ToolChoice = readTyped(doc, "tool_choice", "tool_choice");
  q.Thinking = readTyped(doc, "thinking", "thinking");
  if (const Json* oc = memberValue(doc, "output_config")) {
    if (!oc->is_object()) wrongKind("output_config", "Objekt", *oc);
    q.HasOutputConfig = true;
    q.OutputFormat = readTyped(*oc, "format", "output_config.format");
  }
  q.Temperature = readNumber(doc, "temperature");
  q.TopP = readNumber(doc, "top_p");
  q.TopK = readNumber(doc, "top_k");
  if (const Json* md = memberValue(doc, "metadata")) {
    if (!md->is_object()) wrongKind("metadata", "Objekt", *md);
    for (const auto& [k, v] : md->items()) {
      // A null value keeps its key with an empty text; any value that is neither null nor text
      // refuses the body.
      if (v.is_null()) {
        q.Metadata.try_emplace(k);
      } else if (v.is_string()) {
        q.Metadata[k] = v.get<std::string>();
      } else {
        wrongKind("metadata." + k, "Text", v);
      }
    }
  }
  return q;
}

std::vector<asBlock> asBlocks(const std::optional<Json>& raw) {
  std::vector<asBlock> out;
  if (!raw) return out;
  // A null becomes one empty text block, so it still adds a line feed to the system text or
  // conversation built in messages().
  if (raw->is_string() || raw->is_null()) {
    asBlock b;
    b.Type = "text";
    if (raw->is_string()) b.Text = raw->get<std::string>();
    out.push_back(std::move(b));
    return out;
  }
  if (!raw->is_array()) return out;
  for (const Json& e : *raw) {
    // Blocks are read after the body was accepted, so a bad element is passed over here and never
    // turns into a 400.
    if (!e.is_object()) continue;
    asBlock b;
    b.Type = textOf(e, "type");
    b.Text = textOf(e, "text");
    b.ID = textOf(e, "id");
    b.Name = textOf(e, "name");
    b.ToolUseID = textOf(e, "tool_use_id");
    b.Input = readRaw(e, "input");
    b.Content = readRaw(e, "content");
    b.Cache = readRaw(e, "cache_control");
    out.push_back(std::move(b));
  }
  return out;
}

// Used for the last message's tool results and for the conversation text, so both see a result in
// the same form.
std::string asBlockText(const asBlock& b) {
  if (b.Type == "text") return b.Text;
  if (b.Type != "tool_result" || !b.Content) return "";
  if (b.Content->is_string()) return b.Content->get<std::string>();
  if (!b.Content->is_array()) return "";
  std::string out;
  bool first = true;
  for (const Json& e : *b.Content) {
    if (!first) out.push_back('\n');
    // Cleared for elements that are no objects too, so each element takes up a line: the list
    // ["x", {"text": "a"}] gives "\na".
    first = false;
    if (e.is_object()) out += textOf(e, "text");
  }
  return out;
}

// The order of the checks decides which error a request with several mistakes gets: method, size,
// key, JSON, then the members. Requests refused for method or size do not enter the log. Those
// that pass take a sequence number, then the answer is built whole and sent either as one JSON
// value or as events.
void asSim::messages(ResponseWriter& w, Request& r) {
  if (r.method() != "POST") {
    asError(w, 405, "invalid_request_error", "method not allowed");
    return;
  }
  std::string body;
  bool tooLarge = false;
  try {
    // One byte above the limit lets a body of exactly 33554432 bytes through while a longer one is
    // noticed: one byte more is caught by its size below, anything beyond that also by the
    // truncation flag.
    r.setBodyLimit(kAsBodyLimit + 1);
    body = r.body();
    tooLarge = r.bodyTruncated();
  } catch (const Error&) {
    // A connection that failed mid-body ends the body there.
    body = r.body();
  }
  if (tooLarge || body.size() > kAsBodyLimit) {
    asError(w, 413, "request_too_large", "request too large");
    return;
  }
  const std::string path = r.path();
  // asAuth has already written the refusal when it returns false, so only the log entry is left to
  // do. The body was read before, so that the entry can hold it.
  if (!asAuth(w, r)) {
    record(path, 401, "", false, body);
    return;
  }

  asReq q;
  try {
    q = asReadReq(body);
  } catch (const Error& e) {
    record(path, 400, "", false, body);
    asError(w, 400, "invalid_request_error", std::string("invalid JSON: ") + e.what());
    return;
  }
  // Usable only once `q` is decoded, since the entry names its model. The log is written before
  // the answer, so a client that has its error can already find the request there.
  const auto refuse = [&](int status, std::string_view type, std::string_view message) {
    record(path, status, q.Model, q.Stream, body);
    asError(w, status, type, message);
  };
  // This must come before the checks below: the later front() and back() calls need at least one
  // message.
  if (q.Model.empty() || q.MaxTokens <= 0 || q.Messages.empty()) {
    refuse(400, "invalid_request_error", "model, max_tokens and messages are required");
    return;
  }
  if (!q.Model.starts_with("claude-")) {
    refuse(404, "not_found_error", "model: " + q.Model);
    return;
  }
  // Presence alone refuses the request, even with a value of 0.
  if (q.Temperature || q.TopP || q.TopK) {
    refuse(400, "invalid_request_error",
           "temperature, top_p and top_k are not supported in API version 2026-10-21");
    return;
  }
  // Only models with this ending get the two stricter checks; a tool_choice or thinking of another
  // type, such as "auto", still passes.
  if (q.Model.ends_with("-5-5")) {
    if (q.ToolChoice && (q.ToolChoice->Type == "any" || q.ToolChoice->Type == "tool")) {
      refuse(400, "invalid_request_error",
             "tool_choice: type \"tool\" and \"any\" are not supported for this model.");
      return;
    }
    if (q.Thinking && (q.Thinking->Type == "disabled" || q.Thinking->Type == "enabled")) {
      refuse(400, "invalid_request_error",
             "thinking: type " + q.Thinking->Type + " is not supported for this model");
      return;
    }
  }
  if (q.Messages.front().Role != "user") {
    refuse(400, "invalid_request_error", "messages: first message must use the user role");
    return;
  }

  const LastTexts last = lastTexts(q.Messages.back());

  // The first request with a marked body fails once per marker; the identical retry passes.
  const std::string bodyTag = hexEncode(sha256(body).substr(0, 8));
  for (const Marker& m : kMarkers) {
    // Only the text blocks of the last message are searched, so a marker in the system prompt or
    // in an earlier turn forces nothing.
    if (last.user.find(m.text) == std::string::npos) continue;
    // The tag covers the whole body, so changing any byte of a marked request makes it fail once
    // again.
    const std::string key = std::string(m.text) + bodyTag;
    bool fresh = false;
    {
      std::lock_guard lock(mu);
      // Testing and marking are one step under the lock, so of two identical requests arriving
      // together just one fails. The lock ends before the answer is written.
      fresh = failed.insert(key).second;
    }
    if (fresh) {
      // Must be set before refuse(), which sends the answer and its headers.
      w.header().set("retry-after", "1");
      refuse(m.status, m.type, "simulated " + std::string(m.type));
      return;
    }
  }

  std::string system;
  std::optional<std::string> prefix;
  for (const asBlock& b : asBlocks(q.System)) {
    system += b.Text;
    system.push_back('\n');
    // Overwritten at each marked block, so the prefix reaches to the last one: with blocks A, B
    // and C and only B marked, it is "A\nB\n".
    if (b.Cache) prefix = system;
  }
  // Starts with the system text, so article references given there can also be found by
  // asSuggestion.
  std::string conversation = system;
  for (const asMsg& m : q.Messages) {
    for (const asBlock& b : asBlocks(m.Content)) {
      conversation += asBlockText(b);
      conversation.push_back('\n');
    }
  }

  int64_t seqNo = 0, cacheRead = 0, cacheWrite = 0;
  {
    // The zero byte keeps model and prefix apart, so that "ab" with "c" and "a" with "bc" give
    // different keys. Hashing happens before the lock to keep the locked part short.
    const std::string key =
        prefix ? sha256Hex(q.Model + std::string(1, '\0') + *prefix) : std::string();
    std::lock_guard lock(mu);
    seqNo = ++seq;
    if (prefix) {
      // Tokens are counted as a quarter of the bytes. A prefix of 4000 bytes is reported as 1000
      // tokens written on its first use and 1000 read on each later one, until the key is removed
      // from the set.
      const int64_t tokens = int64_t(prefix->size() / 4);
      if (cache.insert(key).second) {
        cacheWrite = tokens;
      } else {
        cacheRead = tokens;
      }
    }
  }
  // The cached part is taken out of the input: a body of 6000 bytes with that prefix gives 1500 -
  // 1000 = 500. The result never falls below 1.
  const int64_t inputTokens =
      std::max<int64_t>(1, int64_t(body.size() / 4) - cacheRead - cacheWrite);

  std::set<std::string> toolNames;
  for (const Json& t : q.Tools) {
    if (!t.is_object()) continue;
    if (auto it = t.find("name"); it != t.end() && it->is_string()) {
      toolNames.insert(it->get<std::string>());
    }
  }

  const std::string seqText = std::to_string(seqNo);
  const Json thinking = {
      {"type", "thinking"}, {"thinking", ""}, {"signature", "sim-sig-" + seqText}};
  const auto text = [](std::string t) { return Json{{"type", "text"}, {"text", std::move(t)}}; };
  Json content = Json::array();
  std::string stop = "end_turn";
  // The first match wins: refusal, then JSON schema, then tools. A refusal has no content blocks
  // and, unlike the failures above, is not remembered, so a retry is refused again.
  if (last.user.find("SIM-REFUSAL") != std::string::npos) {
    stop = "refusal";
  } else if (q.OutputFormat && q.OutputFormat->Type == "json_schema") {
    content.push_back(text(toJson(asSuggestion(last.user, conversation))));
  } else if (!q.Tools.empty() && !last.toolResults.empty()) {
    content.push_back(thinking);
    content.push_back(text(asToolAnswer(join(last.toolResults, "\n"))));
  } else if (!q.Tools.empty()) {
    content.push_back(thinking);
    asToolCall call = asPickTool(last.user, toolNames);
    if (!call.name.empty()) {
      content.push_back(text("Ich sehe in der Wissensdatenbank nach."));
      content.push_back(Json{{"type", "tool_use"},
                             {"id", "toolu_sim_" + seqText},
                             {"name", call.name},
                             {"input", std::move(call.input)}});
      stop = "tool_use";
    } else {
      content.push_back(
          text("Simulator: Ich kann diese Frage ohne Werkzeug beantworten. Bitte nennen Sie "
               "mehr Einzelheiten."));
    }
  } else {
    // Counts characters, not bytes: "Grüße" is reported as 5 although it takes 7 bytes.
    content.push_back(
        text(fmt::format("Simulator: Verbindung funktioniert. Ihre Nachricht hatte {} Zeichen.",
                         runeCount(last.user))));
  }

  // A text of 10 bytes counts 10 / 4 + 1 = 3 tokens. The thinking block has neither "text" nor
  // "input" and counts nothing.
  int64_t outputTokens = 0;
  for (const Json& b : content) {
    if (auto it = b.find("text"); it != b.end()) {
      outputTokens += int64_t(it->get_ref<const std::string&>().size() / 4) + 1;
    } else if (auto in = b.find("input"); in != b.end()) {
      outputTokens += int64_t(toJson(*in).size() / 4) + 1;
    }
  }
  const Json usage = {{"input_tokens", inputTokens},
                      {"output_tokens", outputTokens},
                      {"cache_read_input_tokens", cacheRead},
                      {"cache_creation_input_tokens", cacheWrite}};
  Json message = {{"id", fmt::format("msg_sim_{}_{}", Time::now().sec, seqNo)},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", q.Model},
                  {"content", content},
                  {"stop_reason", stop},
                  {"stop_sequence", nullptr},
                  {"usage", usage}};

  // Logged as 200 before anything is sent, so a stream that breaks off later is still listed as
  // 200.
  record(path, 200, q.Model, q.Stream, body);
  w.header().set("request-id", "req_sim_" + seqText);
  if (!q.Stream) {
    asJSON(w, 200, message);
    return;
  }

  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  w.writeHeader(200);
  // The opening event carries a copy with no content, no stop reason and a placeholder count of 1;
  // the real values follow in "message_delta" at the end.
  Json start = message;
  start["content"] = Json::array();
  start["stop_reason"] = nullptr;
  start["usage"]["output_tokens"] = 1;
  event(w, "message_start", {{"message", std::move(start)}});
  event(w, "ping", Json::object());
  for (size_t i = 0; i < content.size(); ++i) {
    const Json& b = content[i];
    const std::string& type = b["type"].get_ref<const std::string&>();
    if (type == "thinking") {
      event(w, "content_block_start",
            {{"index", i},
             {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}});
      event(
          w, "content_block_delta",
          {{"index", i}, {"delta", {{"type", "signature_delta"}, {"signature", b["signature"]}}}});
    } else if (type == "text") {
      event(w, "content_block_start",
            {{"index", i}, {"content_block", {{"type", "text"}, {"text", ""}}}});
      const std::vector<std::string_view> pieces =
          spacePieces(b["text"].get_ref<const std::string&>());
      // Three pieces go into one delta: seven pieces give runs of 3, 3 and 1.
      for (size_t p = 0; p < pieces.size(); p += 3) {
        std::string run;
        for (size_t k = p; k < pieces.size() && k < p + 3; ++k) run += pieces[k];
        event(w, "content_block_delta",
              {{"index", i}, {"delta", {{"type", "text_delta"}, {"text", std::move(run)}}}});
        // `sleep` is the member of asSim, not the system call, and runs without the lock, so other
        // requests go on during the pause.
        sleep(kAsDeltaPause);
      }
    } else {
      // The block opens with an empty input; the real one follows as two parts of JSON text that
      // parse only once joined.
      event(w, "content_block_start",
            {{"index", i},
             {"content_block",
              {{"type", "tool_use"},
               {"id", b["id"]},
               {"name", b["name"]},
               {"input", Json::object()}}}});
      const std::string input = toJson(b["input"]);
      const size_t cut = halfCut(input);
      for (std::string_view piece :
           {std::string_view(input).substr(0, cut), std::string_view(input).substr(cut)}) {
        event(w, "content_block_delta",
              {{"index", i},
               {"delta", {{"type", "input_json_delta"}, {"partial_json", std::string(piece)}}}});
      }
    }
    event(w, "content_block_stop", {{"index", i}});
  }
  // Sent for a refusal too, which has no block events between "ping" and this one.
  event(w, "message_delta",
        {{"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
         {"usage", {{"output_tokens", outputTokens}}}});
  event(w, "message_stop", Json::object());
}

}  // namespace pelkar
