/*
 * Registers typed command-line flags and fills the caller's variables from an argument list. The
 * four definition methods write the default through the target pointer at once and keep that
 * pointer, a kind tag and the default as text in flags_. parse looks names up there, converts the
 * text with the helper for the kind and stores the result through the pointer, so definitions come
 * first and the variables must still exist. Names go to set_, leftover arguments to rest_.
 * parseCommandFlags turns the exceptions of parse into exit codes.
 */
#include "base/flags.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace pelkar {

namespace {

// strconv.ParseBool.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Go allows "_" only between digits (or right after a base prefix).
bool underscoreOK(std::string_view s) {
  // The class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else. "1_000" and "0x_1" pass; "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = char(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lower = char(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseInt(s, 0, 64): sign, then "0x", "0o", "0b" or a leading "0" (octal) choose
// the base.
std::optional<int64_t> parseInt(std::string_view s) {
  // Kept whole because underscoreOK needs to see the prefix that is cut off below.
  std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  bool prefixed = false;
  // A lone "0" stays decimal. "0x1F" is 31, "0b101" is 5 and "017" is 15, while "08" fails because
  // 8 is no octal digit.
  if (s[0] == '0' && s.size() > 1) {
    char p = char(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    prefixed = true;
  }
  bool underscores = false;
  bool anyDigit = false;
  uint64_t v = 0;
  // The magnitude is gathered unsigned, and the negative side reaches one further than the
  // positive.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    char lower = char(c | 0x20);
    if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if (lower >= 'a' && lower <= 'z') {
      d = unsigned(lower - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Tested before multiplying, so v never wraps. For "9223372036854775808" v is
    // 922337203685477580 at the last digit and (limit - 8) / 10 is 922337203685477579, so it is
    // rejected; with a minus sign the limit is one higher and it passes.
    if (v > (limit - d) / base) return std::nullopt;
    v = v * base + d;
    anyDigit = true;
  }
  // "0x" alone has no digits; a lone "0" was taken as the octal prefix and is zero.
  if (!anyDigit && !(prefixed && base == 8 && s.empty())) return std::nullopt;
  if (underscores && !underscoreOK(orig)) return std::nullopt;
  // Negated while unsigned, because the smallest int64_t has no positive counterpart.
  return neg ? int64_t(0 - v) : int64_t(v);
}

// strconv.ParseFloat(s, 64) for the forms a user types: decimal with optional exponent,
// "inf", "infinity" and "nan" in any case, a sign; no blanks around it.
std::optional<double> parseFloat(const std::string& s) {
  // strtod skips leading blanks by itself, so they have to be refused here.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  // The end check refuses trailing text such as "1.5x". errno was cleared first because strtod
  // leaves it alone on success.
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return v;
}

}  // namespace

void FlagSet::floatVar(double* target, const std::string& name, double def, std::string usage) {
  // Thrown before the target is touched, so the first definition stays intact.
  if (flags_.count(name)) throw Error("Flag doppelt definiert: -" + name);
  *target = def;
  flags_[name] = Flag{Flag::kFloat, target, goFormatFloat(def), std::move(usage)};
}

void FlagSet::stringVar(std::string* target, const std::string& name, std::string def,
                        std::string usage) {
  if (flags_.count(name)) throw Error("Flag doppelt definiert: -" + name);
  *target = def;
  // def is moved from here, so the target must have its copy by now.
  flags_[name] = Flag{Flag::kString, target, std::move(def), std::move(usage)};
}

void FlagSet::boolVar(bool* target, const std::string& name, bool def, std::string usage) {
  if (flags_.count(name)) throw Error("Flag doppelt definiert: -" + name);
  *target = def;
  flags_[name] = Flag{Flag::kBool, target, def ? "true" : "false", std::move(usage)};
}

void FlagSet::intVar(int64_t* target, const std::string& name, int64_t def, std::string usage) {
  if (flags_.count(name)) throw Error("Flag doppelt definiert: -" + name);
  *target = def;
  flags_[name] = Flag{Flag::kInt, target, std::to_string(def), std::move(usage)};
}

// Values are stored as they are read: when a later argument throws, the flags before it have
// already changed their targets, and rest_ is not updated.
void FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A single "-" counts as an ordinary argument and ends the flags.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        // Steps over the "--" so that it does not end up in rest_.
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      throw Error("ungültige Flag-Syntax: " + s);
    }
    std::optional<std::string> value;
    // Only the first "=" splits: "-x=a=b" gives x the value "a=b". "-x=" gives an empty value,
    // which the optional keeps apart from no value at all.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Looked at only after the lookup fails, so a program can define its own "h" or "help".
      if (name == "h" || name == "help") throw HelpRequested{};
      throw Error("unbekanntes Flag: -" + name);
    }
    Flag& f = it->second;
    if (f.kind == Flag::kBool) {
      // The next argument is not consumed: in "-demo false" the word "false" ends the flags and
      // becomes the first entry of rest_.
      if (!value) value = "true";
    } else if (!value) {
      if (i + 1 >= args.size()) throw Error("Flag benötigt einen Wert: -" + name);
      // Taken as it stands even when it starts with a dash, so "-n -5" works.
      value = args[++i];
    }
    switch (f.kind) {
      case Flag::kString:
        *static_cast<std::string*>(f.target) = *value;
        break;
      case Flag::kBool: {
        auto b = parseBool(*value);
        if (!b) throw Error(fmt::format("ungültiger Wert „{}“ für Flag -{}", *value, name));
        *static_cast<bool*>(f.target) = *b;
        break;
      }
      case Flag::kInt: {
        auto n = parseInt(*value);
        if (!n) throw Error(fmt::format("ungültiger Wert „{}“ für Flag -{}", *value, name));
        *static_cast<int64_t*>(f.target) = *n;
        break;
      }
      case Flag::kFloat: {
        auto n = parseFloat(*value);
        if (!n) throw Error(fmt::format("ungültiger Wert „{}“ für Flag -{}", *value, name));
        *static_cast<double*>(f.target) = *n;
        break;
      }
    }
    // Reached only once the value was accepted. A repeated flag simply overwrites its target, so
    // the last one wins.
    set_[name] = true;
  }
  rest_.assign(args.begin() + std::ptrdiff_t(i), args.end());
}

// Tells a flag given with its default value from one that was left out.
bool FlagSet::isSet(const std::string& name) const {
  return set_.count(name) > 0;
}

std::string FlagSet::usage() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.kind == Flag::kString) line += " string";
    if (f.kind == Flag::kInt) line += " int";
    if (f.kind == Flag::kFloat) line += " float";
    // A one-letter bool flag fits its text on the same line, as Go prints it.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // A default equal to the zero value of its kind is not printed. This compares the text stored
    // at definition, so that text must be exactly "false", "0" or empty.
    bool zero = f.kind == Flag::kBool                            ? f.def == "false"
                : f.kind == Flag::kInt || f.kind == Flag::kFloat ? f.def == "0"
                                                                 : f.def.empty();
    if (!zero) {
      line += f.kind == Flag::kString ? fmt::format(" (Standard: \"{}\")", f.def)
                                      : fmt::format(" (Standard: {})", f.def);
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::optional<int> parseCommandFlags(FlagSet& flags, std::string_view command,
                                     const std::vector<std::string>& args) {
  try {
    flags.parse(args);
    return std::nullopt;
  } catch (const FlagSet::HelpRequested&) {
    std::fputs(fmt::format("Verwendung von {}:\n{}", command, flags.usage()).c_str(), stderr);
    return 0;
  } catch (const Error& e) {
    std::fputs(fmt::format("{}\nVerwendung von {}:\n{}", e.what(), command, flags.usage()).c_str(),
               stderr);
    return 2;
  }
}

}  // namespace pelkar
