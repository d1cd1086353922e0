// The reading side of drive snapshots: paths and selections over a small readTree (with a loop
// in its parent links), the ZIP download checked by unzip, the uploader's three ways of
// sending a file and the restore job, both against the python3 stub.

#include "m365backup/service/drive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include "base/crypto.h"
#include "base/http/url.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365backup/files/backup.h"
#include "m365backup/mb_memory.h"
#include "m365backup/mb_service_fixture.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/jobs.h"
#include "m365backup/sim_peer.h"
#include "support/python_peer.h"
#include "support/run_tool.h"
#include "support/scoped_tz.h"
#include "support/server_fixture.h"

namespace pelkar {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// The size is just a number in the item; without chunks there is no content behind it.
mbItem readItem(std::string id, std::string parent, std::string name, bool folder = false,
                int64_t size = 0) {
  mbItem it;
  it.ID = std::move(id);
  it.Parent = std::move(parent);
  it.Name = std::move(name);
  it.Folder = folder;
  it.Size = size;
  return it;
}

// root holds a.txt and Ordner, Ordner holds b.txt and Unter, Unter holds c.txt. x and y name each
// other as parent, so neither is reachable from root and a walk that simply follows parents would
// not end.
mbItemMap readTree() {
  mbItemMap m;
  for (mbItem it : {readItem("root", "", "root", true), readItem("F", "root", "Ordner", true),
                    readItem("G", "F", "Unter", true), readItem("a", "root", "a.txt", false, 1),
                    readItem("b", "F", "b.txt", false, 2), readItem("c", "G", "c.txt", false, 3),
                    readItem("x", "y", "x", true), readItem("y", "x", "y", true)}) {
    m[it.ID] = it;
  }
  m["root"].Root = true;
  return m;
}

TEST(MbFilesRead, PathsAndSelections) {
  const mbItemMap m = readTree();
  struct Path {
    const char* id;
    const char* path;
  } paths[] = {
      {"root", "/"}, {"a", "/a.txt"}, {"c", "/Ordner/Unter/c.txt"}, {"nix", "/"}, {"x", "/y/x"}};
  // An unknown ID gives "/". For x the walk goes to y, meets x again and stops, which leaves
  // "/y/x".
  for (const Path& p : paths) EXPECT_EQ(mbItemPath(m, p.id), p.path) << p.id;

  // rel maps a file's ID to its path inside the selection, and files is the length of the file
  // list. A chosen folder keeps its own name as prefix, the root adds none, and a file picked
  // directly stands at the top.
  struct Sel {
    std::vector<std::string> ids;
    std::map<std::string, std::string> rel;
    size_t files;
  } sels[] = {
      {{"F"}, {{"b", "Ordner/b.txt"}, {"c", "Ordner/Unter/c.txt"}}, 2},
      {{"root"}, {{"a", "a.txt"}, {"b", "Ordner/b.txt"}, {"c", "Ordner/Unter/c.txt"}}, 3},
      {{"c", "nix"}, {{"c", "c.txt"}}, 1},
      {{"G", "c"}, {{"c", "c.txt"}}, 2},  // listed twice
      {{"x"}, {}, 0},
  };
  // With G and c both chosen, c.txt is in the list twice but rel has one entry per ID: the path
  // from the direct pick, "c.txt", not "Unter/c.txt". Starting at x, inside the loop, ends with no
  // files.
  for (const Sel& s : sels) {
    const mbSelection got = mbCollect(m, s.ids);
    EXPECT_EQ(got.rel, s.rel) << s.ids[0];
    EXPECT_EQ(got.files.size(), s.files) << s.ids[0];
  }
  // Slashes stay as separators; the space, # and ? are escaped, and ä becomes its two UTF-8 bytes.
  EXPECT_EQ(mbPathEscape("Pelkar-Wiederherstellung/2026-03-07 0915/ä#?"),
            "Pelkar-Wiederherstellung/2026-03-07%200915/%C3%A4%23%3F");
}

struct ReadRepo {
  testing::ServiceFixture f;
  std::unique_ptr<mbRepo> repo;
  ReadRepo() {
    f.addCustomer("4711");
    repo = f.svc->openRepo(CancelCtx(), *f.svc->tenant("4711"));
  }
  // Changes the caller's item: Size and Chunks now describe the content, replacing the invented
  // size from readTree.
  void store(mbItem& it, const std::string& content) {
    it.Size = int64_t(content.size());
    it.Chunks = repo->mbPutChunked(CancelCtx(), content);
    repo->Flush(CancelCtx());
  }
};

TEST(MbFilesRead, ZipOfASelection) {
  // A ZIP entry's basic time field has no zone, so UTC makes the listed time equal to the one in
  // Mod.
  testing::ScopedTZ tz("UTC");
  ReadRepo r;
  mbItemMap m = readTree();
  r.store(m["a"], "erste Datei\n");
  r.store(m["b"], std::string(3 << 20, 'b'));
  m["a"].Mod = "2025-03-07T09:15:00Z";
  // An unreadable date must not keep the file out of the archive.
  m["b"].Mod = "kein Datum";
  m["c"].Size = 40;  // never fetched: counts toward the total, stays out of the archive
  // 12 bytes for "erste Datei\n", 3145728 for b.txt and 40 for c.txt, together 3145780. It is
  // passed as the limit below, so a selection of exactly the limit has to go through.
  const int64_t total = 12 + (3 << 20) + 40;

  const std::string path = r.f.dir.file("auswahl.zip");
  {
    // The surrounding block closes the stream, so the archive is complete on disk before unzip
    // opens it.
    std::ofstream out(path, std::ios::binary);
    const mbZipResult res = WriteZip(
        *r.repo, CancelCtx(), m, {"root"},
        [&out](std::string_view d) { out.write(d.data(), d.size()); }, total);
    EXPECT_EQ(res.files, 2);
    EXPECT_EQ(res.total, total);
  }
  // unzip -t reads every entry and compares its checksum, so a wrong CRC or length shows up as a
  // nonzero status.
  const testing::ToolResult t = testing::runTool("unzip -t '" + path + "'");
  EXPECT_EQ(t.status, 0) << t.out;
  const testing::ToolResult l = testing::runTool("unzip -l '" + path + "'");
  EXPECT_THAT(l.out, HasSubstr("2025-03-07 09:15   a.txt"));
  EXPECT_THAT(l.out, HasSubstr("3145728"));
  EXPECT_THAT(l.out, HasSubstr("Ordner/b.txt"));
  EXPECT_THAT(l.out, ::testing::Not(HasSubstr("c.txt")));
  const testing::ToolResult p = testing::runTool("unzip -p '" + path + "' a.txt");
  EXPECT_EQ(p.out, "erste Datei\n");

  std::string written;
  try {
    // One byte under the total is refused. The size is checked before the first output, which is
    // why written has to stay empty; a caller can still answer with an error instead of half an
    // archive.
    WriteZip(
        *r.repo, CancelCtx(), m, {"root"}, [&written](std::string_view d) { written += d; },
        total - 1);
    ADD_FAILURE() << "Grenze nicht geprüft";
  } catch (const Error& e) {
    // Both figures read 3.0 MB because 3145780 and 3145779 bytes differ far below the one decimal
    // shown.
    EXPECT_STREQ(e.what(),
                 "Auswahl zu groß für den Download (3.0 MB, Grenze 3.0 MB) – bitte kleiner wählen "
                 "oder in den Mandanten zurücksichern");
  }
  EXPECT_TRUE(written.empty());
}

// ---- against the stub

const std::string kReadG = "/graph.microsoft.com/v1.0";

// extra is merged last, so it can add keys such as "times" and would also replace one of the three
// set here.
Json readEntry(std::string path, int status, Json body, Json extra = Json::object()) {
  Json e = {{"path", std::move(path)}, {"status", status}, {"json", std::move(body)}};
  e.update(extra);
  return e;
}

// Points a second customer, k2, at a scripted stub. The order in the constructor matters: the
// script is written, the stub starts and reports its port, and only then can the tenant's address
// be built.
struct ReadStub : ReadRepo {
  testing::TempDir files;
  std::unique_ptr<testing::PythonPeer> stub;

  explicit ReadStub(const Json& script, bool writeApp = true,
                    std::vector<std::string> stubArgs = {}) {
    // The temporary stream closes at the end of this statement, so the script is complete before
    // the stub process is started.
    std::ofstream(files.file("script.json")) << script.dump();
    stubArgs.insert(stubArgs.end(), {"--port-line", "--log", files.file("log.jsonl"), "--script",
                                     files.file("script.json")});
    stub = std::make_unique<testing::PythonPeer>("m365_stub.py", stubArgs);
    // Set before the tenant with a Sim address is added. The variable belongs to the whole
    // process, so the destructor takes it away again for later tests.
    setenv("M365B_ALLOW_SIM", "1", 1);
    mbPolicy pol = mbDefaultPolicy();
    pol.RestoreEnabled = true;
    f.addCustomer("k2", pol, [&](mbTenant& t) {
      t.TenantID = "t-1";
      t.Read = mbCreds{"app", "geheim", "", ""};
      // Without these credentials a restore has no app to write with; RestoreWithoutWriteApp
      // relies on that.
      if (writeApp) t.Write = mbCreds{"schreib", "geheim2", "", ""};
      t.Sim = "http://127.0.0.1:" + std::to_string(stub->port());
    });
    // Replaces the repository the base class opened for 4711. store and snapshot write through
    // this pointer, and the restore job runs for k2.
    repo = f.svc->openRepo(CancelCtx(), *f.svc->tenant("k2"));
  }
  ~ReadStub() { unsetenv("M365B_ALLOW_SIM"); }

  std::vector<Json> log() { return testing::readJsonLines(files.file("log.jsonl")); }
  // Reads the whole log again on each call, so the result grows from call to call. A caller that
  // wants just the new requests remembers the earlier length.
  std::vector<Json> requests(const std::string& method) {
    std::vector<Json> out;
    for (Json& l : log()) {
      if (l["method"] == method) out.push_back(std::move(l));
    }
    return out;
  }
  // A drive snapshot of the readTree with the given contents.
  std::string snapshot(mbItemMap& m, const std::map<std::string, std::string>& content) {
    // The items in the caller's map are changed too. Files not named in content keep their size
    // without having chunks, and an ID missing from the map would be created here.
    for (const auto& [id, c] : content) store(m[id], c);
    std::string text;
    JsonWriter w(text);
    w.beginArray();
    for (const auto& [id, it] : m) mbWriteItem(w, it);
    w.endArray();
    mbSnapshot s;
    s.Kind = "drive";
    s.Unit = "d1";
    s.Tree = repo->PutJSONText(CancelCtx(), text);
    repo->SaveSnapshot(CancelCtx(), s);
    // Filled in by SaveSnapshot; nothing above sets it.
    return s.ID;
  }
  // Waits for the job, so the caller gets a finished one. The request travels through the job's
  // options and is parsed there, which puts mbReadRestoreReq under test as well.
  std::shared_ptr<mbJob> restore(Json req) {
    std::shared_ptr<mbJob> job = f.svc->startJob(
        "k2", "restore", std::move(req),
        [](mbJob& j, const CancelCtx& ctx) { runRestore(j, ctx, mbReadRestoreReq(j.opts)); });
    f.svc->waitJobs();
    return job;
  }
};

TEST(MbFilesRead, UploadSizes) {
  const std::string d = kReadG + "/drives/d1/items/P:/";
  // The reply names the file "neu" whatever was asked for, so the checks below show that name and
  // hash come from the answer and not from the arguments.
  const Json done = {{"id", "n"}, {"name", "neu"}, {"file", {{"hashes", {{"quickXorHash", "Q"}}}}}};
  // /hochladen/2 is listed twice because its session takes two parts: the first is answered with
  // 202 and the next expected byte, the second with 201 and the finished item.
  const Json script = Json::array({
      readEntry(d + "klein:/content", 201, done),
      readEntry(kReadG + "/drives/d1/items/n", 200, Json::object()),
      readEntry(d + "mittel:/createUploadSession", 200, {{"uploadUrl", "{stub}/hochladen/1"}}),
      readEntry(d + "gross:/createUploadSession", 200, {{"uploadUrl", "{stub}/hochladen/2"}}),
      readEntry("/hochladen/1", 201, done),
      readEntry("/hochladen/2", 202, {{"nextExpectedRanges", {"10485760-"}}}),
      readEntry("/hochladen/2", 201, done),
      readEntry(d + "kaputt:/createUploadSession", 200, {{"uploadUrl", "{stub}/hochladen/3"}}),
      {{"path", "/hochladen/3"}, {"status", 500}, {"body", std::string(300, 'x')}},
  });
  // The log keeps no copy of the bodies: read back three times, 25 MiB of them took minutes.
  ReadStub s(script, true, {"--body-limit", "64"});
  std::shared_ptr<mbGraph> g =
      s.f.svc->newGraph(*s.f.svc->tenant("k2"), s.f.svc->tenant("k2")->Write);
  mbUploader up(*g, "d1");
  // Yields size bytes of 'z' in pieces of at most n and returns 0 once used up. The rest is held
  // through a shared pointer, so copies of the function go on counting together instead of
  // starting over.
  auto source = [](int64_t size) {
    auto left = std::make_shared<int64_t>(size);
    return [left](std::string& out, size_t n) {
      const size_t k = size_t(std::min<int64_t>(*left, int64_t(n)));
      out.append(k, 'z');
      *left -= int64_t(k);
      return k;
    };
  };
  const int64_t mib = int64_t(1) << 20;
  // 4 MiB is the largest file sent in one PUT; one byte more opens an upload session. Parts are 10
  // MiB, so 10 MiB + 1 leaves a second part of a single byte, 10485760-10485760. Range ends are
  // inclusive, hence 0-4194304 for 4194305 bytes.
  struct Case {
    const char* name;
    int64_t size;
    std::vector<std::string> ranges;
  } cases[] = {
      {"klein", 4 * mib, {}},
      {"mittel", 4 * mib + 1, {"bytes 0-4194304/4194305"}},
      {"gross", 10 * mib + 1, {"bytes 0-10485759/10485761", "bytes 10485760-10485760/10485761"}},
  };
  // The log covers the whole test, so PUTs before this index belong to earlier cases.
  size_t seen = 0;
  for (const Case& c : cases) {
    const mbUploader::Uploaded got =
        up.upload(CancelCtx(), "P", c.name, c.size, source(c.size), "2025-01-01T00:00:00Z", "");
    EXPECT_EQ(got.name, "neu");
    EXPECT_EQ(got.qxh, "Q");
    const std::vector<Json> puts = s.requests("PUT");
    std::vector<std::string> ranges;
    for (size_t i = seen; i < puts.size(); ++i) {
      // The plain content PUT of the small file carries no range and is not part of a session.
      if (!puts[i]["path"].get<std::string>().starts_with("/hochladen/")) continue;
      ranges.push_back(puts[i]["headers"].value("Content-Range", ""));
      // A session's upload URL carries its own authorisation, so the bearer token must not be sent
      // along.
      EXPECT_FALSE(puts[i]["headers"].contains("Authorization"));
      EXPECT_EQ(puts[i]["headers"].value("User-Agent", ""), kMbUserAgent);
    }
    seen = puts.size();
    EXPECT_EQ(ranges, c.ranges) << c.name;
  }
  EXPECT_EQ(s.requests("PATCH").size(), 1u);  // the file times of the small upload
  try {
    // 5 MiB goes through a session, whose PUT answers 500 with 300 characters. The message keeps
    // the first 200 and ends in an ellipsis.
    up.upload(CancelCtx(), "P", "kaputt", 5 * mib, source(5 * mib), "", "");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Upload 500: " + std::string(200, 'x') + "…");
  }
}

// Runs three restores of one folder: into another user's drive, back into its own drive with one
// name taken and one file refused, and without a valid target.
TEST(MbFilesRead, RestoreJob) {
  const std::string d9 = kReadG + "/drives/d9";
  const std::string d1 = kReadG + "/drives/d1";
  auto made = [](const char* id, const char* name) { return Json{{"id", id}, {"name", name}}; };
  // Each created folder's ID is the parent in the next path: r9, w, t, o, u. A folder made below
  // the wrong parent would ask for a path the script does not have.
  const Json script = Json::array({
      readEntry(kReadG + "/users/anna@kunde.de/drive", 200, {{"id", "d9"}}),
      readEntry(d9 + "/root", 200, {{"id", "r9"}}),
      readEntry(d9 + "/items/r9/children", 201, {{"id", "w"}}),
      readEntry(d9 + "/items/w/children", 201, {{"id", "t"}}),
      readEntry(d9 + "/items/t/children", 201, {{"id", "o"}}),
      readEntry(d9 + "/items/o/children", 201, {{"id", "u"}}),
      readEntry(d9 + "/items/o:/b.txt:/content", 201, made("nb", "b.txt")),
      readEntry(d9 + "/items/u:/c.txt:/content", 201, made("nc", "c.txt")),
      // Back into the original drive: the folder exists (409) and the name is taken.
      readEntry(d1 + "/root", 200, {{"id", "root"}}),
      readEntry(d1 + "/items/root/children", 409, {{"error", {{"code", "nameAlreadyExists"}}}}),
      readEntry(d1 + "/items/root:/Ordner", 200, {{"id", "F"}}),
      readEntry(d1 + "/items/F:/b.txt:/content", 201, made("nb2", "b 2.txt")),
      readEntry(d1 + "/items/F/children", 201, {{"id", "G2"}}),
      readEntry(d1 + "/items/G2:/c.txt:/content", 403, {{"error", {{"code", "accessDenied"}}}}),
  });
  ReadStub s(script);
  // The name of the restore folder is built from this time.
  s.f.setNow(testing::localAt(2026, 3, 7, 9, 15));
  mbItemMap m = readTree();
  // Two and three bytes, which the job later reports as 5.
  const std::string snap = s.snapshot(m, {{"b", "bb"}, {"c", "ccc"}});

  std::shared_ptr<mbJob> job = s.restore(
      Json{{"snapshot", snap}, {"items", {"F"}}, {"mode", "other"}, {"user", "anna@kunde.de"}});
  {
    // Results are read under the job's lock, and the block releases it before job is given the
    // next one.
    std::lock_guard lock(job->mu);
    ASSERT_EQ(job->Status, "ok") << job->Error;
    EXPECT_EQ(job->Result["restored"], 2);
    EXPECT_EQ(job->Result["renamed"], 0);
    EXPECT_EQ(job->Result["bytes"], 5);
    EXPECT_EQ(job->Result["target"], (Json{{"drive", "d9"},
                                           {"folder", "Pelkar-Wiederherstellung/2026-03-07 0915"},
                                           {"mode", "other"}}));
  }
  // Token requests are POSTs as well, so the filter keeps those that create folders. Their order
  // shows that a parent is made before its child.
  std::vector<std::string> folders;
  for (const Json& p : s.requests("POST")) {
    if (p["path"].get<std::string>().ends_with("/children")) {
      folders.push_back(parseJson(p["body"].get<std::string>())["name"]);
    }
  }
  EXPECT_EQ(folders, (std::vector<std::string>{"Pelkar-Wiederherstellung", "2026-03-07 0915",
                                               "Ordner", "Unter"}));

  // The existing folder is looked up after the 409 and its ID F used from then on. b.txt comes
  // back as "b 2.txt" and counts as renamed; the refused c.txt fails the job without undoing
  // b.txt, so restored stays at 1.
  job = s.restore(Json{{"snapshot", snap}, {"items", {"F"}}, {"mode", "original"}});
  {
    std::lock_guard lock(job->mu);
    EXPECT_EQ(job->Status, "failed");
    EXPECT_EQ(job->Error, "1 von 2 Dateien nicht zurückgesichert");
    EXPECT_EQ(job->Result["restored"], 1);
    EXPECT_EQ(job->Result["renamed"], 1);
    // Keyed by path so that the checks do not depend on the order of the log entries.
    std::map<std::string, Json> byPath;
    for (const Json& e : job->Result["log"]) byPath[e["path"]] = e;
    EXPECT_EQ(byPath["Ordner/b.txt"]["name"], "b 2.txt");
    EXPECT_EQ(byPath["Ordner/Unter/c.txt"]["ok"], false);
    EXPECT_EQ(job->Result["target"]["folder"], "");
  }

  // With no mode given the job has to stop before it touches a drive; a token request is the one
  // thing allowed in the log after this point.
  const size_t before = s.log().size();
  job = s.restore(Json{{"snapshot", snap}, {"items", {"F"}}, {"mode", ""}});
  {
    std::lock_guard lock(job->mu);
    EXPECT_EQ(job->Error, "Ziel fehlt (original oder other)");
  }
  for (size_t i = before; i < s.log().size(); ++i) {
    EXPECT_THAT(s.log()[i]["path"].get<std::string>(), HasSubstr("oauth2"));
  }
}

using testing::peakGrowth;

// A file of 1 GiB goes back part by part: at most one part of the upload session is held,
// never the file.
TEST(MbFilesRead, RestoreOfAGibibyteHoldsOnePart) {
  const int64_t gib = int64_t(1) << 30, part = int64_t(10) << 20;
  // Rounded up: 1073741824 / 10485760 is 102.4, so 103 parts.
  const int64_t parts = (gib + part - 1) / part;
  // The session answers 202 for the first 102 parts and 201 for the last, so a part too few or too
  // many does not fit the script.
  const Json script = Json::array({
      readEntry(kReadG + "/drives/d1/root", 200, {{"id", "root"}}),
      readEntry(kReadG + "/drives/d1/items/root:/gross.bin:/createUploadSession", 200,
                {{"uploadUrl", "{stub}/hochladen/g"}}),
      readEntry("/hochladen/g", 202, Json::object(), {{"times", parts - 1}}),
      readEntry("/hochladen/g", 201, {{"id", "n"}, {"name", "gross.bin"}}),
  });
  ReadStub s(script, true, {"--body-limit", "64"});
  mbItemMap m = readTree();
  // One block of 8 MiB stored once and named 128 times: the repository stays small, the
  // restore still reads and sends every byte. Printable bytes, as the stub reads text.
  std::string block(8 << 20, '\0');
  // Values run from 33 to 122, all of them printable ASCII.
  for (size_t i = 0; i < block.size(); ++i) block[i] = char(33 + ((i * 2654435761u) >> 13) % 90);
  mbItem big = readItem("g", "root", "gross.bin", false, gib);
  const std::vector<std::string> chunks = s.repo->mbPutChunked(CancelCtx(), block);
  s.repo->Flush(CancelCtx());
  // 1 GiB / 8 MiB gives 128 rounds. The block's chunk list is appended whole and in order, so the
  // item reads as the same 8 MiB over and over.
  for (int64_t k = 0; k < gib / int64_t(block.size()); ++k) {
    big.Chunks.insert(big.Chunks.end(), chunks.begin(), chunks.end());
  }
  m["g"] = big;
  // No contents are passed for "g": store would replace the Size and Chunks just put together.
  const std::string snap = s.snapshot(m, {});

  std::shared_ptr<mbJob> job;
  // Covers the restore alone; building the block and writing the snapshot happen before, reading
  // the log after.
  const int64_t grown = peakGrowth([&] {
    job = s.restore(Json{{"snapshot", snap}, {"items", {"g"}}, {"mode", "original"}});
  });
  {
    std::lock_guard lock(job->mu);
    ASSERT_EQ(job->Status, "ok") << job->Error;
    EXPECT_EQ(job->Result["bytes"], gib);
  }
  const std::vector<Json> puts = s.requests("PUT");
  ASSERT_EQ(int64_t(puts.size()), parts);
  // The last part starts at 102 * 10485760 = 1069547520 and ends at 1073741823, which makes it 4
  // MiB long.
  EXPECT_EQ(puts.back()["headers"].value("Content-Range", ""),
            "bytes " + std::to_string((parts - 1) * part) + "-" + std::to_string(gib - 1) + "/" +
                std::to_string(gib));
  // One whole part is held at a time, so the count sees at least that much.
  EXPECT_GT(grown, part);
  // About six parts' worth: room for buffers around the one part, yet far below the 1 GiB that
  // holding the file would take.
  EXPECT_LT(grown, int64_t(64) << 20);
}

// Back up the simulated bakery's drives, then restore one OneDrive into another user's and
// one file into its own place, and look at what the simulator holds afterwards.
TEST(MbFilesRead, RestoreIntoTheSimulator) {
  // Used both as the tenant's ID and inside the bearer token of the direct requests, so that they
  // look at the same simulated tenant as the service.
  const std::string tenant = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10";
  testing::MbSimPeer sim;
  setenv("M365B_ALLOW_SIM", "1", 1);
  testing::ServiceFixture f;
  mbRegisterFiles(f.svc->reg);
  mbPolicy pol = mbDefaultPolicy();
  pol.RestoreEnabled = true;
  // Leaves the users' drives, whose Owner can serve as the target user further down.
  pol.SharePoint = pol.Teams = false;
  f.addCustomer("4711", pol, [&](mbTenant& t) {
    t.TenantID = tenant;
    t.Read = mbCreds{"lesen", "geheim", "", ""};
    t.Write = mbCreds{"schreiben", "geheim2", "", ""};
    t.Sim = "http://" + sim.address() + "/sim";
  });
  f.setNow(testing::localAt(2026, 3, 7, 9, 15));
  std::shared_ptr<mbJob> job = f.svc->startJob("4711", "files", Json::object(), runFiles);
  f.svc->waitJobs();
  {
    std::lock_guard lock(job->mu);
    ASSERT_TRUE(job->Status == "ok" || job->Status == "warning") << job->Error;
  }
  std::unique_ptr<mbRepo> repo = f.svc->openRepo(CancelCtx(), *f.svc->tenant("4711"));
  std::vector<mbSnapshot> drives;
  for (const mbSnapshot& sn : repo->Snapshots(CancelCtx()).snapshots) {
    // The run ID keeps to what this job has written.
    if (sn.Kind == "drive" && sn.RunID == job->ID) drives.push_back(sn);
  }
  ASSERT_GE(drives.size(), 2u);
  // Both refer into drives, which must not change from here on. The later reopening of repo does
  // not affect them.
  const mbSnapshot& from = drives[0];
  const mbSnapshot& to = drives[1];
  const mbItemMap items = DriveItems(*repo, CancelCtx(), from);
  std::string root, top;  // the root and a file directly below it
  size_t files = 0;
  for (const auto& [id, it] : items) {
    if (it.Root) root = id;
    if (!it.Folder) ++files;
  }
  // A second pass, because the map is ordered by ID and a child may come before the root is known.
  // If several files lie directly below it, the last one is taken.
  for (const auto& [id, it] : items) {
    if (!it.Folder && it.Parent == root) top = id;
  }
  ASSERT_FALSE(top.empty());

  auto restore = [&](Json req) {
    std::shared_ptr<mbJob> j = f.svc->startJob(
        "4711", "restore", std::move(req),
        [](mbJob& r, const CancelCtx& ctx) { runRestore(r, ctx, mbReadRestoreReq(r.opts)); });
    f.svc->waitJobs();
    return j;
  };
  // What the simulator holds below `parent` under `name`: its id, or "" when nothing.
  auto child = [&](const std::string& drive, const std::string& parent, const std::string& name) {
    // Goes straight to the simulator, past the service, so the checks do not rest on the code
    // under test. Any status other than 200 counts as not found.
    const testing::HttpReply r =
        testing::httpRequest(sim.address(), "GET",
                             "/sim/graph.microsoft.com/v1.0/drives/" + drive + "/items/" + parent +
                                 ":/" + pathEscape(name),
                             {{"Authorization", "Bearer sim." + tenant + ".x"}});
    return r.status == 200 ? js(parseJson(r.body), "id") : std::string();
  };

  // Choosing the root restores the whole drive; restored then has to match the number of files,
  // with folders not counted.
  job = restore(
      Json{{"snapshot", from.ID}, {"items", {root}}, {"mode", "other"}, {"user", to.Owner}});
  {
    std::lock_guard lock(job->mu);
    ASSERT_EQ(job->Status, "ok") << job->Error << job->Result.dump();
    EXPECT_EQ(job->Result["restored"], int64_t(files));
    EXPECT_EQ(job->Result["target"]["drive"], to.Unit);
    EXPECT_EQ(job->Result["target"]["folder"], "Pelkar-Wiederherstellung/2026-03-07 0915");
  }
  // The simulator builds the ID of a drive's root this way.
  const std::string toRoot = "root-" + to.Unit;
  const std::string base = child(to.Unit, toRoot, "Pelkar-Wiederherstellung");
  ASSERT_FALSE(base.empty());
  const std::string stamp = child(to.Unit, base, "2026-03-07 0915");
  ASSERT_FALSE(stamp.empty());
  for (const auto& [id, it] : items) {
    if (it.Folder) continue;
    // Down the drive's own path below the restore folder.
    std::string at = stamp;
    // The leading slash is cut off first, as splitting "/a/b" would otherwise begin with an empty
    // segment.
    for (const std::string& seg : split(mbItemPath(items, id).substr(1), "/")) {
      // The ID found becomes the parent for the next segment, so a file stands for its complete
      // chain of folders.
      at = child(to.Unit, at, seg);
      ASSERT_FALSE(at.empty()) << mbItemPath(items, id);
    }
  }

  // The backed-up file still exists in its own place, so the name is taken and the copy gets a new
  // one.
  job = restore(Json{{"snapshot", from.ID}, {"items", {top}}, {"mode", "original"}});
  {
    std::lock_guard lock(job->mu);
    ASSERT_EQ(job->Status, "ok") << job->Error << job->Result.dump();
    EXPECT_EQ(job->Result["restored"], 1);
    EXPECT_EQ(job->Result["renamed"], 1);
    const std::string name = items.at(top).Name;
    const size_t dot = name.rfind('.');
    // The number goes before the last dot: "a.b.txt" becomes "a.b 2.txt".
    const std::string renamed = name.substr(0, dot) + " 2" + name.substr(dot);
    EXPECT_EQ(job->Result["log"][0]["name"], renamed);
    EXPECT_FALSE(child(from.Unit, "root-" + from.Unit, renamed).empty());
  }

  // A file past the size of one PUT goes in and comes back through upload sessions: the
  // test puts it into the first drive in parts, the backup reads it, the restore writes it
  // into the other drive in parts of its own, and the bytes arrive as they left.
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", "Bearer sim." + tenant + ".x"}};
  // 21 MiB makes three parts of 10, 10 and 1 MiB, so a first, a middle and a short last part are
  // all sent.
  std::string big(size_t(21) << 20, '\0');
  // A fixed start value gives the same bytes in each run. It must not be zero, since shifting and
  // xoring would then never leave zero. The content varies throughout, so swapped or repeated
  // parts change the hash.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& ch : big) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = char(x >> 56);
  }
  const testing::HttpReply made =
      testing::httpRequest(sim.address(), "POST",
                           "/sim/graph.microsoft.com/v1.0/drives/" + from.Unit +
                               "/items/root:/gross.bin:/" + "createUploadSession",
                           auth, R"({"item":{"@microsoft.graph.conflictBehavior":"rename"}})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string uploadUrl = js(parseJson(made.body), "uploadUrl");
  // The URL is absolute, while httpRequest takes the address and the path separately.
  const std::string upload = uploadUrl.substr(uploadUrl.find("/sim/"));
  const size_t part = size_t(10) << 20;
  // The ranges are 0-10485759, 10485760-20971519 and 20971520-22020095 of 22020096. The simulator
  // answers 202 while bytes are missing and 201 with the last part.
  for (size_t from_ = 0; from_ < big.size(); from_ += part) {
    const size_t len = std::min(part, big.size() - from_);
    const testing::HttpReply r = testing::httpRequest(
        sim.address(), "PUT", upload,
        {{"Content-Range", fmt::format("bytes {}-{}/{}", from_, from_ + len - 1, big.size())}},
        big.substr(from_, len));
    ASSERT_EQ(r.status, from_ + len < big.size() ? 202 : 201) << r.body;
  }
  // Half an hour later, so the next restore folder is called 0945 and cannot be mixed up with the
  // one from 0915.
  f.setNow(testing::localAt(2026, 3, 7, 9, 45));
  job = f.svc->startJob("4711", "files", Json::object(), runFiles);
  f.svc->waitJobs();
  {
    std::lock_guard lock(job->mu);
    ASSERT_TRUE(job->Status == "ok" || job->Status == "warning") << job->Error;
  }
  std::string snapID, bigID;
  repo = f.svc->openRepo(CancelCtx(), *f.svc->tenant("4711"));
  for (const mbSnapshot& sn : repo->Snapshots(CancelCtx()).snapshots) {
    // The second run stores a snapshot for other drives too; the one wanted is the drive that
    // received the file.
    if (sn.Kind != "drive" || sn.RunID != job->ID || sn.Unit != from.Unit) continue;
    snapID = sn.ID;
    for (const auto& [id, it] : DriveItems(*repo, CancelCtx(), sn)) {
      // Found by name, because the simulator chose the ID during the upload.
      if (it.Name == "gross.bin") bigID = id;
    }
  }
  ASSERT_FALSE(bigID.empty());
  job = restore(
      Json{{"snapshot", snapID}, {"items", {bigID}}, {"mode", "other"}, {"user", to.Owner}});
  {
    std::lock_guard lock(job->mu);
    ASSERT_EQ(job->Status, "ok") << job->Error << job->Result.dump();
  }
  // The new folder is searched below the same base as before, so the second restore has to reuse
  // the existing top folder rather than create another beside it.
  const std::string at = child(to.Unit, child(to.Unit, base, "2026-03-07 0945"), "gross.bin");
  ASSERT_FALSE(at.empty());
  const testing::HttpReply back = testing::httpRequest(
      sim.address(), "GET",
      "/sim/graph.microsoft.com/v1.0/drives/" + to.Unit + "/items/" + at + "/content", auth);
  ASSERT_EQ(back.status, 200);
  EXPECT_EQ(back.body.size(), big.size());
  // Comparing hashes keeps a failure readable: two digests are printed instead of 21 MiB of bytes.
  EXPECT_EQ(sha256Hex(back.body), sha256Hex(big));
  unsetenv("M365B_ALLOW_SIM");
}

TEST(MbFilesRead, RestoreWithoutWriteApp) {
  // The script is empty, so the restore cannot rest on any prepared answer; the job has to end
  // with its own message and without a PUT.
  ReadStub s(Json::array(), false);
  mbItemMap m = readTree();
  const std::string snap = s.snapshot(m, {{"b", "bb"}});
  std::shared_ptr<mbJob> job =
      s.restore(Json{{"snapshot", snap}, {"items", {"b"}}, {"mode", "original"}});
  std::lock_guard lock(job->mu);
  EXPECT_EQ(job->Error, "keine Rücksicherungs-App (Schreibweg)");
  EXPECT_TRUE(s.requests("PUT").empty());
}

}  // namespace
}  // namespace pelkar
