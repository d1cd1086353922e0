// The clipboard against a real X server (Xvfb) with xclip as the other program on it, and a
// python-xlib owner that never answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/x11_clipboard.h"
#include "x11_fixture.h"

namespace pelkar {
namespace {

using namespace x11test;
using Clock = std::chrono::steady_clock;

class Clipboard : public ::testing::Test {
 protected:
  XServer x{XServer::xvfb, "640x480"};
  pelkar::testing::TempDir dir;

  std::string file(const std::string& name, const std::string& bytes) {
    std::ofstream(dir.file(name), std::ios::binary) << bytes;
    return dir.file(name);
  }
  // xclip keeps the clipboard from a process of its own until another program takes it; that
  // process takes it a moment after the command returns.
  void xclipIn(const std::string& bytes, const std::string& target = "") {
    x.run("xclip -selection clipboard " + (target.empty() ? "" : "-t " + target + " ") + "-i " +
          file("in", bytes) + " >/dev/null 2>&1");
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (xclipOut(target.empty() ? "UTF8_STRING" : target) != bytes && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string xclipOut(const std::string& target = "") {
    return pelkar::testing::runTool("DISPLAY=" + x.display() + " xclip -o -selection clipboard" +
                                        (target.empty() ? "" : " -t " + target),
                                    false)
        .out;
  }
  static std::string errorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(Clipboard, ReadsWhatAnotherProgramOffers) {
  const std::string big(1048575, 'a');
  struct Case {
    const char* name;
    std::string bytes, target, want;
  } cases[] = {
      {"utf-8", "Grüße € 😀", "", "Grüße € 😀"},
      {"latin-1 only",
       "Gr\xfc\xdf"
       "e",
       "STRING", "Grüße"},
      {"invalid utf-8",
       "a\xff"
       "b\xc3",
       "UTF8_STRING", "a\uFFFDb\uFFFD"},
      {"cut at a zero", std::string("vor\0nach", 8), "", "vor"},
      // Larger than xclip's single answer, so it comes in parts; the cut counts UTF-16 units
      // and leaves out a pair that does not fit whole.
      {"cut in units", big + "😀b", "", big},
      {"cut exactly", big + "cd", "", big + "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xclipIn(c.bytes, c.target);
    std::string got;
    ASSERT_NO_THROW(got = clipboardGet());
    EXPECT_TRUE(got == c.want) << got.size() << " bytes: " << got.substr(0, 40);
  }
}

TEST_F(Clipboard, EmptyWithoutText) {
  // Nobody owns the clipboard yet.
  std::string got = "x";
  ASSERT_NO_THROW(got = clipboardGet());
  EXPECT_EQ(got, "");
  // A picture only.
  xclipIn(std::string("\x89PNG\r\n\x1a\n", 8) + "picture", "image/png");
  EXPECT_EQ(xclipOut("TARGETS").find("UTF8_STRING"), std::string::npos);
  got = "x";
  ASSERT_NO_THROW(got = clipboardGet());
  EXPECT_EQ(got, "");
}

TEST_F(Clipboard, OthersReadWhatWeSet) {
  ASSERT_NO_THROW(clipboardSet("Grüße € 😀"));
  EXPECT_EQ(xclipOut(), "Grüße € 😀");
  EXPECT_EQ(xclipOut("STRING"),
            "Gr\xfc\xdf"
            "e ? ?");
  const std::string targets = xclipOut("TARGETS");
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "TEXT"}) {
    EXPECT_NE(targets.find(t), std::string::npos) << targets;
  }
  EXPECT_EQ(clipboardGet(), "Grüße € 😀");

  // Above the server's request size the text goes in parts, to xclip and to ourselves.
  std::string big;
  for (int i = 0; big.size() < 70000; ++i) big += "Zeile " + std::to_string(i) + " äöü\n";
  big.resize(70000);
  ASSERT_NO_THROW(clipboardSet(big));
  EXPECT_TRUE(xclipOut() == big);
  EXPECT_TRUE(clipboardGet() == big);
  EXPECT_TRUE(xclipOut("TEXT") == big);

  // Another program takes the clipboard, and what it offers counts from then on.
  xclipIn("von xclip");
  EXPECT_EQ(clipboardGet(), "von xclip");
  ASSERT_NO_THROW(clipboardSet("wieder wir"));
  EXPECT_EQ(xclipOut(), "wieder wir");
}

TEST_F(Clipboard, ZeroCharacterTouchesNothing) {
  xclipIn("vorher");
  EXPECT_EQ(errorOf([] { clipboardSet(std::string("a\0b", 3)); }),
            "Zwischenablage: Text enthält ein Nullzeichen");
  EXPECT_EQ(xclipOut(), "vorher");
  EXPECT_EQ(clipboardGet(), "vorher");
}

TEST_F(Clipboard, OwnerOutlivesItsServer) {
  {
    XServer other(XServer::xvfb, "320x240");
    ASSERT_NO_THROW(clipboardSet("dort"));
  }
  // The owner's thread served a server that has gone away; it serves the one named now.
  ASSERT_NO_THROW(clipboardSet("hier"));
  EXPECT_EQ(xclipOut(), "hier");
}

TEST_F(Clipboard, SilentOwnerIsBusy) {
  const pid_t owner = spawn({"/usr/bin/python3", "-c",
                             "from Xlib import display, X\n"
                             "import time\n"
                             "d = display.Display()\n"
                             "w = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)\n"
                             "w.set_selection_owner(d.intern_atom('CLIPBOARD'), X.CurrentTime)\n"
                             "d.sync()\n"
                             "print('ok', flush=True)\n"
                             "time.sleep(60)\n"},
                            dir.file("owner.log"));
  for (const auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
    std::ifstream log(dir.file("owner.log"));
    std::string line;
    if (std::getline(log, line) && line == "ok") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto t = Clock::now();
  EXPECT_EQ(errorOf([] { clipboardGet(); }), "Zwischenablage belegt");
  const auto took = Clock::now() - t;
  // Given up after its own wait for the owner (200 ms), long before the owner's minute of
  // silence is over.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_GE(took, std::chrono::milliseconds(190));
  kill(owner, SIGTERM);
  waitpid(owner, nullptr, 0);
}

}  // namespace
}  // namespace pelkar
