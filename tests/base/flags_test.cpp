/*
 * Checks FlagSet, which binds flags to the caller's variables, parses an argument list and keeps
 * what follows the flags. Flags must be registered before parse(), which writes values through the
 * stored pointers and reports bad input as an Error with a German message. The run() helper turns
 * values, remaining arguments, help requests and errors into one struct, so most cases are plain
 * table rows.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelkar {
namespace {

// The start values differ from the defaults registered in run(), so a default that is not written
// through the pointer shows up as "?", true or -1.
struct Parsed {
  std::string data = "?", error;
  bool demo = true;
  int64_t port = -1;
  std::vector<std::string> rest;
  bool help = false;
};

Parsed run(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet fs("pelkar");
  fs.stringVar(&p.data, "data", "/var/lib/pelkar", "Datenordner");
  fs.boolVar(&p.demo, "demo", false, "Demodaten anlegen");
  fs.intVar(&p.port, "port", 8443, "Port der Konsole");
  // A help request has its own exception type and leaves error empty. After either exception rest
  // stays empty, as it is filled only when parse() returns.
  try {
    fs.parse(args);
    p.rest = fs.args();
  } catch (const FlagSet::HelpRequested&) {
    p.help = true;
  } catch (const Error& e) {
    p.error = e.what();
  }
  return p;
}

TEST(Flags, ParsesLikeGo) {
  using V = std::vector<std::string>;
  // One or two dashes mean the same, and a value is split off at the first =. Parsing stops at the
  // first argument that is no flag; "--" is dropped there, "-" is kept. A repeated flag takes its
  // last value. Integers follow their prefix: 0x1F is 31, 0b101 is 5, and a leading 0 means octal,
  // so 0755 is 7*64 + 5*8 + 5 = 493.
  struct Case {
    V args;
    std::string data;
    bool demo;
    int64_t port;
    V rest;
  } cases[] = {
      {{}, "/var/lib/pelkar", false, 8443, {}},
      {{"-data", "/srv/d", "--port", "9000"}, "/srv/d", false, 9000, {}},
      {{"--data=/x=y", "-port=0x1F"}, "/x=y", false, 31, {}},
      {{"-data="}, "", false, 8443, {}},
      {{"-demo", "rest", "-port", "1"}, "/var/lib/pelkar", true, 8443, {"rest", "-port", "1"}},
      {{"-demo=false"}, "/var/lib/pelkar", false, 8443, {}},
      {{"-demo=T", "-demo=0", "-demo=TRUE"}, "/var/lib/pelkar", true, 8443, {}},
      {{"-demo", "false"}, "/var/lib/pelkar", true, 8443, {"false"}},  // no separate value
      {{"-port", "-5"}, "/var/lib/pelkar", false, -5, {}},
      {{"-port", "0755"}, "/var/lib/pelkar", false, 493, {}},
      {{"-port", "0b101"}, "/var/lib/pelkar", false, 5, {}},
      {{"-port", "0o17"}, "/var/lib/pelkar", false, 15, {}},
      {{"-port", "1_000"}, "/var/lib/pelkar", false, 1000, {}},
      {{"-port", "0"}, "/var/lib/pelkar", false, 0, {}},
      {{"-port", "-9223372036854775808"}, "/var/lib/pelkar", false, INT64_MIN, {}},
      {{"--", "-demo"}, "/var/lib/pelkar", false, 8443, {"-demo"}},
      {{"-", "-demo"}, "/var/lib/pelkar", false, 8443, {"-", "-demo"}},
      {{"-data", "-demo"}, "-demo", false, 8443, {}},  // a value may look like a flag
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = run(c.args);
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.data, c.data);
    EXPECT_EQ(p.demo, c.demo);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(Flags, Errors) {
  // Messages name the flag with one dash, however it was typed. "08" fails because 8 is no octal
  // digit, 9223372036854775808 is one above the int64_t maximum, and an underscore must stand
  // alone between digits.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-nope"}, "unbekanntes Flag: -nope"},
      {{"--nope=1"}, "unbekanntes Flag: -nope"},
      {{"-data"}, "Flag benötigt einen Wert: -data"},
      {{"-port", "80x"}, "ungültiger Wert „80x“ für Flag -port"},
      {{"-port", "9223372036854775808"}, "ungültiger Wert „9223372036854775808“ für Flag -port"},
      {{"-port", "0x"}, "ungültiger Wert „0x“ für Flag -port"},
      {{"-port", "08"}, "ungültiger Wert „08“ für Flag -port"},
      {{"-port", "1__0"}, "ungültiger Wert „1__0“ für Flag -port"},
      {{"-port", "_1"}, "ungültiger Wert „_1“ für Flag -port"},
      {{"-port", ""}, "ungültiger Wert „“ für Flag -port"},
      {{"-demo=ja"}, "ungültiger Wert „ja“ für Flag -demo"},
      {{"---demo"}, "ungültige Flag-Syntax: ---demo"},
      {{"-=x"}, "ungültige Flag-Syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(run(c.args).error, c.error);
  }
  // Neither h nor help is registered, yet both ask for help instead of failing as unknown flags.
  for (const char* help : {"-h", "-help", "--help"}) {
    EXPECT_TRUE(run({help}).help) << help;
  }
}

TEST(Flags, IsSetAndUsage) {
  FlagSet fs("pelkar");
  std::string data;
  bool demo = false, v = false;
  int64_t port = 0;
  fs.stringVar(&data, "data", "/var/lib/pelkar", "Datenordner");
  fs.boolVar(&demo, "demo", false, "Demodaten anlegen");
  fs.boolVar(&v, "v", true, "ausführlich");
  fs.intVar(&port, "port", 8443, "Port der Konsole\nbei 0 frei gewählt");
  // The value equals the default on purpose: isSet tells whether a flag was given, not whether its
  // value changed.
  fs.parse({"-port", "8443"});
  EXPECT_TRUE(fs.isSet("port"));
  EXPECT_FALSE(fs.isSet("data"));
  // Flags are listed by name, not in order of registration. A default is left out when it is the
  // zero value, as for demo. A one-letter bool flag has its text on the same line, and a line
  // break in a text is indented.
  EXPECT_EQ(fs.usage(),
            "  -data string\n    \tDatenordner (Standard: \"/var/lib/pelkar\")\n"
            "  -demo\n    \tDemodaten anlegen\n"
            "  -port int\n    \tPort der Konsole\n    \tbei 0 frei gewählt (Standard: 8443)\n"
            "  -v\tausführlich (Standard: true)\n");
  // Registering a name twice is an Error.
  EXPECT_THROW(fs.boolVar(&v, "v", false, ""), Error);
}

TEST(Flags, FloatValuesAsParseFloatReadsThem) {
  // "inf" is accepted as infinity, but "1e999" is out of range and refused, as are spaces around a
  // number.
  struct Case {
    const char* arg;
    double want;
    bool ok;
  } cases[] = {{"0.5", 0.5, true},   {"-2", -2, true},        {"1e3", 1000, true},
               {"+.25", 0.25, true}, {"inf", HUGE_VAL, true}, {"viel", 0, false},
               {"", 0, false},       {" 1", 0, false},        {"1 ", 0, false},
               {"1e999", 0, false}};
  for (const Case& c : cases) {
    FlagSet fs("lauf");
    // Neither the registered default nor a wanted value, so a parse that leaves the variable
    // untouched can't pass.
    double gb = 7;
    fs.floatVar(&gb, "max-gb", 0, "Volumengrenze");
    std::string err;
    try {
      fs.parse({"-max-gb", c.arg});
    } catch (const Error& e) {
      err = e.what();
    }
    if (c.ok) {
      EXPECT_EQ(err, "") << c.arg;
      EXPECT_EQ(gb, c.want) << c.arg;
    } else {
      EXPECT_EQ(err, std::string("ungültiger Wert „") + c.arg + "“ für Flag -max-gb");
    }
  }
  FlagSet fs("lauf");
  // A one-letter flag that takes a value still gets its text on a line of its own, unlike a bool.
  double a = 0, b = 0;
  fs.floatVar(&a, "a", 0, "null");
  fs.floatVar(&b, "b", 1.5, "eins");
  EXPECT_EQ(fs.usage(), "  -a float\n    \tnull\n  -b float\n    \teins (Standard: 1.5)\n");
}

}  // namespace
}  // namespace pelkar
