// File transfer of the session worker: the stored names, the exclusive numbered create, the
// checks of a file from the technician with sha256sum as the independent digest, a write that
// fails half-way, the 17 MB cap of the link, and the parts of a file for the technician.
#include "remote/device/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::TempDir;

// One session wired to the test instead of a real link. The members are built in the order they
// stand, so the request, flags, lock, lists and stop source must come before `s`, whose
// constructor takes them. The tests change `req` and the flags after that and expect the worker to
// see the new values through `s`.
struct WorkerFiles : ::testing::Test {
  TempDir tmp;
  rcRequest req;
  std::atomic<bool> userFiles{true}, consented{true}, pickBusy{false};
  std::mutex mu;
  std::vector<Json> sent;
  std::vector<std::string> logs;
  bool linkUp = true;
  std::stop_source ended;
  fileSession s{req,
                userFiles,
                consented,
                pickBusy,
                [this](const std::string& m) {
                  // startFileGet is handed a jthread to run the pick on, so messages and log lines
                  // can arrive from a thread other than the test's.
                  std::lock_guard lock(mu);
                  if (!linkUp) return false;
                  sent.push_back(parseJson(m));
                  return true;
                },
                ended.get_token(),
                [this](std::string_view l) {
                  std::lock_guard lock(mu);
                  logs.emplace_back(l);
                }};

  void SetUp() override {
    // The folder is only named here, not made: the first save has to create it.
    setenv("TOLVI_RC_FILES", tmp.file("empfang").c_str(), 1);
    req.Files = true;
    req.MaxFileMB = 5;
    req.Tech = "Max";
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a value left set would reach the tests that
    // run later.
    unsetenv("TOLVI_RC_FILES");
    unsetenv("TOLVI_RC_PICKFILE");
    unsetenv("TOLVI_RC_TEST_UI");
  }
  // Plays one file message through the worker and returns its answer. `sent` is emptied first, so
  // the check for exactly one message covers this call alone. With no answer it returns a null
  // Json, since back() on an empty vector is undefined.
  Json fileFromTech(std::string_view name, std::string_view data, std::string sha = "") {
    gatewayMessage m;
    m.T = "file";
    m.Name = std::string(name);
    m.Data = base64Encode(data);
    m.SHA256 = std::move(sha);
    sent.clear();
    workerFileFromTech(m, s);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Json() : sent.back();
  }
  std::string sha256sum(const std::string& path) {
    // The digest is 64 hex digits; substr drops the line break that cut prints after them.
    return testing::runTool("sha256sum '" + path + "' | cut -c1-64", false).out.substr(0, 64);
  }
};

TEST(ReceivedFileName, CleansAsWindowsReadsAPath) {
  // Both kinds of slash separate folders and the last part counts, so "..\..\Windows\win.ini"
  // gives "win.ini". A drive prefix goes, as in "C:bericht.pdf", but a bare root, drive or share
  // becomes "_". A name with nothing left after trimming blanks and dots becomes "datei".
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"../a<b>.txt", "a_b_.txt"},
      {"..\\..\\Windows\\win.ini", "win.ini"},
      {"C:", "_"},
      {"\\", "_"},
      {"C:bericht.pdf", "bericht.pdf"},
      {"//server/freigabe", "_"},
      {"ordner/", "ordner"},
      {" . . ", "datei"},
      {"", "datei"},
      {"Größe (neu)-1.docx", "Größe (neu)-1.docx"},
      {"a\tb:c*d?.txt", "a_b_c_d_.txt"},
      {"..hidden.", "hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(receivedFileName(c.in), c.want) << c.in;
}

TEST_F(WorkerFiles, StoresUnderNumberedNamesWithTheirDigests) {
  const std::string dir = tmp.file("empfang");
  // The number goes before the extension. Each round stores different content, so a digest or file
  // from an earlier round would not match.
  for (const char* want : {"a_b_.txt", "a_b_ (1).txt", "a_b_ (2).txt"}) {
    const Json ok = fileFromTech("../a<b>.txt", std::string("Inhalt ") + want);
    ASSERT_EQ(ok["t"], "fileok") << ok.dump();
    EXPECT_EQ(ok["name"], want);
    EXPECT_EQ(ok["sha256"], sha256sum(dir + "/" + want));
    EXPECT_EQ(readFile(dir + "/" + want), std::string("Inhalt ") + want);
  }
  // Without an extension the number goes at the end.
  for (const char* want : {"README", "README (1)"}) {
    EXPECT_EQ(fileFromTech("README", "x")["name"], want);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/a_b_.txt").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs[0].starts_with("Datei empfangen: " + dir + "/a_b_.txt (")) << logs[0];
}

TEST_F(WorkerFiles, ChecksTheDigestAndTheRights) {
  const std::string data = "Rechnung";
  // Sent without a digest, the file is accepted and the answer supplies the sum used below.
  const std::string sum = fileFromTech("r.txt", data)["sha256"];
  std::string upper = sum;
  // Hex digits in capitals must count as the same digest.
  for (char& c : upper) c = char(std::toupper(c));
  EXPECT_EQ(fileFromTech("r.txt", data, upper)["t"], "fileok");
  const Json bad = fileFromTech("r.txt", data, std::string(64, '0'));
  EXPECT_EQ(bad, (Json{{"t", "fileerr"},
                       {"reason", "Prüfsumme stimmt nicht – Datei verworfen."},
                       {"name", "r.txt"}}));

  // The whole object is compared, so this refusal must carry no "name", unlike the one for a wrong
  // digest.
  const Json notAllowed{{"t", "fileerr"},
                        {"reason", "Dateiübertragung ist für diese Sitzung nicht erlaubt."}};
  // One condition is broken at a time and restored before the next, so each must be enough to
  // refuse by itself.
  req.ViewOnly = true;
  EXPECT_EQ(fileFromTech("r.txt", data), notAllowed);
  req.ViewOnly = false;
  userFiles = false;
  EXPECT_EQ(fileFromTech("r.txt", data), notAllowed);
  userFiles = true;
  consented = false;
  EXPECT_EQ(fileFromTech("r.txt", data), notAllowed);
  consented = true;

  gatewayMessage m;
  m.T = "file";
  m.Name = "kaputt.bin";
  // fileFromTech would encode the data, so the message is built by hand: blank and "!" are outside
  // the base64 alphabet.
  m.Data = "kein base64!";
  sent.clear();
  workerFileFromTech(m, s);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["reason"], "Datei ungültig oder größer als 5 MB.");
}

TEST_F(WorkerFiles, TheLinkCapsFilesToTheDeviceAt17MB) {
  req.MaxFileMB = 100;
  // 17 · 1,048,576 = 17,825,792 bytes still pass, and one more is refused although the request
  // allows 100 MB.
  const std::string exact(size_t(17) * 1'048'576, 'z');
  EXPECT_EQ(fileFromTech("gross.bin", exact)["t"], "fileok");
  const Json over = fileFromTech("gross.bin", exact + "z");
  EXPECT_EQ(over["reason"], "Datei ungültig oder größer als 17 MB.");
  // Below the cap the request's own limit decides, and the message names that one.
  req.MaxFileMB = 2;
  EXPECT_EQ(fileFromTech("k.bin", std::string(2 * 1'048'576, 'k'))["t"], "fileok");
  EXPECT_EQ(fileFromTech("k.bin", std::string(2 * 1'048'576 + 1, 'k'))["reason"],
            "Datei ungültig oder größer als 2 MB.");
}

TEST_F(WorkerFiles, AWriteThatFailsHalfWayLeavesNoFile) {
  const std::string dir = tmp.file("empfang");
  const fileWriter halfThenFull = [](int fd, std::string_view data) {
    // 2,048 of the 4,096 bytes reach the file before the error, so there is a partial file to
    // remove.
    const ssize_t n = ::write(fd, data.data(), data.size() / 2);
    ASSERT_GT(n, 0);
    throw Error("Schreiben fehlgeschlagen: Kein Platz mehr auf dem Gerät");
  };
  try {
    saveReceivedFile("voll.txt", std::string(4096, 'v'), halfThenFull);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Schreiben fehlgeschlagen: Kein Platz mehr auf dem Gerät");
  }
  // is_empty throws for a missing path, so the folder itself must have remained.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  // The name is free again for the next try.
  EXPECT_EQ(saveReceivedFile("voll.txt", "ok"), dir + "/voll.txt");
}

TEST_F(WorkerFiles, AFolderThatCannotBeMadeIsReported) {
  // A regular file stands where the parent folder would be, which stops even root, whom permission
  // bits would not.
  ASSERT_TRUE(std::ofstream(tmp.file("datei")).good());
  setenv("TOLVI_RC_FILES", tmp.file("datei/unter").c_str(), 1);
  const Json err = fileFromTech("a.txt", "a");
  EXPECT_EQ(err["t"], "fileerr");
  EXPECT_TRUE(err["reason"].get<std::string>().starts_with("Speichern nicht möglich: "))
      << err.dump();
}

TEST_F(WorkerFiles, APickedFileGoesOutInParts) {
  req.Auto = "accept";
  std::string data(1'500'000, '\0');
  // The pattern repeats every 251 bytes, which does not divide 700,000: the second part starts
  // with 229, the first with 0, so swapped or repeated parts would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 % 251);
  const std::string path = tmp.file("auswahl.bin");
  { std::ofstream(path, std::ios::binary) << data; }
  setenv("TOLVI_RC_PICKFILE", path.c_str(), 1);
  workerFileGet(s, "");
  // Three parts and the closing "filedone".
  ASSERT_EQ(sent.size(), 4u);
  std::string joined;
  const std::vector<size_t> sizes{700'000, 700'000, 100'000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i]["t"], "filepart");
    EXPECT_EQ(sent[i]["idx"], int64_t(i));
    EXPECT_EQ(sent[i]["id"], sent[0]["id"]);
    const auto part = base64Decode(sent[i]["data"].get<std::string>());
    ASSERT_TRUE(part);
    EXPECT_EQ(part->size(), sizes[i]);
    joined += *part;
  }
  EXPECT_EQ(joined, data);
  EXPECT_EQ(sent[0]["id"].get<std::string>().size(), 20u);
  EXPECT_EQ(sent[3], (Json{{"t", "filedone"},
                           {"id", sent[0]["id"]},
                           {"name", "auswahl.bin"},
                           {"size", 1'500'000},
                           {"sha256", sha256sum(path)},
                           {"parts", 3}}));

  // A file over the limit, and a link that breaks after the first part.
  sent.clear();
  // 1,500,000 bytes exceed 1,048,576; the technician gets the same answer as when the user
  // declines.
  req.MaxFileMB = 1;
  workerFileGet(s, "");
  EXPECT_EQ(sent,
            std::vector<Json>{(Json{{"t", "fileerr"},
                                    {"reason", "Der Benutzer hat die Übertragung abgelehnt."}})});
  EXPECT_EQ(logs.back(), "Dateiübertragung zum Techniker abgelehnt");
  req.MaxFileMB = 5;
  sent.clear();
  int writes = 0;
  s.send = [&](const std::string& m) {
    // The first message passes and every later one reports a broken link.
    if (++writes > 1) return false;
    sent.push_back(parseJson(m));
    return true;
  };
  workerFileGet(s, "");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["t"], "filepart");
}

TEST_F(WorkerFiles, OnePickAtATime) {
  req.Auto = "accept";
  gatewayMessage m;
  m.T = "fileget";
  std::jthread task;
  // Stands for a pick already running; the refusal must come at once, as `sent` is read without a
  // join.
  pickBusy = true;
  startFileGet(m, s, task);
  const Json busy{
      {"t", "fileerr"},
      {"reason", "Dateiübertragung ist nicht erlaubt oder es läuft bereits eine Auswahl."}};
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], busy);
  pickBusy = false;
  sent.clear();
  startFileGet(m, s, task);  // no pick file: declined, and the flag is free again
  // The pick must have ended before the flag and `sent` are read.
  task.join();
  EXPECT_FALSE(pickBusy.load());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["reason"], "Der Benutzer hat die Übertragung abgelehnt.");
  // The flag is free now, so this refusal comes from the rights, with the same wording.
  req.ViewOnly = true;
  sent.clear();
  startFileGet(m, s, task);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], busy);
}

}  // namespace
}  // namespace pelkar
