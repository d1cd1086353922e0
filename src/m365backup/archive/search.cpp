// Search over the month indexes, the outward view of an entry and the index cell text.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "m365backup/archive/core.h"
#include "m365backup/archive/export.h"
#include "m365backup/service/process.h"

namespace pelkar {

namespace {

// "YYYY-MM-DD" of the time in UTC; entry dates are stored in UTC, so this is the stored day.
std::string arcDay(const Time& t) {
  return formatRFC3339(t.utc()).substr(0, 10);
}

bool arcBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string> arcWords(std::string_view q) {
  std::vector<std::string> out;
  const std::string lower = toLower(q);
  size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && arcBlank(lower[i])) ++i;
    size_t j = i;
    while (j < lower.size() && !arcBlank(lower[j])) ++j;
    if (j > i) out.push_back(lower.substr(i, j - i));
    i = j;
  }
  return out;
}

// Appends `s` in lower case, as toLower would write it. The search text is mostly ASCII,
// and toLower's per-rune mapping costs several times a byte-wise one, so only the runs of
// non-ASCII bytes (whole UTF-8 sequences, as those have every byte >= 0x80) go through it.
void arcLowerInto(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) {
      const char c = s[j];
      out += c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
      ++j;
    }
    i = j;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
    if (j > i) out += toLower(s.substr(i, j - i));
    i = j;
  }
}

void arcLowerJoined(std::string& out, const std::vector<std::string>& parts) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    arcLowerInto(out, parts[i]);
  }
}

Json arcList(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return Json(v);
}

}  // namespace

mbArcFound mbArc::search(const mbArcFilter& f) {
  const std::vector<std::string> words = arcWords(f.Q);
  const Time now = svc ? svc->clock() : Time::now();
  const std::string fromMonth = f.DateFrom.substr(0, 7);
  const std::string toMonth = f.DateTo.substr(0, 7);
  const std::string from = toLower(f.From);
  const std::string to = toLower(f.To);

  mbArcFound out;
  std::string hay;
  for (auto m = state.Months.rbegin(); m != state.Months.rend(); ++m) {
    if (!f.DateFrom.empty() && *m < fromMonth) continue;
    if (!f.DateTo.empty() && *m > toMonth) continue;
    for (const mbArcEntry& e : shard(*m)) {
      if (e.Deleted != f.Deleted) continue;
      if (!f.DateFrom.empty() || !f.DateTo.empty()) {
        const std::string day = arcDay(e.Date);
        if (!f.DateFrom.empty() && day < f.DateFrom) continue;
        if (!f.DateTo.empty() && day > f.DateTo) continue;
      }
      if (!f.Mailbox.empty() &&
          std::none_of(e.Mailboxes.begin(), e.Mailboxes.end(),
                       [&](const std::string& mb) { return equalFold(mb, f.Mailbox); })) {
        continue;
      }
      if (f.Private == "only" && !e.Private) continue;
      if (f.Private == "exclude" && e.Private) continue;
      if (f.Expired && (e.RetainUntil > now || e.Hold)) continue;
      if (f.Hold && !e.Hold) continue;
      // The auditor may not see who wrote a private message or to whom, so neither a
      // filter on them nor a word of them may reveal it by matching.
      const bool masked = e.Private && f.Auditor;
      if (!from.empty() && (masked || toLower(e.From).find(from) == std::string::npos)) {
        continue;
      }
      if (!to.empty()) {
        if (masked) continue;
        hay.clear();
        arcLowerJoined(hay, e.To);
        if (hay.find(to) == std::string::npos) continue;
      }
      if (!words.empty()) {
        hay.clear();
        arcLowerInto(hay, e.Subject);
        if (!masked) {
          hay += ' ';
          arcLowerInto(hay, e.From);
          hay += ' ';
          arcLowerJoined(hay, e.To);
          hay += ' ';
          arcLowerJoined(hay, e.Atts);
          hay += ' ';
          arcLowerInto(hay, e.Text);
        }
        if (!std::all_of(words.begin(), words.end(),
                         [&](const std::string& w) { return hay.find(w) != std::string::npos; })) {
          continue;
        }
      }
      out.entries.push_back(e);
    }
  }
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const mbArcEntry& a, const mbArcEntry& b) { return b.Date < a.Date; });
  out.total = int64_t(out.entries.size());
  return out;
}

Json mbArcPublic(const mbArcEntry& e, bool auditor) {
  Json m = Json::object();
  m["no"] = e.No;
  m["sha"] = e.SHA;
  m["date"] = formatRFC3339Nano(e.Date);
  m["subject"] = e.Subject;
  m["size"] = e.Size;
  m["retainUntil"] = arcDay(e.RetainUntil);
  m["hold"] = e.Hold;
  m["private"] = e.Private;
  m["deleted"] = e.Deleted;
  m["years"] = e.Years;
  if (e.Private && auditor) {
    m["privateMasked"] = true;
    return m;
  }
  m["from"] = e.From;
  m["to"] = arcList(e.To);
  m["mailboxes"] = arcList(e.Mailboxes);
  m["folder"] = e.Folder;
  m["dir"] = e.Dir;
  m["source"] = e.Source;
  m["atts"] = arcList(e.Atts);
  m["archived"] = formatRFC3339Nano(e.Archived);
  m["late"] = e.Late;
  m["msgId"] = e.MsgID;
  m["privateNote"] = e.PrivateNote;
  m["journal"] = e.Journal;
  if (e.Deleted) {
    m["deletedAt"] = e.DeletedAt;
    m["deleteNote"] = e.DeleteNote;
  }
  return m;
}

std::string mbCSVCell(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\r', ' ');
  std::replace(s.begin(), s.end(), '\n', ' ');
  // A spreadsheet runs a cell starting with any of these as a formula ("-2+3" computes,
  // and a tab is dropped before the rest is read), so each gets the apostrophe that makes
  // the cell plain text.
  const bool formula =
      !s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t');
  if (!formula && s.find_first_of(";\"") == std::string::npos) return s;
  std::string out = "\"";
  if (formula) out += '\'';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace pelkar
