#pragma once
// The role "anthropic-sim": a stand-alone HTTP server that answers like the vendor's Messages
// API, so that a client written for that API can be pointed at it. It keeps the vendor's
// paths, key and version headers, error body, message and event-stream shapes and token
// counts, and forces the failures a client must survive (rate limit, overload, refusal) on
// request. Its answers are canned and deterministic: an echo, a call of one of two
// service-desk tools and the answer to its result, or a triage suggestion when the caller asks
// for output by JSON schema. Everything lives in the one asSim of the process and is gone
// when it ends; any key of the right form is accepted, so the role belongs on loopback.
//
// Threads: the server runs each request on a thread of its own. `mu` guards the log, both key
// sets and the sequence counter; it is held for short updates and copies only, never while an
// answer is written or a stream pauses. The triage functions are pure and read the fixed
// tables of buildAsTables, which the start-up step builds once (kAsTablesStep).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/module.h"

namespace pelkar {

class Request;
class ResponseWriter;
class ServeMux;

// The largest message body read: 32 MiB; a longer one is answered 413.
inline constexpr size_t kAsBodyLimit = 32u << 20;
// The log keeps the newest this many requests.
inline constexpr size_t kAsLogSize = 100;
// The pause after each streamed text delta.
inline constexpr std::chrono::milliseconds kAsDeltaPause{25};
// The start-up step that builds the triage tables.
inline constexpr int kAsTablesStep = 50;

// One request of the log. Written with its members in this order (not alphabetically):
// "time" (local RFC 3339, seconds), "path", "status", "model" (left out when empty),
// "stream", "body" (the request body as a nested JSON value, left out when it was no JSON).
struct asLogEntry {
  std::string Time;
  std::string Path;
  int Status = 0;
  std::string Model;
  bool Stream = false;
  std::string Body;  // compact JSON, or empty
};

// The state of the process.
struct asSim {
  std::mutex mu;
  std::vector<asLogEntry> log;   // oldest first, at most kAsLogSize
  std::set<std::string> cache;   // prompt-cache keys already written
  std::set<std::string> failed;  // forced failures already delivered once
  int64_t seq = 0;               // message requests that reached the answer; never reset

  // How the stream pauses; real sleeping unless a test puts another in.
  std::function<void(std::chrono::milliseconds)> sleep;

  asSim();

  // Appends one entry (the body only when it is valid JSON), drops the oldest beyond
  // kAsLogSize and writes the process-log line "PATH STATUS model=M stream=B bytes=N".
  void record(std::string_view path, int status, std::string_view model, bool stream,
              std::string_view body);

  // The routes. "/v1/messages" takes POST only; "/v1/models" and it check the key.
  void messages(ResponseWriter& w, Request& r);
  void models(ResponseWriter& w, Request& r);
  void simLog(ResponseWriter& w, Request& r);
  void simReset(ResponseWriter& w, Request& r);
};

// The five routes by exact path ("/health", "/v1/messages", "/v1/models", "/sim/log",
// "/sim/reset"); every other path gets the mux's plain 404. `sim` must outlive the mux.
std::unique_ptr<ServeMux> asRoutes(asSim& sim);

// The value as JSON and a line feed, with "Content-Type: application/json" alone.
void asJSON(ResponseWriter& w, int status, const Json& value);
// The vendor's error body {"error":{"message","type"},"type":"error"} with a "request-id" of
// "req_sim_" and the Unix time in nanoseconds. Headers set before (as "retry-after") go along.
void asError(ResponseWriter& w, int status, std::string_view type, std::string_view message);
// The key and version check; the key comes from "x-api-key", else from "Authorization:
// Bearer …", with the same checks. On false the refusal (401 or 400) has been answered.
bool asAuth(ResponseWriter& w, const Request& r);

// The model list of "/v1/models", in its order.
struct asModel {
  std::string_view id, displayName;
};
extern const asModel kAsModels[3];

// ---- the request (ai_messages.cpp) ----

struct asMsg {
  std::string Role;
  std::optional<Json> Content;  // raw: a text or a list of blocks; a JSON null is kept
};

// Only "type" of these is read.
struct asTyped {
  std::string Type;
};

struct asReq {
  std::string Model;
  int64_t MaxTokens = 0;
  bool Stream = false;
  std::optional<Json> System;  // raw: a text or a list of blocks; a JSON null is kept
  std::vector<asMsg> Messages;
  std::vector<Json> Tools;  // objects (or null); only "name" is read
  std::optional<asTyped> ToolChoice;
  std::optional<asTyped> Thinking;
  std::optional<asTyped> OutputFormat;  // "output_config"."format"
  bool HasOutputConfig = false;
  std::optional<double> Temperature, TopP, TopK;
  std::map<std::string, std::string> Metadata;
};

// Decodes a body the way a typed decoder does: member names match without regard to case,
// unknown members are ignored, a null member counts as absent (the raw members keep it), and
// a present member of the wrong kind refuses the whole body. Throws Error with the reader's
// text (German) for malformed JSON and wrong kinds alike.
asReq asReadReq(std::string_view body);

// One content block as read from a message or the system prompt.
struct asBlock {
  std::string Type, Text, ID, Name, ToolUseID;
  std::optional<Json> Input, Content;
  std::optional<Json> Cache;  // "cache_control": present with any value, null included
};

// A raw content: nothing for no value, one text block for a JSON text (the empty text for
// null), else the objects of a list of blocks, each read tolerantly (members of the wrong
// kind are left empty, elements that are no objects skipped); any other value gives nothing.
std::vector<asBlock> asBlocks(const std::optional<Json>& raw);
// A "text" block's text; a "tool_result" block's content as a text, or the texts of its
// blocks joined with line feeds; the empty text for any other block.
std::string asBlockText(const asBlock& b);

// ---- the canned service-desk intelligence (ai_triage.cpp) ----

// Builds the stop words, the word and reference patterns and the six topics; the start-up
// step calls it once, before any of the functions below is used.
void buildAsTables();

// Up to n keywords of the text: words of at least four characters that are no stop words, as
// written, each lower-case form once, in the order found.
std::vector<std::string> asKeywords(std::string_view text, size_t n);

struct asToolCall {
  std::string name;  // empty: no tool
  Json input;
};
// The tool for the last user text among those offered: "ticket_lesen" for a 16-digit number,
// else "wissensartikel_suchen" with a keyword of the question, else none.
asToolCall asPickTool(std::string_view user, const std::set<std::string>& tools);
// The answer to the tool results (joined with line feeds).
std::string asToolAnswer(std::string_view result);
// The triage object for the last user text; references come from the whole conversation.
Json asSuggestion(std::string_view user, std::string_view conversation);

// The role's entry: flag "listen" (default "127.0.0.1:8097"). Exit code 2 for a flag error,
// 1 when the address cannot be bound; otherwise it serves until the process is stopped.
int runAnthropicSim(const RoleCall& call);

}  // namespace pelkar
