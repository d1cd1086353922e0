// The recording file: records written by recWrite opened by an independent reader with
// nothing but the recording key and the session id, a record moved into another session's
// file refused by both readers, and the reader's limits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "remote/gateway/recording.h"
#include "remote/gateway/sessions.h"
#include "remote/gateway/state.h"
#include "support/eventually.h"
#include "support/file_size_limit.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::TempDir;

struct Gw {
  TempDir tmp;
  rgwEnv env;
  std::unique_ptr<rgw> g;
  Time at = Time::fromUnix(1'750'000'000, 500'000'000);
  Gw() {
    env.keys.machineFile = tmp.file("machine.key");
    env.keys.userFile = tmp.file("user.key");
    g = newRgw(tmp.file("data"), std::string(40, 's'), env);
    g->clock = [this] { return at; };
  }
  std::shared_ptr<rgwSession> session(const std::string& sid) {
    auto s = std::make_shared<rgwSession>();
    s->ID = sid;
    s->Record = true;
    s->State = "active";
    s->Started = at;
    g->sessions[sid] = s;
    return s;
  }
  std::vector<Json> check(const std::string& sid) {
    const std::string cmd = "/usr/bin/python3 " PELKAR_SOURCE_DIR
                            "/tests/remote/gateway/rec_check.py " +
                            recPath(*g, sid) + " " + hexEncode(g->recKey) + " '" + sid + "'";
    testing::ToolResult r = testing::runTool(cmd);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<Json> out;
    for (const std::string& line : split(r.out, "\n")) {
      if (!line.empty()) out.push_back(parseJson(line));
    }
    return out;
  }
};

TEST(GatewayRecording, RecordsOpenOneByOneWithTheSessionKey) {
  Gw gw;
  auto s = gw.session("Ab-cD_ef0123456z");
  recOpen(*gw.g, *s);
  ASSERT_TRUE(s->rec);
  const std::string frames[] = {std::string("\x01key-frame", 10),
                                std::string("\x00"
                                            "delta",
                                            6),
                                std::string(70000, '\x07')};
  const int64_t offsets[] = {0, 1234, 61'000};
  int64_t expected = 0;
  for (int i = 0; i < 3; ++i) {
    gw.at = s->Started.add(std::chrono::milliseconds(offsets[i]) + std::chrono::microseconds(999));
    recWrite(*gw.g, *s, frames[i]);
    expected += 4 + 12 + 8 + int64_t(frames[i].size()) + 16;
  }
  EXPECT_EQ(s->RecBytes, expected);
  EXPECT_EQ(int64_t(gw.g->fs().readFile(recPath(*gw.g, s->ID)).size()), expected);

  const std::vector<Json> got = gw.check(s->ID);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].value("ms", int64_t(-1)), offsets[i]) << i;
    EXPECT_EQ(got[i].value("frame", ""), hexEncode(frames[i])) << i;
  }
  // Our own reader agrees.
  recReader rd(recPath(*gw.g, s->ID), recSessionKey(gw.g->recKey, s->ID), s->ID);
  uint64_t ms = 0;
  std::string frame;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rd.next(ms, frame), recReader::Step::Record) << i;
    EXPECT_EQ(int64_t(ms), offsets[i]);
    EXPECT_EQ(frame, frames[i]);
  }
  EXPECT_EQ(rd.next(ms, frame), recReader::Step::End);
}

TEST(GatewayRecording, RecordMovedToAnotherSessionFails) {
  Gw gw;
  auto a = gw.session("sessionAAAAAAAAA");
  auto b = gw.session("sessionBBBBBBBBB");
  recOpen(*gw.g, *a);
  recOpen(*gw.g, *b);
  recWrite(*gw.g, *a,
           "\x01"
           "from-a");
  recWrite(*gw.g, *b,
           "\x01"
           "from-b");
  // Append a's record to b's file.
  const std::string moved = gw.g->fs().readFile(recPath(*gw.g, a->ID));
  {
    auto f = gw.g->fs().create(recPath(*gw.g, "tmp"), 0600);
    f->append(gw.g->fs().readFile(recPath(*gw.g, b->ID)) + moved);
    f->close();
  }
  gw.g->fs().rename(recPath(*gw.g, "tmp"), recPath(*gw.g, b->ID));
  const std::vector<Json> got = gw.check(b->ID);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value("frame", ""), hexEncode("\x01"
                                                 "from-b"));
  EXPECT_EQ(got[1].value("error", ""), "InvalidTag");

  recReader rd(recPath(*gw.g, b->ID), recSessionKey(gw.g->recKey, b->ID), b->ID);
  uint64_t ms = 0;
  std::string frame;
  EXPECT_EQ(rd.next(ms, frame), recReader::Step::Record);
  EXPECT_EQ(rd.next(ms, frame), recReader::Step::Damaged);
  // Each session has a key of its own.
  EXPECT_NE(recSessionKey(gw.g->recKey, a->ID), recSessionKey(gw.g->recKey, b->ID));
}

TEST(GatewayRecording, ReaderLimitsAndPaths) {
  Gw gw;
  const std::string key = recSessionKey(gw.g->recKey, "s");
  struct Case {
    const char* name;
    std::string bytes;
    recReader::Step first;
  };
  std::string shortPlain = recRecord(key, "s", 5, "");  // plain text of 8 bytes
  std::string tooLong("\x02\x00\x00\x01", 4);
  std::string tooShort("\x00\x00\x00\x1b", 4);
  tooShort += std::string(27, 'x');
  std::string cutShort = recRecord(key, "s", 5, "frame");
  cutShort.resize(cutShort.size() - 1);
  const Case cases[] = {
      {"empty file", "", recReader::Step::End},
      {"length 27", tooShort, recReader::Step::End},
      {"length above 32 MiB", tooLong, recReader::Step::End},
      {"record cut short", cutShort, recReader::Step::End},
      {"plain text of 8 bytes", shortPlain, recReader::Step::Damaged},
      {"one byte of frame", recRecord(key, "s", 5, "\x01"), recReader::Step::Record},
  };
  for (const Case& c : cases) {
    const std::string path = gw.tmp.file("case.rec");
    writeFileAtomic(gw.g->fs(), path, c.bytes, 0600);
    recReader rd(path, key, "s");
    uint64_t ms = 0;
    std::string frame;
    EXPECT_EQ(rd.next(ms, frame), c.first) << c.name;
  }
  // Ids with path elements stay inside the folder.
  EXPECT_EQ(recPath(*gw.g, "../../etc/x"), gw.g->path("rec/x.rec"));
  EXPECT_EQ(recPath(*gw.g, "abc"), gw.g->path("rec/abc.rec"));
  EXPECT_EQ(recPath(*gw.g, "a/.."), gw.g->path("rec/_.rec"));
}

// A record the disk took only in part (here: a file size limit) is cut off again, so the
// records written after it still read.
TEST(GatewayRecording, PartlyWrittenRecordIsCutOff) {
  Gw gw;
  auto s = gw.session("fulldisk00000000");
  recOpen(*gw.g, *s);
  const std::string first = "\x01first", lost(5000, 'x'), last = "\x01last";
  recWrite(*gw.g, *s, first);
  const int64_t before = s->RecBytes;
  ASSERT_GT(before, 0);
  {
    const testing::FileSizeLimit limit(before + 100);
    recWrite(*gw.g, *s, lost);
  }
  EXPECT_EQ(s->RecBytes, before) << "the lost record is not counted";
  EXPECT_EQ(int64_t(gw.g->fs().readFile(recPath(*gw.g, s->ID)).size()), before);
  recWrite(*gw.g, *s, last);
  recReader rd(recPath(*gw.g, s->ID), recSessionKey(gw.g->recKey, s->ID), s->ID);
  uint64_t ms = 0;
  std::string frame;
  ASSERT_EQ(rd.next(ms, frame), recReader::Step::Record);
  EXPECT_EQ(frame, first);
  ASSERT_EQ(rd.next(ms, frame), recReader::Step::Record);
  EXPECT_EQ(frame, last);
  EXPECT_EQ(rd.next(ms, frame), recReader::Step::End);
}

// Frames queued for the file's own thread are in the file in their order once the session
// has ended, and RecBytes is what the file holds, also when the disk refused some of them.
TEST(GatewayRecording, QueuedRecordsAreWrittenInOrderByTheEnd) {
  Gw gw;
  auto s = gw.session("queued0000000000");
  recOpen(*gw.g, *s);
  std::vector<std::string> frames;
  for (int i = 0; i < 40; ++i)
    frames.push_back("\x01" + std::string(size_t(1000 * i + 9), char('a' + i % 26)));
  for (const std::string& f : frames)
    recWriteLater(*gw.g, *s, std::make_shared<const std::string>(f));
  // More than the queue holds, so the later frames waited for room; past a file size limit
  // the last records cannot be written.
  const std::string path = recPath(*gw.g, s->ID);
  std::shared_ptr<rgwRecFile> f = s->rec;
  ASSERT_EQ(f->finish(), 0);
  const int64_t whole = int64_t(gw.g->fs().readFile(path).size());
  EXPECT_EQ(s->RecBytes, whole);
  std::optional<testing::FileSizeLimit> limit;
  limit.emplace(whole + 100);
  f.reset();
  s->rec.reset();
  recOpen(*gw.g, *s);
  const std::string tooBig(5000, 'x');
  for (int i = 0; i < 3; ++i)
    recWriteLater(*gw.g, *s, std::make_shared<const std::string>("\x01" + tooBig));
  endSession(*gw.g, s, "techniker-beendet", "");
  limit.reset();
  EXPECT_EQ(s->RecBytes, whole) << "the refused records are taken off the count";
  EXPECT_EQ(int64_t(gw.g->fs().readFile(path).size()), whole);

  recReader rd(path, recSessionKey(gw.g->recKey, s->ID), s->ID);
  uint64_t ms = 0;
  std::string frame;
  for (const std::string& want : frames) {
    ASSERT_EQ(rd.next(ms, frame), recReader::Step::Record);
    EXPECT_EQ(frame, want);
  }
  EXPECT_EQ(rd.next(ms, frame), recReader::Step::End);
}

// A frame that meets the end of the session while records still wait for the disk is
// written in its place behind them, before the end is through. The file is a pipe that is
// read only once the producer is done; it waits for room in the full queue until the end
// begins, and the frames it queues from then on must not jump the queue.
TEST(GatewayRecording, AFrameAtTheEndIsWrittenBehindTheQueuedOnes) {
  Gw gw;
  const std::string sid = "lateframe0000000";
  const std::string fifo = gw.tmp.file("rec.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string key = recSessionKey(gw.g->recKey, sid);
  std::unique_ptr<recReader> rd;
  std::thread opener([&] { rd = std::make_unique<recReader>(fifo, key, sid); });
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  opener.join();
  ASSERT_GE(fd, 0);
  auto f = std::make_unique<rgwRecFile>(fd, key, sid);
  // One shared buffer for all; the records differ in their time stamps.
  const auto frame = std::make_shared<const std::string>("\x01" + std::string(1 << 20, 'f'));
  const size_t fit = rgwRecFile::kRecQueueBytes / frame->size();
  const uint64_t n = fit + 8;
  std::thread producer([&] {
    for (uint64_t ms = 0; ms < n; ++ms) f->appendLater(ms, frame);
    f->appendLater(n, std::make_shared<const std::string>("\x01late"));
  });
  // The queue is full and the file's threads hold what the pipe does not take.
  ASSERT_TRUE(testing::eventually([&] { return f->waiting() >= fit * frame->size(); }));
  int64_t failed = -1;
  std::thread ender([&] { failed = f->finish(); });
  producer.join();
  uint64_t ms = 0;
  std::string got;
  for (uint64_t want = 0; want < n; ++want) {
    ASSERT_EQ(rd->next(ms, got), recReader::Step::Record) << want;
    ASSERT_EQ(ms, want);
    ASSERT_EQ(got.size(), frame->size());
  }
  ASSERT_EQ(rd->next(ms, got), recReader::Step::Record);
  EXPECT_EQ(ms, n);
  EXPECT_EQ(got, "\x01late");
  ender.join();
  EXPECT_EQ(failed, 0);
  f.reset();  // closes the pipe
  EXPECT_EQ(rd->next(ms, got), recReader::Step::End);
}

TEST(GatewayRecording, FileIsPrivateAndNotWrittenAfterTheEnd) {
  Gw gw;
  auto s = gw.session("privatefile00000");
  recOpen(*gw.g, *s);
  struct stat st {};
  ASSERT_EQ(::stat(recPath(*gw.g, s->ID).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  s->rec.reset();  // as endSession takes it
  recWrite(*gw.g, *s,
           "\x01"
           "late");
  EXPECT_EQ(s->RecBytes, 0);
  EXPECT_EQ(gw.g->fs().readFile(recPath(*gw.g, s->ID)), "");
  // A session without recording gets no file.
  auto quiet = gw.session("quietsession0000");
  quiet->Record = false;
  recOpen(*gw.g, *quiet);
  EXPECT_FALSE(quiet->rec);
  EXPECT_FALSE(gw.g->fs().exists(recPath(*gw.g, quiet->ID)));
}

}  // namespace
}  // namespace pelkar
