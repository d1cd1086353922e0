// Any query and body through the readers of the archive API, its filter builder and the
// checks of holds, extension and deletion: a value (or a refusal) for every input, never a
// crash. The input is the query text, a line feed and the body; a body that does not decode
// counts as the empty object the service hands on. Further checks of request values (one per
// operation) join the table below.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/url.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "m365backup/archive/api.h"
#include "m365backup/archive/core.h"
#include "m365backup/archive/export.h"

namespace {

using namespace pelkar;

struct ArcFuzzInput {
  const Json& body;
  const Values& query;
};

// The query's first value of a key, when it has one.
const std::string* firstValue(const Values& q, std::string_view key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? nullptr : &it->second[0];
}

void checkReaders(const ArcFuzzInput& in) {
  for (std::string_view key : {"sha", "mailbox", "folder", "auditor", "actor", "maxMB", "q"}) {
    const std::string v = mbArcText(in.body, in.query, key);
    if (const std::string* q = firstValue(in.query, key); q && v != *q) __builtin_trap();
    (void)mbArcList(in.body, key);
    (void)mbArcFlag(in.body, key);
  }
  (void)mbArcList(in.body, "items");
  (void)mbArcList(in.body, "emls");
}

void checkFilter(const ArcFuzzInput& in) {
  const mbArcFilter f = mbArcFilterOf(in.body, in.query);
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"q", &f.Q},
      {"from", &f.From},
      {"to", &f.To},
      {"dateFrom", &f.DateFrom},
      {"dateTo", &f.DateTo},
      {"mailbox", &f.Mailbox},
      {"private", &f.Private},
  };
  for (const auto& [key, field] : texts) {
    if (const std::string* q = firstValue(in.query, key); q && *field != *q) __builtin_trap();
  }
  if (mbArcText(in.body, in.query, "auditor") == "1" && !f.Auditor) __builtin_trap();
}

// A new hold as "archive/hold" reads it: refused with one of its texts, or one whose scope
// and values can cover a message.
void checkHold(const ArcFuzzInput& in) {
  static const std::set<std::string> refusals = {
      "Grund fehlt",
      "Umfang der Löschsperre unbekannt (all, mailbox, range oder items)",
      "Löschsperre für ein Postfach: Postfach fehlt",
      "Löschsperre für einen Zeitraum: Datum (JJJJ-MM-TT) ungültig",
      "Löschsperre für Nachrichten: keine Nachricht angegeben",
  };
  const mbArcHold h = mbArcHoldOf(in.body, in.query);
  const std::string refusal = mbArcHoldRefusal(h);
  if (!refusal.empty()) {
    if (!refusals.contains(refusal)) __builtin_trap();
    return;
  }
  if (h.Reason.empty()) __builtin_trap();
  if (h.Scope == "mailbox" && trimSpace(h.Value).empty()) __builtin_trap();
  if (h.Scope == "range") {
    for (const std::string* day : {&h.From, &h.To}) {
      if (!day->empty() && !parseRFC3339(*day + "T00:00:00Z")) __builtin_trap();
    }
    if (!h.From.empty() && !h.To.empty() && h.From > h.To) __builtin_trap();
  }
  if (h.Scope != "all" && h.Scope != "mailbox" && h.Scope != "range" && h.Scope != "items") {
    __builtin_trap();
  }
}

// An extension's end is the given day's last second, and there is none without a reason.
void checkExtend(const ArcFuzzInput& in) {
  const std::string until = mbArcText(in.body, in.query, "until");
  const std::string reason = mbArcText(in.body, in.query, "reason");
  const std::optional<Time> end = mbArcExtendEnd(until, reason);
  if (!end) return;
  if (trimSpace(reason).empty() || formatRFC3339(*end) != until + "T23:59:59Z") __builtin_trap();
}

// Whoever may delete with an approver, never with himself as the approver.
void checkFourEyes(const ArcFuzzInput& in) {
  const std::string actor = mbArcText(in.body, in.query, "actor");
  const std::string approver = mbArcText(in.body, in.query, "approvedBy");
  const std::string reason = mbArcText(in.body, in.query, "reason");
  if (mbArcFourEyes(actor, approver, reason) && mbArcFourEyes(actor, actor, reason)) {
    __builtin_trap();
  }
}

using ArcFuzzCheck = void (*)(const ArcFuzzInput&);
const ArcFuzzCheck kChecks[] = {checkReaders, checkFilter, checkHold, checkExtend, checkFourEyes};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view queryText = in.substr(0, nl);
  const std::string_view bodyText = nl == std::string_view::npos ? "" : in.substr(nl + 1);
  const Values query = parseQuery(queryText);
  Json body = Json::object();
  try {
    body = decodeJsonValue(bodyText);
  } catch (const std::exception&) {
  }
  // The service hands on objects only; anything else must still read as no values.
  const ArcFuzzInput input{body, query};
  for (ArcFuzzCheck check : kChecks) check(input);
  return 0;
}
