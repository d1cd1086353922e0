// The repository operations of the signed API over drive snapshots written into a local
// repository: listing, masked and unmasked browsing and searching, item history, shared
// items, the two downloads and the restore request with their privacy checks and audit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/http/server.h"
#include "base/text.h"
#include "m365backup/config/backup.h"
#include "m365backup/config/diff.h"
#include "m365backup/files/backup.h"
#include "m365backup/repository/keys.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/api.h"
#include "m365backup/service/api_repo.h"
#include "m365backup/service/drive.h"
#include "m365backup/service/process.h"
#include "m365backup/service/testrestore.h"
#include "m365backup/sim_peer.h"
#include "mb_api_support.h"
#include "mb_service_fixture.h"
#include "support/fault_fs.h"
#include "support/run_tool.h"
#include "support/server_fixture.h"

namespace pelkar {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The fixture's service gets this value, and the calls and views below are signed with it. The
// three uses have to agree, otherwise requests fail at the signature before they reach the
// operation under test.
const std::string kRepoApiSecret(40, 'r');

using RepoAnswer = testing::MbAnswer;

// Size, chunks, hash and the Root flag keep their defaults. An item that needs content goes
// through RepoApi::content afterwards, and a drive's top folder needs Root set by hand.
mbItem repoApiItem(std::string id, std::string parent, std::string name, bool folder = false) {
  mbItem it;
  it.ID = std::move(id);
  it.Parent = std::move(parent);
  it.Name = std::move(name);
  it.Folder = folder;
  return it;
}

// Ties a service fixture, its request handler and a directly opened repository of customer k1
// together: tests write snapshots through `repo` and read them back through `h`. The members
// depend on their order, because `h` is taken from the service inside `f`, so `f` has to be built
// first and destroyed last.
class RepoApi {
 public:
  // `edit` changes the customer's record before it is written (its tenant, its simulator).
  explicit RepoApi(FileSystem* fs = nullptr, const std::function<void(mbTenant&)>& edit = nullptr)
      : f(fs, kRepoApiSecret), h(f.svc->handler()) {
    mbPolicy pol = mbDefaultPolicy();
    pol.RestoreEnabled = true;
    // A restore job these requests start must not leave the machine: its sign-in goes to a
    // port where nothing listens, unless the test names its simulator.
    setenv("M365B_ALLOW_SIM", "1", 1);
    // `edit` runs after the defaults are set, so a test can replace the write credentials and the
    // simulator address, or change the policy. The customer has to exist before openRepo below,
    // which looks k1 up.
    f.addCustomer("k1", pol, [&edit](mbTenant& t) {
      t.Write = mbCreds{"schreiben", "g", "", ""};
      t.Sim = "http://127.0.0.1:9/sim";
      if (edit) edit(t);
    });
    repo = f.svc->openRepo(CancelCtx(), *f.svc->tenant("k1"));
  }

  // Signs with the service's clock instead of the machine's, since setNow moves that clock around.
  // A null body is sent as an empty string and not as the JSON text "null".
  RepoAnswer call(const std::string& method, const std::string& target, const Json& body = nullptr,
                  const std::string& view = "") {
    return testing::mbSignedCall(h, kRepoApiSecret, f.svc->clock().sec, method, target,
                                 body.is_null() ? "" : toJson(body), view);
  }
  // `op` may already contain its own query, as the download test does with
  // "download?snapshot=..."; `query` is then left empty so that no second "?" is added.
  RepoAnswer get(const std::string& op, const std::string& query, const std::string& view = "") {
    return call("GET", "/api/tenants/k1/" + op + (query.empty() ? "" : "?" + query), nullptr, view);
  }
  // Builds a signed view for k1 that ends 600 seconds after the service's present time. Level 1
  // opens names and details, while downloads and restores into a foreign target ask for level 2.
  // The "g" value comes back in the audit lines as "Freigabe F-7". `units` lists the units
  // covered, with "*" for all of them.
  std::string view(int64_t level, Json units) {
    const Json v = {{"c", "k1"},
                    {"g", "F-7"},
                    {"l", level},
                    {"u", std::move(units)},
                    {"e", f.svc->clock().sec + 600}};
    return testing::mbSignedView(kRepoApiSecret, v);
  }
  // Size, chunk list and hash are set together so that they describe the same bytes. The chunks
  // are stored at once, but the item itself is only a local value, so call this before snapshot()
  // writes the map.
  void content(mbItem& it, const std::string& data) {
    it.Size = int64_t(data.size());
    it.Chunks = repo->mbPutChunked(CancelCtx(), data);
    it.SHA = sha256Hex(data);
  }
  std::string snapshot(const mbItemMap& m, const std::string& unit, const std::string& type,
                       const std::string& name) {
    // The items are written as one JSON array, stored as the snapshot's tree, and the snapshot
    // then refers to that tree. The tree therefore has to be stored before SaveSnapshot. The ID is
    // not set here and is read only after the save.
    std::string text;
    JsonWriter w(text);
    w.beginArray();
    for (const auto& [id, it] : m) mbWriteItem(w, it);
    w.endArray();
    mbSnapshot s;
    s.Kind = "drive";
    s.Unit = unit;
    s.UnitType = type;
    s.UnitName = name;
    s.At = f.svc->clock();
    s.Tree = repo->PutJSONText(CancelCtx(), text);
    repo->SaveSnapshot(CancelCtx(), s);
    // Snapshots are ordered by their time; the next one comes later.
    f.setNow(f.svc->clock().add(std::chrono::seconds(2)));
    return s.ID;
  }
  // Returns the raw JSON text of the audit log, so special characters appear in their escaped
  // form: a newline in a file name is matched as a backslash followed by "n".
  std::string protocol() { return get("protocol", "").body; }

  testing::ServiceFixture f;
  std::function<void(ResponseWriter&, Request&)> h;
  std::unique_ptr<mbRepo> repo;
};

// Anna's OneDrive: Documents, a private folder three levels deep, files at each level.
mbItemMap repoOneDrive(RepoApi& a) {
  // Folder R sits under Q, Q under P and P under the root, so the path to R has four entries.
  // Files a and b lie in the root, c in R and d in D.
  mbItemMap m;
  for (mbItem it :
       {repoApiItem("root", "", "root", true), repoApiItem("D", "root", "Documents", true),
        repoApiItem("P", "root", "Privat", true), repoApiItem("Q", "P", "Steuer", true),
        repoApiItem("R", "Q", "2025", true), repoApiItem("a", "root", "Report.PDF"),
        repoApiItem("b", "root", "notiz.txt"), repoApiItem("c", "R", "beleg.pdf"),
        repoApiItem("d", "D", "leer.txt")}) {
    m[it.ID] = it;
  }
  m["root"].Root = true;
  // The sizes are 7, 100 and 10 bytes, and the sums expected in the tests derive from them: 107
  // for the two files in the root, 110 for b and c in one ZIP. File d gets no content and stays an
  // empty file.
  a.content(m["a"], "Bericht");
  a.content(m["b"], std::string(100, 'n'));
  a.content(m["c"], "Beleg 2025");
  m["a"].ModBy = "Anna";
  // An item with an error text is listed as pending by browse, although its content is stored.
  m["b"].Err = "abgebrochen";
  return m;
}

TEST(MbRepoApi, SnapshotsBrowseAndSearch) {
  RepoApi a;
  const std::string od = a.snapshot(repoOneDrive(a), "u-anna", "onedrive", "Anna");
  // The library is saved after the OneDrive and so has the later time, which puts it first in the
  // snapshot list. Its 205 matching file names are five more than a search returns.
  mbItemMap lib;
  lib["root"] = repoApiItem("root", "", "root", true);
  lib["root"].Root = true;
  for (int i = 0; i < 205; ++i) {
    const std::string id = "x" + std::to_string(i);
    lib[id] = repoApiItem(id, "root", "Report " + std::to_string(i) + ".docx");
  }
  // A chain of folders 205 deep: a file 150 levels down counts, one 203 levels down not.
  std::string parent = "root";
  // Each folder hangs under the one made before it, starting with c0 in the root. Without moving
  // `parent` along, the folders would all be siblings and the depth limit would not be reached.
  for (int i = 0; i < 205; ++i) {
    const std::string id = "c" + std::to_string(i);
    lib[id] = repoApiItem(id, parent, "Ebene " + std::to_string(i), true);
    parent = id;
  }
  lib["deep"] = repoApiItem("deep", "c150", "tief.bin");
  lib["deep"].Size = 5;
  lib["deeper"] = repoApiItem("deeper", "c203", "tiefer.bin");
  lib["deeper"].Size = 7;
  const std::string sp = a.snapshot(lib, "s-team", "sharepoint", "Team");

  RepoAnswer r = a.get("snapshots", "");
  ASSERT_EQ(r.code, 200) << r.body;
  Json j = r.json();
  ASSERT_EQ(j["snapshots"].size(), 2u);
  EXPECT_EQ(j["snapshots"][0]["id"], sp);  // newest first
  EXPECT_EQ(j["repoId"], a.repo->head.ID);
  EXPECT_FALSE(j["format"].get<std::string>().empty());
  EXPECT_EQ(a.get("snapshots", "unit=u-anna").json()["snapshots"].size(), 1u);
  EXPECT_EQ(a.get("snapshots", "kind=config").json()["snapshots"].size(), 0u);
  // The unit filter compares the whole value: a prefix of an existing unit finds nothing.
  EXPECT_EQ(a.get("snapshots", "unit=u-ann").json()["snapshots"].size(), 0u);

  // Without a view: folders masked but Documents, no files, the root's files counted.
  r = a.get("browse", "snapshot=" + od);
  ASSERT_EQ(r.code, 200) << r.body;
  j = r.json();
  EXPECT_TRUE(j["masked"].get<bool>());
  // The root holds two folders and two files; without a view only the folders become rows.
  ASSERT_EQ(j["items"].size(), 2u);
  EXPECT_EQ(j["items"][0]["name"], "Documents");
  // The expected label is computed from the folder's id, not from its name, so it can be given
  // here without revealing the name.
  EXPECT_EQ(j["items"][1]["name"], mbMaskName("Ordner", "P"));
  EXPECT_EQ(j["items"][1]["size"], 10);  // the file three levels below
  EXPECT_FALSE(j["items"][0].contains("modBy"));
  // The hidden files are a and b: 7 + 100 = 107 bytes. The file in the nested folder is not among
  // them, as it already counts in the size of its top folder.
  EXPECT_EQ(j["hiddenFiles"], 2);
  EXPECT_EQ(j["hiddenBytes"], 107);
  EXPECT_EQ(j["crumbs"], Json::parse(R"([{"id":"root","name":"Anna"}])"));
  EXPECT_THAT(r.body, Not(HasSubstr("Privat")));

  // Crumbs of the folder three levels down carry the masked labels.
  j = a.get("browse", "snapshot=" + od + "&folder=R").json();
  // Root, P, Q and R give four crumbs. The root appears under the unit's name instead of its item
  // name "root", and it stays readable without a view.
  ASSERT_EQ(j["crumbs"].size(), 4u);
  EXPECT_EQ(j["crumbs"][0]["name"], "Anna");
  EXPECT_EQ(j["crumbs"][2]["name"], mbMaskName("Ordner", "Q"));
  EXPECT_EQ(j["hiddenFiles"], 1);
  // An unknown folder: no rows, no crumbs.
  j = a.get("browse", "snapshot=" + od + "&folder=nix").json();
  EXPECT_TRUE(j["items"].empty());
  EXPECT_TRUE(j["crumbs"].empty());

  // A view of the unit lifts the masking; one that excludes it does not.
  const std::string v1 = a.view(1, {"u-anna"});
  j = a.get("browse", "snapshot=" + od, v1).json();
  EXPECT_FALSE(j["masked"].get<bool>());
  // With a view the two folders come first and then the files, sorted without regard to case:
  // "notiz.txt" stands before "Report.PDF", which plain byte order would reverse.
  ASSERT_EQ(j["items"].size(), 4u);
  EXPECT_EQ(j["items"][1]["name"], "Privat");
  EXPECT_EQ(j["items"][2]["name"], "notiz.txt");
  EXPECT_EQ(j["items"][2]["pending"], true);
  EXPECT_EQ(j["items"][3]["modBy"], "Anna");
  EXPECT_FALSE(j.contains("hiddenFiles"));
  // RepoApi::view has no way to express an exclusion, so this one is put together by hand. It
  // covers all units with "*" and takes one out again under "x"; the exclusion has to win, even at
  // level 2.
  const Json except = {
      {"c", "k1"}, {"l", 2}, {"u", {"*"}}, {"x", {"u-anna"}}, {"e", a.f.svc->clock().sec + 600}};
  const std::string p = base64RawUrlEncode(toJson(except));
  // A view is the base64url payload, a dot and the hex HMAC of that encoded payload. The HMAC key
  // is itself derived from the API secret and a label, so a signature made directly with the
  // secret would not fit.
  const std::string vx =
      p + "." + hexEncode(hmacSha256(hmacSha256(kRepoApiSecret, kMbViewLabel), p));
  EXPECT_TRUE(a.get("browse", "snapshot=" + od, vx).json()["masked"].get<bool>());

  // Masked search is exact apart from case and shows the typed name.
  j = a.get("browse", "snapshot=" + od + "&q=%20report.pdf%20").json();
  EXPECT_TRUE(j["exact"].get<bool>());
  ASSERT_EQ(j["items"].size(), 1u);
  // The row has the stored spelling, while the audit line below quotes the typed one. The spaces
  // around the typed text are trimmed in both uses, otherwise the exact comparison would find
  // nothing.
  EXPECT_EQ(j["items"][0]["name"], "Report.PDF");
  EXPECT_EQ(j["items"][0]["path"], "Anna");
  EXPECT_FALSE(j["items"][0].contains("modBy"));
  // "report" is only part of the name. A masked search has to return nothing here, or names could
  // be found out piece by piece.
  EXPECT_TRUE(a.get("browse", "snapshot=" + od + "&q=report").json()["items"].empty());
  EXPECT_THAT(a.protocol(),
              HasSubstr("Anna: exakte Suche „report.pdf“ – 1 Treffer [ohne Einsicht]"));
  // With the view the search accepts a part of the name in either case, and the path of the hit
  // names the folders in clear.
  j = a.get("browse", "snapshot=" + od + "&q=BELEG", v1).json();
  ASSERT_EQ(j["items"].size(), 1u);
  EXPECT_EQ(j["items"][0]["path"], "Anna / Privat / Steuer / 2025");
  EXPECT_THAT(a.protocol(), HasSubstr("Anna: Suche „BELEG“ – 1 Treffer [Freigabe F-7]"));

  // A library is not masked; its search stops at 200 hits; a long text is cut in the detail.
  j = a.get("browse", "snapshot=" + sp + "&q=report").json();
  EXPECT_FALSE(j["masked"].get<bool>());
  // 205 names match "report", and the answer ends at 200.
  EXPECT_EQ(j["items"].size(), 200u);
  j = a.get("browse", "snapshot=" + sp).json();
  ASSERT_EQ(j["items"][0]["id"], "c0");
  // Only the 5 bytes of the file under c150 are counted. If the walk also reached the 7 bytes
  // under c203, the sum would be 12.
  EXPECT_EQ(j["items"][0]["size"], 5);
  // 130 characters are ten more than the audit detail keeps; it shows the first 120 and an
  // ellipsis.
  const std::string longQ(130, 'z');
  a.get("browse", "snapshot=" + sp + "&q=" + longQ);
  EXPECT_THAT(a.protocol(), HasSubstr("Suche „" + std::string(120, 'z') + "…“ – 0 Treffer"));

  // The query wins over the body, even when empty.
  r = a.call("POST", "/api/tenants/k1/browse?q=", Json{{"snapshot", od}, {"q", "report.pdf"}});
  // The empty q in the address replaces the one in the body, so the answer is a plain folder
  // listing and not a search. Neither place names a folder, and the root is used.
  EXPECT_EQ(r.json()["folder"], "root");
  EXPECT_EQ(a.get("browse", "snapshot=nix").error(), "Stand nicht gefunden");
  EXPECT_EQ(a.get("gibtsnicht", "").error(), "unbekannte Funktion");

  // With hideLibraryNames every drive counts as personal.
  ASSERT_TRUE(a.f.svc->updateTenant("k1", [](mbTenant& t) {
    t.Policy.HideLibraryNames = true;
    return true;
  }));
  // The same snapshot was listed unmasked a few steps earlier. Masking is decided from the policy
  // at the time of the request and is not stored with the snapshot.
  EXPECT_TRUE(a.get("browse", "snapshot=" + sp).json()["masked"].get<bool>());
}

TEST(MbRepoApi, ItemHistoryAndSharing) {
  RepoApi a;
  mbItemMap m = repoOneDrive(a);
  mbPermEntry link;
  link.Kind = "link";
  link.LinkScope = "anonymous";
  link.LinkType = "view";
  link.Expires = "2025-03-31T12:00:00Z";
  link.Password = true;
  link.Roles = {"read"};
  mbPermEntry user;
  user.Kind = "user";
  user.Roles = {"read", "write"};
  user.Principals = {"Bert <b@x.de>", "Cora"};
  // A copy of the user entry that differs only in being inherited. The item's permissions show it,
  // which makes three entries, while the sharing list leaves it out and has two lines.
  mbPermEntry inherited = user;
  inherited.Inherited = true;
  std::string perms;
  {
    // The block ends the writer's life before `perms` is stored as a blob.
    JsonWriter w(perms);
    w.beginArray();
    for (const mbPermEntry& p : {link, user, inherited}) mbWritePermEntry(w, p);
    w.endArray();
  }
  // The item holds only a reference to the permission blob. The Shared flag and the link summary
  // are separate fields of the item and are set by hand here.
  m["b"].Perms = a.repo->PutBlobHint(CancelCtx(), perms, false);
  m["b"].Shared = true;
  m["b"].Links = "anonym";
  // "a" changes once and returns to its first content.
  const std::string s1 = a.snapshot(m, "u-anna", "onedrive", "Anna");
  // The five snapshots hold the contents A, A, B, B, A for file a. The saves whose result is
  // dropped are the unchanged repeats.
  a.snapshot(m, "u-anna", "onedrive", "Anna");
  a.content(m["a"], "Bericht, zweite Fassung");
  const std::string s3 = a.snapshot(m, "u-anna", "onedrive", "Anna");
  a.snapshot(m, "u-anna", "onedrive", "Anna");
  a.content(m["a"], "Bericht");
  const std::string s5 = a.snapshot(m, "u-anna", "onedrive", "Anna");

  // An unknown item is reported as missing even without a view; the refusal for lack of a view
  // applies to an item that exists.
  EXPECT_EQ(a.get("item", "snapshot=" + s5 + "&item=nix").error(), "Element nicht im Stand");
  RepoAnswer r = a.get("item", "snapshot=" + s5 + "&item=a");
  EXPECT_EQ(r.code, 403);
  EXPECT_THAT(r.error(), HasSubstr("Einsicht nicht freigegeben – Dateinamen und Details"));

  const std::string v1 = a.view(1, {"u-anna"});
  r = a.get("item", "snapshot=" + s5 + "&item=a", v1);
  ASSERT_EQ(r.code, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["path"], "/Report.PDF");
  EXPECT_EQ(j["item"]["n"], "Report.PDF");
  EXPECT_FALSE(j.contains("permissions"));
  // A version is listed where the content differs from the snapshot before it: A, A, B, B, A gives
  // the first, third and fifth. The return to A counts as a version of its own, so contents are
  // not merged across the whole history.
  ASSERT_EQ(j["versions"].size(), 3u);
  EXPECT_EQ(j["versions"][0]["snapshot"], s1);
  EXPECT_EQ(j["versions"][1]["snapshot"], s3);
  EXPECT_EQ(j["versions"][2]["snapshot"], s5);
  EXPECT_EQ(j["versions"][0]["modBy"], "Anna");
  j = a.get("item", "snapshot=" + s5 + "&item=b", v1).json();
  ASSERT_TRUE(j["permissions"].is_array());
  EXPECT_EQ(j["permissions"].size(), 3u);

  // Sharing: the newest snapshot of the drive, the path masked without a view.
  j = a.get("sharing", "").json();
  // The file is shared in all five snapshots, yet gives one row, because only the drive's newest
  // state is reported.
  ASSERT_EQ(j["rows"].size(), 1u);
  EXPECT_EQ(j["rows"][0]["path"], mbMaskPath("/notiz.txt"));
  EXPECT_EQ(j["rows"][0]["snapshot"], s5);
  EXPECT_EQ(j["rows"][0]["links"], "anonym");
  EXPECT_EQ(j["rows"][0]["detail"],
            Json::parse(R"(["Link anonymous (view) bis 2025-03-31 mit Kennwort [read]",
                            "user: Bert <b@x.de>, Cora [read,write]"])"));
  EXPECT_EQ(a.get("sharing", "", v1).json()["rows"][0]["path"], "/notiz.txt");
}

TEST(MbRepoApi, DownloadsAndRestoreRequests) {
  // Declared before the fixture, which keeps a pointer to it. While `failing` is set, audit
  // entries cannot be written; the test switches it on and off around single requests.
  testing::FileFailFS fs("protokoll.enc");
  RepoApi a(&fs);
  mbItemMap m = repoOneDrive(a);
  // The newline and the control character have to disappear from the header's file name, where a
  // newline would start a new header line. The audit keeps them in escaped form, so the real name
  // stays on record.
  m["a"].Name = "Re\nport\x01.pdf";
  mbItem big = repoApiItem("g", "D", "gross.bin");
  // Two MiB in folder D lie between the limits tried later: maxMB=1 refuses the folder and maxMB=3
  // lets it through.
  a.content(big, std::string(size_t(2) << 20, 'g'));
  m["g"] = big;
  mbItem pending = repoApiItem("p", "root", "offen.txt");
  // The item has a size but no stored chunks, so there is nothing to hand out. The expected answer
  // is 409, in contrast to the empty file d, which downloads as 200 with an empty body.
  pending.Size = 5;
  pending.Pending = true;
  m["p"] = pending;
  const std::string od = a.snapshot(m, "u-anna", "onedrive", "Anna");
  const std::string q = "download?snapshot=" + od + "&items=";

  // Level 1 is enough to see names but not to fetch content. The refusal itself is also written to
  // the audit log.
  RepoAnswer r = a.get(q + "a", "", a.view(1, {"u-anna"}));
  EXPECT_EQ(r.code, 403);
  EXPECT_THAT(r.error(), HasSubstr("Download nur in einer befristeten Einsichtssitzung"));
  EXPECT_THAT(a.protocol(), HasSubstr("download.denied"));

  const std::string v2 = a.view(2, {"u-anna"});
  r = a.get(q + "a", "", v2);
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.body, "Bericht");
  EXPECT_EQ(r.headers.get("X-SHA256"), sha256Hex("Bericht"));
  EXPECT_EQ(r.headers.get("X-Filename"), "Report.pdf");
  EXPECT_THAT(r.headers.get("Content-Disposition"), HasSubstr("attachment; filename="));
  EXPECT_THAT(a.protocol(), HasSubstr("Anna: /Re\\nport\\u0001.pdf [Freigabe F-7]"));
  r = a.get(q + "d", "", v2);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(a.get(q + "p", "", v2).code, 409);

  r = a.get(q + "b,c", "", v2);
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.headers.get("X-Filename"), "Wiederherstellung.zip");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/zip");
  const std::string zip = a.f.dir.file("w.zip");
  // The stream is a temporary, closed at the end of this statement, so the archive is complete on
  // disk before unzip opens it.
  std::ofstream(zip, std::ios::binary) << r.body;
  const testing::ToolResult t = testing::runTool("unzip -t '" + zip + "'");
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_THAT(a.protocol(), HasSubstr("Anna: 2 Dateien als ZIP (110 B) [Freigabe F-7]"));
  r = a.get(q + "D&maxMB=1", "", v2);
  EXPECT_EQ(r.code, 413);
  EXPECT_THAT(r.error(), HasSubstr("zu groß"));
  EXPECT_EQ(a.get(q + "D&maxMB=3", "", v2).code, 200);
  // A list in the body is no parameter: one empty id, an empty ZIP.
  r = a.call("POST", "/api/tenants/k1/download", Json{{"snapshot", od}, {"items", {"a"}}}, v2);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.headers.get("X-Filename"), "Wiederherstellung.zip");
  // The archives sent so far and the one refused for its size leave nothing behind in the
  // temporary directory.
  EXPECT_TRUE(std::filesystem::is_empty(mbTmpDir(a.f.dir.path())));

  // Nothing is handed out that the audit chain does not hold.
  fs.failing = true;
  // The audit entry comes before the content: if it cannot be written, the request ends with 500
  // and no file data. The single file and the ZIP take different ways out, so both are tried.
  r = a.get(q + "a", "", v2);
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.error(), "Protokolleintrag nicht geschrieben – Vorgang abgebrochen");
  EXPECT_EQ(a.get(q + "b,c", "", v2).code, 500);
  fs.failing = false;

  // Restore requests.
  const std::string rest = "/api/tenants/k1/restore";
  // Mode "other" with a foreign user is the case that needs a level 2 view. The later requests
  // reuse this body and change the view or the target.
  const Json other = {{"snapshot", od},      {"items", {"c"}},        {"mode", "other"},
                      {"user", "bert@x.de"}, {"reason", "Ticket 12"}, {"actor", "op"}};
  r = a.call("GET", rest);
  EXPECT_EQ(r.code, 405);
  EXPECT_EQ(r.error(), "POST");
  // A reason made of spaces counts as missing.
  EXPECT_EQ(a.call("POST", rest, Json{{"snapshot", od}, {"reason", "   "}}).error(), "Grund fehlt");
  r = a.call("POST", rest, other, a.view(1, {"u-anna"}));
  EXPECT_EQ(r.code, 403);
  EXPECT_THAT(r.error(), HasSubstr("Rücksicherung in ein anderes Ziel nur"));
  EXPECT_THAT(a.protocol(),
              HasSubstr("Anna: Rücksicherung in fremdes Ziel ohne Einsicht abgelehnt"));
  // The mode stays "other", but the drive named is the snapshot's own unit. That is no foreign
  // target, so the request passes without a view.
  Json own = other;
  own["user"] = "";
  own["driveId"] = "u-anna";
  fs.failing = true;
  EXPECT_EQ(a.call("POST", rest, own).code, 500);
  fs.failing = false;
  r = a.call("POST", rest, own);
  ASSERT_EQ(r.code, 200) << r.body;
  // The accepted request runs as a background job. Waiting here ends it before the next restore is
  // requested. Its outcome is not checked, since its sign-in goes to a port where nothing answers.
  a.f.svc->waitJobs();
  r = a.call("POST", rest, other, v2);
  ASSERT_EQ(r.code, 200) << r.body;
  a.f.svc->waitJobs();
  EXPECT_THAT(a.protocol(),
              HasSubstr("Stand " + od + ", 1 Elemente, Ziel other bert@x.de, Grund: Ticket 12"));

  // The policy stands above the view: with restores switched off, the request that was just
  // accepted at level 2 is refused.
  ASSERT_TRUE(a.f.svc->updateTenant("k1", [](mbTenant& t) {
    t.Policy.RestoreEnabled = false;
    return true;
  }));
  EXPECT_THAT(a.call("POST", rest, other, v2).error(),
              HasSubstr("Rücksicherung in den Mandanten ist für diesen Kunden nicht freigegeben"));
}

// Flips one byte in the stored form of `blob` inside its pack under `store`.
void repoDamageBlob(mbRepo& repo, const std::string& store, const std::string& blob) {
  // Packs lie in a folder named after the first two characters of their own name. The index gives
  // the pack, offset and length of the blob.
  for (const auto& [id, loc] : repo.indexEntries()) {
    if (id != blob) continue;
    const std::string path = store + "/k1/packs/" + loc.Pack.substr(0, 2) + "/" + loc.Pack;
    // The file is made writable for its owner first, as the stream below opens it for reading and
    // writing.
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::fstream pack(path, std::ios::in | std::ios::out | std::ios::binary);
    // Aims at the middle of the stored blob: offset 100 and length 50 give position 125. Flipping
    // the lowest bit changes the byte whatever its value, and the pack keeps its length, so only a
    // check of the content can notice.
    const int64_t at = loc.Off + loc.Len / 2;
    pack.seekg(at);
    char c = 0;
    pack.get(c);
    // Reading moved the position one byte on, so it has to be set back. A file stream also needs a
    // seek between reading and writing.
    pack.seekp(at);
    pack.put(char(c ^ 1));
    return;
  }
  // Reached only when no index entry matched. FAIL returns from the function and therefore needs
  // one that returns void.
  FAIL() << "blob " << blob << " in keinem Pack";
}

// The hand-outs over HTTP as curl and unzip take them, with one damaged pack: a damaged
// small file is refused before its head, a damaged large one breaks off short of its
// declared length (curl: partial file), the ZIP is refused whole; entry names stay inside
// the folder they are unpacked into.
TEST(MbRepoApi, DamagedPackAndEntryNamesThroughCurlAndUnzip) {
  RepoApi a;
  // Two names try to climb out of the target folder, one with slashes and one with backslashes.
  mbItemMap m;
  for (mbItem it :
       {repoApiItem("root", "", "root", true), repoApiItem("s", "root", "klein.txt"),
        repoApiItem("b", "root", "gross.bin"), repoApiItem("e", "root", "../../evil.txt"),
        repoApiItem("w", "root", "..\\..\\win.txt")}) {
    m[it.ID] = it;
  }
  m["root"].Root = true;
  a.content(m["s"], "kleiner Inhalt");
  // The damaged last chunk has to come after at least one whole chunk, so that the download has
  // already begun when the damage is met. The check on the chunk count below secures that.
  std::string big = randomBytes(size_t(20) << 20);  // incompressible, several chunks
  a.content(m["b"], big);
  a.content(m["e"], "böse");
  a.content(m["w"], "auch böse");
  ASSERT_GE(m["b"].Chunks.size(), 2u);
  const std::string snap = a.snapshot(m, "site-1", "sharepoint", "Ablage");

  // Port 0 lets the system pick a free port; the real address is read from the server after the
  // start.
  HttpServerOptions o;
  o.listen = "127.0.0.1:0";
  HttpServer srv(a.h, o);
  srv.start();
  const std::string view = a.view(2, {"site-1"});
  const std::string dir = a.f.dir.path();
  // curl's exit code, the status it got and the bytes it wrote to `out`.
  auto curl = [&](const std::string& items, const std::string& out) {
    const std::string target = "/api/tenants/k1/download?snapshot=" + snap + "&items=" + items;
    // The signature covers time, nonce, method, the target with its query and the hash of the
    // empty body, joined by newlines. The nonce is new for each call, and the target signed has to
    // be exactly the one requested.
    const std::string ts = std::to_string(a.f.svc->clock().sec), nonce = randHexN(16);
    const std::string sig = hexEncode(
        hmacSha256(kRepoApiSecret, ts + "\n" + nonce + "\nGET\n" + target + "\n" + sha256Hex("")));
    // The result is the HTTP status, a space and curl's exit code, such as "200 0". Without an
    // option to fail on HTTP errors, curl also ends with 0 for a 500, so the two numbers are
    // checked separately.
    const testing::ToolResult r = testing::runTool(
        "curl -sS -o '" + dir + "/" + out + "' -w '%{http_code}' -H 'X-TOLVI-TS: " + ts +
        "' -H 'X-TOLVI-Nonce: " + nonce + "' -H 'X-TOLVI-Sig: " + sig +
        "' -H 'X-TOLVI-View: " + view + "' 'http://" + srv.address() + target + "'; echo \" $?\"");
    return r.out;
  };
  auto body = [&](const std::string& out) { return readFile(dir + "/" + out); };

  // Whole before the damage, names cleaned.
  EXPECT_EQ(curl("b", "gross.bin"), "200 0\n");
  EXPECT_EQ(sha256Hex(body("gross.bin")), sha256Hex(big));
  ASSERT_EQ(curl("e,w,s", "namen.zip"), "200 0\n");
  testing::ToolResult t = testing::runTool("unzip -Z1 '" + dir + "/namen.zip'");
  // The entries keep the order of the requested ids, and each name is reduced to its last part,
  // with the backslash treated as a separator too.
  EXPECT_EQ(t.out, "evil.txt\nwin.txt\nklein.txt\n");
  std::filesystem::create_directories(dir + "/auspacken");
  // Unpacked one folder below the archive, so a name that still climbed upwards would not land
  // where the next check reads it.
  EXPECT_EQ(testing::runTool("cd '" + dir + "/auspacken' && unzip -q ../namen.zip").status, 0);
  EXPECT_EQ(readFile(dir + "/auspacken/evil.txt"), "böse");

  // The small file is hit in its first chunk and the large one in its last, which separates a
  // failure before the response head from one in the middle of the body.
  repoDamageBlob(*a.repo, a.f.dir.file("speicher"), m["s"].Chunks[0]);
  repoDamageBlob(*a.repo, a.f.dir.file("speicher"), m["b"].Chunks.back());
  EXPECT_EQ(curl("s", "klein.txt"), "500 0\n");
  EXPECT_EQ(parseJson(body("klein.txt")), Json({{"error", "Datei beschädigt – Sicherung prüfen"}}));
  // 18: "transfer closed with outstanding read data remaining".
  EXPECT_EQ(curl("b", "gross.bin"), "200 18\n");
  // The status 200 had already gone out when the damaged chunk was reached. The short body is the
  // only sign left to the client, and curl turns it into exit code 18.
  EXPECT_LT(body("gross.bin").size(), big.size());
  // One damaged member refuses the whole archive, although the other file in it is intact.
  EXPECT_EQ(curl("s,e", "kaputt.zip"), "500 0\n");
  EXPECT_EQ(parseJson(body("kaputt.zip")),
            Json({{"error", "Datei beschädigt – Sicherung prüfen"}}));
  EXPECT_NE(testing::runTool("unzip -t '" + dir + "/kaputt.zip'").status, 0);
  // An archive that contains neither damaged file is still delivered, so the damage stays limited
  // to the files it touches.
  EXPECT_EQ(curl("e,w", "heil.zip"), "200 0\n");
  EXPECT_EQ(testing::runTool("unzip -tq '" + dir + "/heil.zip'").status, 0);
  srv.shutdown(std::chrono::seconds(5));
}

// A configuration snapshot of the areas given as key -> objects (an area named with a
// leading "!" failed to read).
std::string repoConfigSnapshot(RepoApi& a, const std::map<std::string, std::vector<Json>>& areas) {
  Json tree = Json::array();
  for (const auto& [name, objs] : areas) {
    // The mark is only for the test: it is cut from the key, and the area gets an error text while
    // keeping its objects.
    const bool failed = name.starts_with('!');
    const std::string key = failed ? name.substr(1) : name;
    Json list = Json::array();
    for (const Json& o : objs) {
      // Hash and blob are taken from the same text, so the entry in the tree matches the stored
      // object. Missing ids and names become empty strings.
      const std::string text = toJson(o);
      list.push_back({{"id", o.value("id", "")},
                      {"name", o.value("displayName", "")},
                      {"hash", sha256Hex(text)},
                      {"blob", a.repo->PutBlobHint(CancelCtx(), text, false)}});
    }
    Json area = {{"key", key}, {"group", "Entra"}, {"title", "Titel " + key}, {"objects", list}};
    if (failed) area["error"] = "Microsoft 403";
    // The tree stores a permission text for each area; the listing test checks that this stored
    // value is not what the API returns.
    area["perm"] = "Gespeichert.Read";
    tree.push_back(std::move(area));
  }
  mbSnapshot s;
  s.Kind = "config";
  s.Unit = "config";
  s.At = a.f.svc->clock();
  s.Stats = {{"objects", 1}};
  s.Tree = a.repo->PutJSON(CancelCtx(), tree);
  a.repo->SaveSnapshot(CancelCtx(), s);
  a.f.setNow(a.f.svc->clock().add(std::chrono::seconds(2)));
  return s.ID;
}

TEST(MbRepoApi, FlattenAndRestorePayloads) {
  std::map<std::string, std::string> flat;
  // Strings keep their JSON quotes, so "1" the text and 1 the number stay distinct. Empty objects
  // and lists and null get entries of their own, otherwise they would vanish from a comparison.
  mbFlatten("", Json::parse(R"({"a":{"b":[1,{"c":"x"}],"e":{},"l":[]},"n":null})"), flat);
  EXPECT_EQ(
      flat,
      (std::map<std::string, std::string>{
          {"a.b[0]", "1"}, {"a.b[1].c", "\"x\""}, {"a.e", "{}"}, {"a.l", "[]"}, {"n", "null"}}));

  const Time now = testing::localAt(2026, 3, 7, 9, 15);
  // The id, the creation time, the key with a leading underscore and the OData annotation must not
  // reach the payload. "enabled" becomes report-only, so a restored copy does not take effect by
  // itself.
  const Json ca = {{"id", "ca-1"},           {"displayName", "MFA"}, {"state", "enabled"},
                   {"createdDateTime", "x"}, {"_fehler", "y"},       {"x@odata.context", "z"}};
  mbRestorePayloadResult p = mbRestorePayload("entra.conditionalAccess", ca, "copy", now);
  EXPECT_EQ(p.line, "POST v1.0/identity/conditionalAccess/policies");
  EXPECT_EQ(p.payload, (Json{{"displayName", "MFA (wiederhergestellt 07.03.2026)"},
                             {"state", "enabledForReportingButNotEnforced"}}));
  // When overwriting, the id moves from the body into the address. Its slash is escaped as %2F so
  // that it does not split the path, the assignments are left out and the name gets no suffix.
  p = mbRestorePayload("intune.deviceConfigurations",
                       Json{{"id", "d/1"}, {"name", "W"}, {"assignments", Json::array()}},
                       "overwrite", now);
  EXPECT_EQ(p.line, "PATCH beta/deviceManagement/deviceConfigurations/d%2F1");
  EXPECT_EQ(p.payload, Json::parse(R"({"name":"W"})"));
  // Ids are also removed from the entries inside the settings list, not only from the top level.
  p = mbRestorePayload("intune.settingsCatalog",
                       Json{{"name", "S"}, {"settings", {{{"id", "0"}, {"v", 1}}}}}, "copy", now);
  EXPECT_EQ(p.payload["settings"], Json::parse(R"([{"v":1}])"));

  // The first three rows are limits of the area and the last one is an unknown mode. An
  // overwrite-only area reports the unknown mode as such and not as a refused copy.
  struct Refusal {
    const char* area;
    const char* mode;
    const char* text;
  } refusals[] = {
      {"intune.settingsCatalog", "overwrite", "dieser Bereich kann nur als Kopie angelegt werden"},
      {"entra.groups", "copy",
       "dieser Bereich kann nur überschrieben werden (keine Kopie möglich)"},
      {"exchange.transportRules", "copy",
       "für diesen Bereich ist keine gezielte Wiederherstellung vorgesehen (nur "
       "Vergleich/Nachweis)"},
      {"entra.groups", "x", "unbekannter Modus \"x\" (copy oder overwrite)"},
  };
  for (const Refusal& r : refusals) {
    try {
      mbRestorePayload(r.area, ca, r.mode, now);
      // Getting past the call means nothing was thrown, which has to fail the test as well.
      ADD_FAILURE() << r.area << " " << r.mode;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), r.text);
    }
  }
}

TEST(MbRepoApi, ConfigSnapshotsAndComparison) {
  RepoApi a;
  // The two versions of this object differ in all 75 numbered fields. Numbering from 100 gives
  // keys of equal length, so text order and number order agree and f100 comes first.
  Json big = {{"id", "p2"}, {"displayName", "Groß"}};
  Json big2 = big;
  for (int i = 0; i < 75; ++i) {
    big["f" + std::to_string(100 + i)] = i;
    big2["f" + std::to_string(100 + i)] = i + 1;
  }
  big2["f100"] = std::string(400, 'l');
  const Json p1 = {
      {"id", "p1"}, {"displayName", "MFA"}, {"conditions", {{"users", {{"includeUsers", {"a"}}}}}}};
  Json p1b = p1;
  p1b["conditions"]["users"]["includeUsers"].push_back("b");
  // Each area covers one case: changed objects, an area that failed to read here, one that is
  // absent from the second snapshot and one that stays equal.
  const std::string s1 =
      repoConfigSnapshot(a, {{"entra.conditionalAccess", {p1, big, {{"id", "gone"}}}},
                             {"!intune.scripts", {{{"id", "s"}}}},
                             {"exchange.x", {{{"id", "e"}}}},
                             {"entra.groups", {{{"id", "g"}}}}});
  const std::string s2 = repoConfigSnapshot(
      a, {{"entra.conditionalAccess", {p1b, big2, {{"id", "neu"}, {"displayName", "Neu"}}}},
          {"intune.scripts", {{{"id", "s2"}}}},
          {"entra.groups", {{{"id", "g"}}}}});

  RepoAnswer r = a.get("config", "snapshot=" + s1);
  ASSERT_EQ(r.code, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["snapshot"]["id"], s1);
  EXPECT_EQ(j["snapshot"]["stats"]["objects"], 1);
  for (const Json& area : j["areas"]) {
    // The answer replaces the stored permission text with "restorable", or with an empty value for
    // an area that has no targeted restore.
    EXPECT_EQ(area.value("perm", ""), area["key"] == "exchange.x" ? "" : "restorable")
        << area["key"];
  }

  j = a.get("config/diff", "from=" + s1 + "&to=" + s1).json();
  EXPECT_TRUE(j["areas"].empty());
  // Comparing a snapshot with itself gives an empty object of counts and not zeros.
  EXPECT_EQ(j["counts"], Json::object());

  // Newer first is swapped; the failed area is left out.
  j = a.get("config/diff", "from=" + s2 + "&to=" + s1).json();
  EXPECT_EQ(j["from"]["id"], s1);
  // Besides the failed area, exchange.x is left out because only one snapshot has it, and the
  // groups because they are equal.
  ASSERT_EQ(j["areas"].size(), 1u);
  const Json& d = j["areas"][0];
  EXPECT_EQ(d["key"], "entra.conditionalAccess");
  EXPECT_EQ(j["counts"], Json::parse(R"({"added":1,"removed":1,"changed":2})"));
  EXPECT_EQ(d["added"][0]["name"], "Neu");
  EXPECT_EQ(d["removed"][0]["id"], "gone");
  ASSERT_EQ(d["changed"].size(), 2u);
  const Json& f1 = d["changed"][0]["fields"];
  ASSERT_EQ(f1.size(), 1u);
  // Lists are compared by position. The added second entry has no earlier value, so "old" is
  // empty, while "new" is JSON text with its quotes.
  EXPECT_EQ(f1[0],
            Json::parse(R"({"path":"conditions.users.includeUsers[1]","old":"","new":"\"b\""})"));
  const Json& f2 = d["changed"][1]["fields"];
  // Sixty fields are listed and one closing row counts the rest: 75 - 60 = 15.
  ASSERT_EQ(f2.size(), 61u);
  EXPECT_EQ(f2[60]["path"], "… 15 weitere Felder");
  // The value is cut at 300 characters of its JSON text: the opening quote and 299 letters,
  // followed by the ellipsis. The closing quote is lost in the cut.
  EXPECT_EQ(f2[0]["new"], "\"" + std::string(299, 'l') + "…");

  r = a.get("config/object", "snapshot=" + s1 + "&area=entra.conditionalAccess&id=p1");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.json()["object"], p1);
  EXPECT_TRUE(r.json()["restorable"].get<bool>());
  EXPECT_EQ(
      a.get("config/object", "snapshot=" + s1 + "&area=entra.conditionalAccess&id=nix").error(),
      "Objekt nicht im Stand");

  // Preview by GET and by dryRun; the real restore's refusals.
  const std::string q = "snapshot=" + s1 + "&area=entra.conditionalAccess&id=p1";
  // A GET stays a preview even when it carries a reason.
  r = a.get("config/restore", q + "&reason=x");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.json()["target"], "POST v1.0/identity/conditionalAccess/policies");
  EXPECT_EQ(r.json()["perm"], "Policy.ReadWrite.ConditionalAccess");
  EXPECT_TRUE(r.json()["restoreEnabled"].get<bool>());
  r = a.call("POST", "/api/tenants/k1/config/restore?" + q, Json{{"dryRun", true}});
  EXPECT_TRUE(r.json().contains("preview"));
  r = a.call("POST", "/api/tenants/k1/config/restore?" + q, Json{{"dryRun", "true"}});
  // Only the boolean true asks for a dry run. The text "true" is treated as a real restore and
  // then stops at the missing reason.
  EXPECT_EQ(r.error(), "Grund fehlt");
  EXPECT_EQ(a.get("config/restore", q + "&mode=x").code, 400);
  // No mode is given, and the refusal shows that copy is the default.
  EXPECT_EQ(a.get("config/restore", "snapshot=" + s1 + "&area=entra.groups&id=g").error(),
            "dieser Bereich kann nur überschrieben werden (keine Kopie möglich)");
  // The previews and refused requests so far leave no restore entry in the audit log.
  EXPECT_THAT(a.protocol(), Not(HasSubstr("config.restore")));
  ASSERT_TRUE(a.f.svc->updateTenant("k1", [](mbTenant& t) {
    t.Policy.RestoreEnabled = false;
    return true;
  }));
  // The preview still works with restores switched off and reports that state; only the real
  // request is refused.
  EXPECT_FALSE(a.get("config/restore", q).json()["restoreEnabled"].get<bool>());
  EXPECT_EQ(a.call("POST", "/api/tenants/k1/config/restore?" + q + "&reason=x").code, 403);
}

// A "config" and a "files" run of the simulated bakery, then what the outside system does
// with them: a policy changed in the tenant and compared, written back as a copy, a OneDrive
// restored into another user's, and the test restore, also after a pack was damaged.
TEST(MbRepoApi, AgainstTheSimulator) {
  const std::string tenant = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10";
  // Declared before the service fixture, because the customer's record needs its address, and so
  // it also outlives the fixture.
  testing::MbSimPeer sim;
  RepoApi a(nullptr, [&](mbTenant& t) {
    t.TenantID = tenant;
    t.Read = mbCreds{"lesen", "geheim", "", ""};
    t.Write = mbCreds{"schreiben", "geheim2", "", ""};
    t.Sim = "http://" + sim.address() + "/sim";
    t.Policy.Teams = false;
  });
  // The clock is fixed, since the suffix of restored copies and the folder name of the test
  // restore are derived from it.
  a.f.setNow(testing::localAt(2026, 3, 7, 9, 15));
  // Starts a run through the API, waits for its job and returns the job's final record. The record
  // is read with a view of all units.
  auto run = [&](const std::string& kind) {
    const RepoAnswer r = a.call("POST", "/api/tenants/k1/run", Json{{"kind", kind}});
    EXPECT_EQ(r.code, 200) << r.body;
    a.f.svc->waitJobs();
    return a.get("job", "id=" + r.json().value("job", ""), a.view(1, {"*"})).json();
  };
  // Talks to the simulator directly, past the service, as a change made in the tenant itself
  // would.
  auto graph = [&](const std::string& method, const std::string& path, const std::string& body) {
    return testing::httpRequest(
        sim.address(), method, "/sim/graph.microsoft.com/v1.0" + path,
        {{"Authorization", "Bearer sim." + tenant + ".x"}, {"Content-Type", "application/json"}},
        body);
  };

  Json job = run("config");
  ASSERT_TRUE(job["status"] == "ok" || job["status"] == "warning") << job.dump();
  job = run("files");
  ASSERT_TRUE(job["status"] == "ok" || job["status"] == "warning") << job.dump();

  // A conditional-access policy changed in the tenant shows up field by field.
  const Json policies = parseJson(graph("GET", "/identity/conditionalAccess/policies", "").body);
  ASSERT_FALSE(policies["value"].empty());
  const std::string caID = policies["value"][0]["id"];
  ASSERT_EQ(graph("PATCH", "/identity/conditionalAccess/policies/" + caID,
                  R"({"displayName":"Geändert im Mandanten"})")
                .status,
            204);
  // The later time orders the two configuration snapshots: the list is newest first, so configs[0]
  // holds the change and configs[1] the state before it.
  a.f.setNow(testing::localAt(2026, 3, 7, 9, 20));
  job = run("config");
  const Json configs = a.get("snapshots", "kind=config").json()["snapshots"];
  ASSERT_EQ(configs.size(), 2u);
  Json j = a.get("config/diff", "from=" + configs[1]["id"].get<std::string>() +
                                    "&to=" + configs[0]["id"].get<std::string>())
               .json();
  // The simulator dates some records relative to its own clock; only the policy is ours.
  Json ca;
  for (const Json& area : j["areas"]) {
    if (area["key"] == "entra.conditionalAccess") ca = area;
  }
  ASSERT_TRUE(ca.is_object()) << j.dump();
  // Reading a missing key here yields null, so the check covers an absent list as well as a null
  // one.
  EXPECT_TRUE(ca["added"].is_null());
  ASSERT_EQ(ca["changed"].size(), 1u);
  EXPECT_EQ(ca["changed"][0]["id"], caID);
  EXPECT_EQ(ca["changed"][0]["fields"], (Json{{{"path", "displayName"},
                                               {"old", toJson(policies["value"][0]["displayName"])},
                                               {"new", "\"Geändert im Mandanten\""}}}));

  // Written back as a report-only copy.
  const std::string q = "snapshot=" + configs[1]["id"].get<std::string>() +
                        "&area=entra.conditionalAccess&id=" + caID;
  RepoAnswer r = a.get("config/restore", q);
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_FALSE(r.json()["preview"].contains("id"));
  r = a.call("POST", "/api/tenants/k1/config/restore?" + q,
             Json{{"reason", "Vergleich 12"}, {"actor", "op"}});
  ASSERT_EQ(r.code, 200) << r.body;
  const std::string newID = r.json()["result"]["id"];
  // The copy has an id of its own and is looked up by it. Without this flag the test would pass
  // even if the loop met no matching policy.
  bool found = false;
  const Json after = parseJson(graph("GET", "/identity/conditionalAccess/policies", "").body);
  for (const Json& p : after["value"]) {
    if (p.value("id", "") != newID) continue;
    found = true;
    EXPECT_THAT(p.value("displayName", ""), HasSubstr("(wiederhergestellt 07.03.2026)"));
    EXPECT_EQ(p.value("state", ""), "enabledForReportingButNotEnforced");
  }
  EXPECT_TRUE(found);
  EXPECT_THAT(a.protocol(), HasSubstr("config.restore"));

  // A OneDrive into another user's, with a view of its content.
  std::vector<Json> onedrives, libraries;
  const Json drives = a.get("snapshots", "kind=drive").json();
  for (const Json& s : drives["snapshots"]) {
    (s["unitType"] == "onedrive" ? onedrives : libraries).push_back(s);
  }
  ASSERT_GE(onedrives.size(), 2u);
  ASSERT_FALSE(libraries.empty());
  const Json& from = onedrives[0];
  // The drive's root id is part of the browse answer even without a view. Restoring that one item
  // takes the whole drive.
  const std::string root =
      a.get("browse", "snapshot=" + from["id"].get<std::string>()).json()["snapshot"]["root"];
  const Json req = {{"snapshot", from["id"]},
                    {"items", {root}},
                    {"mode", "other"},
                    {"user", onedrives[1]["owner"]},
                    {"reason", "Ticket 7"}};
  EXPECT_EQ(a.call("POST", "/api/tenants/k1/restore", req).code, 403);
  // The view has to cover the drive the data comes from, not the one it goes to.
  r = a.call("POST", "/api/tenants/k1/restore", req, a.view(2, {from["unit"]}));
  ASSERT_EQ(r.code, 200) << r.body;
  a.f.svc->waitJobs();
  j = a.get("job", "id=" + r.json()["job"].get<std::string>(), a.view(1, {"*"})).json();
  EXPECT_EQ(j["status"], "ok") << j.dump();
  EXPECT_EQ(j["result"]["restored"], j["result"]["files"]);
  // Without this check, zero restored out of zero files would count as success.
  EXPECT_GT(j["result"]["files"].get<int64_t>(), 0);

  // The test restore reads everything back; only library files go into the target.
  ASSERT_TRUE(a.f.svc->updateTenant("k1", [&](mbTenant& t) {
    t.Policy.TestRestoreTarget = onedrives[1]["owner"];
    return true;
  }));
  auto testRestore = [&](const std::string& customer) {
    std::shared_ptr<mbJob> tj =
        a.f.svc->startJob(customer, "testrestore", Json::object(),
                          [](mbJob& jb, const CancelCtx& ctx) { runTestRestore(jb, ctx, 42); });
    a.f.svc->waitJobs();
    // The job's error and result are read under its own lock and copied out, so the caller keeps
    // nothing that the lock protects.
    std::lock_guard lock(tj->mu);
    return std::make_pair(tj->Error, tj->Result);
  };
  auto [err, res] = testRestore("k1");
  EXPECT_EQ(err, "");
  EXPECT_GT(res["filesTotal"].get<int64_t>(), 0);
  EXPECT_EQ(res["filesOK"], res["filesTotal"]);
  EXPECT_EQ(res["configOK"], res["configTotal"]);
  EXPECT_GT(res["configTotal"].get<int64_t>(), 0);
  // At most 20 configuration objects are tried, and further down at most five files are uploaded.
  // These are upper bounds; the exact numbers depend on what the simulator holds.
  EXPECT_LE(res["configTotal"].get<int64_t>(), 20);
  EXPECT_EQ(res["tenantTarget"], "Pelkar-Wiederherstellungstest/2026-03-07 0920");
  int uploaded = 0;
  for (const Json& f : res["files"]) {
    // Only a file that was also uploaded has the "tenant" field; the others were read back from
    // the repository alone.
    if (!f.contains("tenant")) continue;
    ++uploaded;
    EXPECT_NE(f.value("unitType", ""), "onedrive") << f.dump();
    EXPECT_EQ(f["tenant"], "zurückgesichert, Prüfsumme gleich") << f.dump();
  }
  EXPECT_GT(uploaded, 0);
  EXPECT_LE(uploaded, 5);

  // One flipped byte in the stored content of a file the test read fails it; an empty
  // repository has nothing to test.
  const Json first = res["files"][0];
  // A new handle, opened after the jobs have written their snapshots.
  std::unique_ptr<mbRepo> repo = a.f.svc->openRepo(CancelCtx(), *a.f.svc->tenant("k1"));
  std::string chunk, damagedSnap, damagedItem;
  for (const mbSnapshot& sn : repo->Snapshots(CancelCtx()).snapshots) {
    if (sn.Kind != "drive" || sn.UnitName != first["unit"]) continue;
    const mbItemMap items = DriveItems(*repo, CancelCtx(), sn);
    for (const auto& [id, it] : items) {
      // Finds the stored item behind the reported unit and path. Empty files have no chunk that
      // could be damaged. If several snapshots match, the last one found is kept, and its snapshot
      // and item ids are used for the restore below.
      if (!it.Chunks.empty() && mbItemPath(items, id) == first["path"]) {
        chunk = it.Chunks[0];
        damagedSnap = sn.ID;
        damagedItem = id;
      }
    }
  }
  ASSERT_FALSE(chunk.empty()) << first.dump();
  bool flipped = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(a.f.dir.file("speicher"))) {
    if (!e.is_regular_file() || e.path().string().find("/packs/") == std::string::npos) continue;
    const std::string obj = readFile(e.path().string());
    const size_t n = obj.size();
    // A pack ends with the length of its table of contents in four bytes, highest byte first, and
    // the sealed table stands directly before them. The bytes 0, 0, 1, 44 mean 256 + 44 = 300, so
    // the table is the 300 bytes ahead of the last four.
    const size_t tocLen = (size_t(uint8_t(obj[n - 4])) << 24) |
                          (size_t(uint8_t(obj[n - 3])) << 16) | (size_t(uint8_t(obj[n - 2])) << 8) |
                          size_t(uint8_t(obj[n - 1]));
    const Json toc =
        parseJson(mbOpen(repo->encKey, obj.substr(n - 4 - tocLen, tocLen), "pack-toc"));
    for (const Json& ent : toc) {
      if (ent["id"] != chunk) continue;
      // Opening for both reading and writing keeps the existing content; writing alone would
      // truncate the pack.
      std::fstream pack(e.path(), std::ios::in | std::ios::out | std::ios::binary);
      // Offset and length count from the start of the pack, so the middle of the chunk is changed
      // and the table stays readable.
      const int64_t at = ent["o"].get<int64_t>() + ent["l"].get<int64_t>() / 2;
      pack.seekp(at);
      pack.put(char(obj[size_t(at)] ^ 1));
      flipped = true;
    }
  }
  ASSERT_TRUE(flipped);
  std::tie(err, res) = testRestore("k1");
  EXPECT_THAT(
      err,
      ::testing::MatchesRegex(
          "[0-9]+ von [0-9]+ Dateien und [0-9]+ von [0-9]+ Konfigurationsobjekten fehlerhaft"));
  // The restore of that file into its own drive uploads nothing in its place.
  r = a.call("POST", "/api/tenants/k1/restore",
             Json{{"snapshot", damagedSnap},
                  {"items", {damagedItem}},
                  {"mode", "original"},
                  {"reason", "Ticket 8"}});
  // The request is accepted although the content is damaged; the failure shows only in the job's
  // record, once the file has been read.
  ASSERT_EQ(r.code, 200) << r.body;
  a.f.svc->waitJobs();
  j = a.get("job", "id=" + r.json()["job"].get<std::string>(), a.view(1, {"*"})).json();
  EXPECT_EQ(j["status"], "failed") << j.dump();
  EXPECT_EQ(j["error"], "1 von 1 Dateien nicht zurückgesichert") << j.dump();
  EXPECT_EQ(j["result"]["restored"], 0);
  // A new customer without a run has no snapshots, so the test restore ends with an error and zero
  // candidates instead of reporting success over nothing.
  a.f.addCustomer("k2");
  std::tie(err, res) = testRestore("k2");
  EXPECT_EQ(err, "keine gesicherten Daten für eine Prüf-Rücksicherung vorhanden");
  EXPECT_EQ(res["candidates"], 0);
}

}  // namespace
}  // namespace pelkar
