// The page bridge of the popup windows: messages in, scripts out, without a browser (the host
// tests drive the same path through a real one).
#include <gtest/gtest.h>

#include "platform/popup.h"

namespace pelkar {
namespace {

struct Out {
  std::vector<int> ready;
  std::vector<std::string> scripts;
};

Out handle(std::string_view text) {
  static const std::map<std::string, popupBind> binds = {
      {"flag", bindFn([](bool b) { return !b; })},
      {"num", bindFn([](int n) { return n * 2; })},
      {"mix", bindFn([](std::string s, int64_t n, bool b) {
         if (s == "fail") throw Error("abgelehnt <&>");
         return s + ":" + std::to_string(n) + ":" + (b ? "j" : "n");
       })},
      {"none", bindFn([] {})},
  };
  Out out;
  popupHandleMessage(
      text, binds, [&](int h) { out.ready.push_back(h); },
      [&](const std::string& s) { out.scripts.push_back(s); });
  return out;
}

TEST(PopupBridge, Answers) {
  struct Case {
    const char* in;
    const char* script;  // "" when no answer is due
  };
  const Case cases[] = {
      {R"({"id":3,"method":"flag","params":[true]})",
       "window._rpc[3].resolve(false);window._rpc[3]=undefined"},
      {R"({"id":4,"method":"num","params":[21]})",
       "window._rpc[4].resolve(42);window._rpc[4]=undefined"},
      {R"({"id":5,"method":"mix","params":["a<b",9007199254740993,false]})",
       "window._rpc[5].resolve(\"a\\u003cb:9007199254740993:n\");window._rpc[5]=undefined"},
      {R"({"id":6,"method":"none","params":[]})",
       "window._rpc[6].resolve(null);window._rpc[6]=undefined"},
      {R"({"id":7,"method":"unknown","params":[1,2]})",
       "window._rpc[7].resolve(null);window._rpc[7]=undefined"},
      {R"({"id":8,"method":"mix","params":["a",1]})",
       "window._rpc[8].reject(\"falsche Anzahl Argumente\");window._rpc[8]=undefined"},
      {R"({"id":9,"method":"num","params":[1.5]})",
       "window._rpc[9].reject(\"Argument 1: ganze Zahl erwartet\");window._rpc[9]=undefined"},
      {R"({"id":10,"method":"num","params":[3000000000]})",
       "window._rpc[10].reject(\"Argument 1: ganze Zahl erwartet\");window._rpc[10]=undefined"},
      {R"({"id":11,"method":"mix","params":["a","b",true]})",
       "window._rpc[11].reject(\"Argument 2: ganze Zahl erwartet\");window._rpc[11]=undefined"},
      {R"({"id":12,"method":"flag","params":["true"]})",
       "window._rpc[12].reject(\"Argument 1: Wahrheitswert erwartet\");window._rpc[12]=undefined"},
      {R"({"id":13,"method":"mix","params":["fail",1,true]})",
       "window._rpc[13].reject(\"abgelehnt \\u003c\\u0026\\u003e\");window._rpc[13]=undefined"},
      {"not json", ""},
      {R"({"id":"1","method":"flag","params":[true]})", ""},
      {R"({"id":1,"params":[true]})", ""},
  };
  for (const Case& c : cases) {
    Out out = handle(c.in);
    if (*c.script) {
      ASSERT_EQ(out.scripts.size(), 1u) << c.in;
      EXPECT_EQ(out.scripts[0], c.script) << c.in;
    } else {
      EXPECT_TRUE(out.scripts.empty()) << c.in;
    }
    EXPECT_TRUE(out.ready.empty()) << c.in;
  }
}

TEST(PopupBridge, Ready) {
  EXPECT_EQ(handle(R"({"id":0,"method":"__ready","params":[300]})").ready, std::vector<int>{300});
  EXPECT_EQ(handle(R"({"id":0,"method":"__ready","params":[]})").ready, std::vector<int>{0});
  EXPECT_EQ(handle(R"({"id":0,"method":"__ready","params":["x"]})").ready, std::vector<int>{0});
  EXPECT_TRUE(handle(R"({"id":0,"method":"__ready","params":[300]})").scripts.empty());
}

TEST(PopupHost, ThemeAndRefusals) {
  auto answering = [](int code, std::string out) {
    return [code, out](const std::vector<std::string>& argv) {
      EXPECT_EQ(argv.front(), "gsettings");
      return ProcessResult{code, out, ""};
    };
  };
  EXPECT_TRUE(systemDark(answering(0, "'prefer-dark'\n")));
  EXPECT_FALSE(systemDark(answering(0, "'default'\n")));
  EXPECT_FALSE(systemDark(answering(1, "'prefer-dark'\n")));
  // Without a display nothing opens, and nothing stays counted.
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  unsetenv("DISPLAY");
  popupOpts o;
  o.HTML = "<p>x";
  EXPECT_FALSE(webPopup(o));
  EXPECT_EQ(popupsOpen(), 0);
  EXPECT_TRUE(waitPopupsClosed(std::chrono::milliseconds(0)));
  if (old) setenv("DISPLAY", saved.c_str(), 1);
}

TEST(PopupHost, BoxTextIsLatin1) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Tom möchte: Ä Ö Ü ß é",
       "Tom m\xf6"
       "chte: \xc4 \xd6 \xdc \xdf \xe9"},
      {"TOLVI Fernwartung – Chat …", "TOLVI Fernwartung - Chat ..."},
      {"„Ja“ ‚nein‘ 5 €", "\"Ja\" 'nein' 5 EUR"},
      {"a\xff"
       "b",
       "a?b"},         // no UTF-8
      {"日本", "??"},  // beyond Latin-1
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(boxText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pelkar
