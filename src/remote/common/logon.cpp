#include "remote/common/logon.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/timeutil.h"

namespace pelkar {
namespace {

// A number as the logon's integer fields take it: whole values of either JSON kind, and a
// fraction cut off rather than refused, since peers write idle times as floats now and then.
bool logonInt(const Json& v, int64_t& out) {
  if (jsonWhole(v, out)) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  if (!std::isfinite(d) || d <= -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  out = int64_t(std::trunc(d));
  return true;
}

bool takeText(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = memberValue(obj, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool takeNumber(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = memberValue(obj, key);
  return !v || logonInt(*v, out);
}

// A list of texts; a null element is an empty text, as the ticket system's decoder has it.
bool takeTexts(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = memberValue(obj, key);
  if (!v) return true;
  if (!v->is_array()) return false;
  out.clear();
  for (const Json& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return false;
    }
  }
  return true;
}

std::string trimCut(std::string_view s, size_t n) {
  return std::string(cutRunes(trimSpace(s), n));
}

std::string indexKey(const rcLogon& l) {
  return toLower(l.User) + "|" + std::to_string(l.Session);
}

bool letterOrDigit(char32_t r) {
  switch (utf8proc_category(utf8proc_int32_t(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// Whether `a` is a strictly better place for a session than `b`: more present first, then
// less idle, then at the physical screen, then found by principal name.
bool betterCand(const rcCand& a, const rcCand& b) {
  const rcLogon& la = *a.Match.Logon;
  const rcLogon& lb = *b.Match.Logon;
  if (int ra = rcStateRank(la.State), rb = rcStateRank(lb.State); ra != rb) return ra < rb;
  if (int64_t ia = rcIdleRank(la.IdleSec), ib = rcIdleRank(lb.IdleSec); ia != ib) return ia < ib;
  const bool ca = la.Kind == "console", cb = lb.Kind == "console";
  if (ca != cb) return ca;
  return a.Match.How == "upn" && b.Match.How != "upn";
}

std::mutex& logonSourceMu() {
  static std::mutex mu;
  return mu;
}
rcLogonSource& logonSource() {
  static rcLogonSource fn;
  return fn;
}

}  // namespace

void writeLogon(JsonWriter& w, const rcLogon& l) {
  w.beginObject();
  w.key("user");
  w.string(l.User);
  const auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w.key(key);
    w.string(v);
  };
  text("upn", l.UPN);
  text("name", l.Name);
  text("since", l.Since);
  w.key("state");
  w.string(l.State);
  w.key("idleSec");
  w.integer(l.IdleSec);
  text("kind", l.Kind);
  if (l.Session != 0) {
    w.key("session");
    w.integer(l.Session);
  }
  text("changed", l.Changed);
  w.endObject();
}

void writeLogons(JsonWriter& w, const std::vector<rcLogon>& list) {
  w.beginArray();
  for (const rcLogon& l : list) writeLogon(w, l);
  w.endArray();
}

void writeDevMatch(JsonWriter& w, const rcDevMatch& m) {
  w.beginObject();
  w.key("class");
  w.string(m.Class);
  if (!m.How.empty()) {
    w.key("how");
    w.string(m.How);
  }
  if (m.Logon) {
    w.key("logon");
    writeLogon(w, *m.Logon);
  }
  w.endObject();
}

std::string logonJson(const rcLogon& l) {
  std::string out;
  JsonWriter w(out);
  writeLogon(w, l);
  return out;
}

std::optional<rcLogon> decodeLogon(const Json& v) {
  if (v.is_null()) return rcLogon{};
  if (!v.is_object()) return std::nullopt;
  rcLogon l;
  if (!takeText(v, "user", l.User) || !takeText(v, "upn", l.UPN) || !takeText(v, "name", l.Name) ||
      !takeText(v, "since", l.Since) || !takeText(v, "state", l.State) ||
      !takeNumber(v, "idleSec", l.IdleSec) || !takeText(v, "kind", l.Kind) ||
      !takeNumber(v, "session", l.Session) || !takeText(v, "changed", l.Changed)) {
    return std::nullopt;
  }
  return l;
}

std::optional<std::vector<rcLogon>> decodeLogons(const Json& v) {
  if (v.is_null()) return std::vector<rcLogon>{};
  if (!v.is_array()) return std::nullopt;
  std::vector<rcLogon> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    std::optional<rcLogon> l = decodeLogon(e);
    if (!l) return std::nullopt;
    out.push_back(std::move(*l));
  }
  return out;
}

std::optional<rcIdent> decodeIdent(const Json& v) {
  if (v.is_null()) return rcIdent{};
  if (!v.is_object()) return std::nullopt;
  rcIdent id;
  if (!takeTexts(v, "ids", id.IDs) || !takeTexts(v, "names", id.Names)) return std::nullopt;
  return id;
}

int rcStateRank(std::string_view state) {
  if (state == "active") return 0;
  if (state == "locked") return 1;
  if (state == "disconnected") return 2;
  return 3;
}

int64_t rcIdleRank(int64_t idleSec) {
  return idleSec >= 0 ? idleSec : int64_t(1) << 30;
}

void rcSortLogons(std::vector<rcLogon>& list) {
  std::stable_sort(list.begin(), list.end(), [](const rcLogon& a, const rcLogon& b) {
    if (int ra = rcStateRank(a.State), rb = rcStateRank(b.State); ra != rb) return ra < rb;
    const bool ca = a.Kind == "console", cb = b.Kind == "console";
    if (ca != cb) return ca;
    return rcIdleRank(a.IdleSec) < rcIdleRank(b.IdleSec);
  });
}

std::string rcLogonKey(const std::vector<rcLogon>& list) {
  std::string key;
  for (const rcLogon& l : list) {
    key += toLower(l.User);
    key += '|';
    key += toLower(l.UPN);
    key += '|';
    key += l.State;
    key += '|';
    key += l.Kind;
    key += '|';
    key += std::to_string(l.Session);
    key += ';';
  }
  return key;
}

std::string rcIdleText(int64_t s) {
  if (s < 60) return "unter 1 Min.";
  if (s < 3600) return std::to_string(s / 60) + " Min.";
  const int64_t hours = s / 3600;
  return std::to_string(hours) + " Std. " + std::to_string((s - hours * 3600) / 60) + " Min.";
}

std::string rcLogonText(const rcLogon& l) {
  std::vector<std::string> parts;
  if (!l.Name.empty()) {
    parts.push_back(l.Name + " (" + (l.UPN.empty() ? l.User : l.UPN) + ")");
  } else if (!l.UPN.empty()) {
    parts.push_back(l.UPN + " (" + l.User + ")");
  } else {
    parts.push_back(l.User);
  }
  if (l.State == "active") {
    parts.emplace_back("aktiv");
  } else if (l.State == "locked") {
    parts.emplace_back("gesperrt");
  } else if (l.State == "disconnected") {
    parts.emplace_back("getrennt");
  }
  if (l.Kind == "rdp") parts.emplace_back("Remotedesktop");
  if (l.IdleSec >= 0 && l.State == "active") parts.push_back("Leerlauf " + rcIdleText(l.IdleSec));
  std::erase_if(parts, [](const std::string& p) { return p.empty(); });
  return join(parts, " \u00b7 ");
}

std::vector<rcLogon> rcMergeLogons(const std::vector<rcLogon>& old, const std::vector<rcLogon>& cur,
                                   const Time& now) {
  std::map<std::string, const rcLogon*> byKey;
  for (const rcLogon& l : old) byKey[indexKey(l)] = &l;
  const std::string stamp = formatRFC3339(now.utc().truncateToSeconds());
  std::vector<rcLogon> out;
  for (const rcLogon& in : cur) {
    if (out.size() == 20) break;
    rcLogon l = in;
    l.User = trimCut(in.User, 120);
    l.UPN = toLower(trimCut(in.UPN, 120));
    l.Name = trimCut(in.Name, 120);
    l.Since = trimCut(in.Since, 40);
    l.Kind = trimCut(in.Kind, 12);
    if (rcStateRank(l.State) == 3) l.State = "active";
    l.Changed = stamp;
    if (auto it = byKey.find(indexKey(l));
        it != byKey.end() && it->second->State == l.State && !it->second->Changed.empty()) {
      l.Changed = it->second->Changed;
    }
    out.push_back(std::move(l));
  }
  return out;
}

std::string rcNormID(std::string_view s) {
  std::string id = toLower(trimSpace(s));
  if (hasPrefix(id, "smtp:")) id.erase(0, 5);
  if (hasPrefix(id, "sip:")) id.erase(0, 4);
  return id;
}

std::string rcSqueeze(std::string_view s) {
  const std::string lower = toLower(s);
  std::string_view rest = lower;
  std::string out;
  size_t kept = 0;
  while (!rest.empty() && kept < 20) {
    auto [r, n] = decodeRune(rest);
    // An invalid byte decodes as U+FFFD, a symbol, and is dropped with the other non-letters.
    if (letterOrDigit(r)) {
      out.append(rest.substr(0, n));
      ++kept;
    }
    rest.remove_prefix(n);
  }
  return out;
}

std::string rcLogonMatch(const rcLogon& l, const rcIdent& id) {
  std::set<std::string> ids;
  for (const std::string& raw : id.IDs) {
    if (std::string n = rcNormID(raw); !n.empty()) ids.insert(std::move(n));
  }
  std::string upn = rcNormID(l.UPN);
  if (upn.empty() && l.User.find('@') != std::string::npos &&
      l.User.find('\\') == std::string::npos) {
    upn = rcNormID(l.User);
  }
  if (!upn.empty()) return ids.contains(upn) ? "upn" : "";

  // An Entra account shows a squeezed form of the display name as its account part
  // ("AzureAD\EmpfangPraxis") and often no principal name, so the name is the only clue.
  const size_t slash = l.User.find('\\');
  if (slash == std::string::npos) return "";
  const std::string_view domain = std::string_view(l.User).substr(0, slash);
  const std::string_view account = std::string_view(l.User).substr(slash + 1);
  if (!equalFold(domain, "AzureAD") || trimSpace(account).empty()) return "";
  const std::string want = rcSqueeze(account);
  if (want.size() < 3) return "";
  for (const std::string& name : id.Names) {
    if (rcSqueeze(name) == want) return "name";
  }
  for (const std::string& i : ids) {
    if (size_t at = i.find('@'); at != std::string::npos && rcSqueeze(i.substr(0, at)) == want) {
      return "name";
    }
  }
  return "";
}

rcDevMatch rcClassify(bool online, bool known, const std::vector<rcLogon>& logons,
                      const rcIdent& id) {
  rcDevMatch m;
  for (const rcLogon& l : logons) {
    if (std::string how = rcLogonMatch(l, id); !how.empty()) {
      m.How = std::move(how);
      m.Logon = l;
      break;
    }
  }
  if (!online) {
    m.Class = "offline";
  } else if (!known) {
    m.Class = "unknown";
  } else if (!m.Logon) {
    m.Class = logons.empty() ? "nobody" : "other";
  } else {
    m.Class = m.Logon->State == "disconnected" ? "away" : "here";
  }
  return m;
}

std::string rcPickPreferred(const std::vector<rcCand>& cands) {
  const rcCand* best = nullptr;
  for (const rcCand& c : cands) {
    if (c.Busy || c.Match.Class != "here" || !c.Match.Logon) continue;
    if (!best || betterCand(c, *best)) best = &c;
  }
  return best ? best->ID : "";
}

std::vector<rcLogon> rcParseTestLogons(std::string_view bytes) {
  Json doc;
  try {
    doc = parseJson(bytes);
  } catch (const Error&) {
    return {};
  }
  if (std::optional<std::vector<rcLogon>> list = decodeLogons(doc)) return std::move(*list);
  if (std::optional<rcLogon> one = decodeLogon(doc); one && !one->User.empty()) {
    return {std::move(*one)};
  }
  return {};
}

void setPlatformLogons(rcLogonSource fn) {
  std::lock_guard lock(logonSourceMu());
  logonSource() = std::move(fn);
}

std::vector<rcLogon> rcLogonsNow(const rcLogonOpts* opts) {
  const char* test = std::getenv("TOLVI_RC_TEST");
  if (test && std::string_view(test) == "1" && opts && !opts->Dir.empty()) {
    try {
      std::vector<rcLogon> list =
          rcParseTestLogons(readFile(joinPath(opts->Dir, "test-logon.json")));
      rcSortLogons(list);
      return list;
    } catch (const Error&) {
      // An unreadable test file leaves the platform in charge.
    }
  }
  rcLogonSource fn;
  {
    std::lock_guard lock(logonSourceMu());
    fn = logonSource();
  }
  if (!fn) return {};
  std::vector<rcLogon> list = fn(opts);
  rcSortLogons(list);
  return list;
}

}  // namespace pelkar
