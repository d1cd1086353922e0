// The backup surface through the front door: generated drives with their hashes, uploads
// and folders, backup mailboxes with their delta, MIME form and import, archive export and
// the pre-authenticated import URL.

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/mail/mime.h"
#include "base/mail/summary.h"
#include "base/msgraph.h"
#include "base/quickxor.h"
#include "m365sim/backup/backup.h"
#include "m365sim/sim_support.h"

namespace pelkar {
namespace {

using testing::kBakeryId;
using testing::kProviderId;
using testing::SimAnswer;

// Holds one HTTP reply twice over: raw is the exact text and body its parsed form. body stays null
// unless the reply was declared as JSON, so downloads and MIME text must be read from raw.
// message() looks inside an "error" object and is meant for refused calls that carry one.
struct BackupReply {
  int code = 0;
  std::string raw;
  std::string type;
  Json body;
  std::string message() const { return body["error"].value("message", ""); }
};

// Each test gets a fresh fixture and so its own simulator: uploads, deletions and clock changes in
// one test can't reach another. The helpers stack up: graph() adds the Graph prefix and a JSON
// body and hands on to call(), which passes the request straight to ServeHTTP with a recorder,
// without a socket.
class Backup : public ::testing::Test {
 protected:
  Time clock = *parseRFC3339("2026-03-10T14:30:15Z");
  // The lambda reads the member clock at every call instead of copying it, so a test that assigns
  // to clock moves the simulator's time as well. clock is declared first and is therefore set
  // before the simulator is built.
  std::unique_ptr<msSim> sim = testing::quickSim([this] { return clock; });
  simTenant& bakery() { return sim->tenants.at(kBakeryId); }
  // The first generated user of the bakery tenant. Drive and mailbox ids in these tests are built
  // from this id, for example "od-" or "mbx-" in front of it.
  std::string user() { return js(bakery().Users.front(), "id"); }

  // Sends one request. The tenant travels inside the bearer text, and the Host value must agree
  // with kBase, because the tests compare absolute links in replies against it. An empty
  // contentType sends no such header at all.
  BackupReply call(const std::string& method, const std::string& target, std::string body = {},
                   const std::string& contentType = {}, const std::string& tenant = kBakeryId) {
    Headers h;
    h.add("Authorization", "Bearer sim." + tenant + ".x");
    h.add("Host", "sim.local:8080");
    if (!contentType.empty()) h.add("Content-Type", contentType);
    Request r(method, target, std::move(h), std::move(body));
    ResponseRecorder w;
    sim->ServeHTTP(w, r);
    BackupReply out{w.code(), w.body(), w.headers().get("Content-Type"), Json()};
    // Testing only the start of the type lets a suffix such as a charset through. Text that claims
    // to be JSON but isn't makes parse throw, which fails the test.
    if (out.type.starts_with("application/json")) out.body = Json::parse(out.raw);
    return out;
  }
  // A null body becomes an empty request, while Json::object() is sent as "{}". Pass the latter
  // where a route should receive an empty object.
  BackupReply graph(const std::string& method, const std::string& path, const Json& body = nullptr,
                    const std::string& tenant = kBakeryId) {
    return call(method, "/sim/graph.microsoft.com/v1.0" + path, body.is_null() ? "" : body.dump(),
                "application/json", tenant);
  }
  // Cuts a known prefix off an absolute link so that the rest can be fed back into graph() or
  // call(). It uses EXPECT because the ASSERT macros return without a value and can't stand in a
  // function that returns a string.
  static std::string after(const std::string& link, const std::string& prefix) {
    EXPECT_TRUE(link.starts_with(prefix)) << link;
    return link.substr(prefix.size());
  }
  // Host and path here repeat what call() and graph() send; change them together or the link
  // comparisons fail.
  static constexpr char kBase[] = "http://sim.local:8080/sim/graph.microsoft.com/v1.0";
};

TEST_F(Backup, OneDriveItemsHashesAndContent) {
  const BackupReply d = graph("GET", "/users/" + user() + "/drive");
  ASSERT_EQ(d.code, 200) << d.raw;
  const std::string drive = "od-" + user();
  EXPECT_EQ(d.body["id"], drive);
  EXPECT_EQ(graph("GET", "/users/nobody/drive").message(), "Benutzer nicht gefunden");

  const BackupReply delta = graph("GET", "/drives/" + drive + "/root/delta");
  const Json& items = delta.body["value"];
  // The root comes first, then a folder and three files. The checks below address the entries by
  // position, so the generated order matters here.
  ASSERT_EQ(items.size(), 5u);
  const std::string link = delta.body["@odata.deltaLink"];
  // The token is the current value of the backup state's seq counter, which ties a delta link to
  // the moment it was issued.
  EXPECT_EQ(link,
            kBase + ("/drives/" + drive + "/root/delta?token=" + std::to_string(bakery().bk->seq)));
  EXPECT_EQ(items[0]["root"], Json::object());
  EXPECT_EQ(items[0]["parentReference"]["id"], "");
  EXPECT_EQ(items[0]["lastModifiedDateTime"], "");
  EXPECT_FALSE(items[0].contains("size"));
  EXPECT_EQ(items[1]["lastModifiedDateTime"], "2026-03-07T14:30:15Z");
  // Sizes are kept as text because they serve twice: compared with the downloaded length and as
  // the last part of the cTag.
  const std::pair<size_t, const char*> files[] = {{2, "18000"}, {3, "900"}, {4, "24000"}};
  for (const auto& [i, size] : files) {
    const Json& f = items[i];
    const BackupReply content =
        graph("GET", "/drives/" + drive + "/items/" + f["id"].get<std::string>() + "/content");
    EXPECT_EQ(content.type, "application/octet-stream");
    EXPECT_EQ(std::to_string(content.raw.size()), size);
    EXPECT_EQ(f["size"], content.raw.size());
    // The hash is computed afresh from the downloaded bytes, so the listed metadata and the
    // content route must describe the same file.
    mbQuickXor h;
    h.Write(content.raw);
    EXPECT_EQ(f["file"]["hashes"]["quickXorHash"], h.Sum());
    EXPECT_EQ(f["cTag"], "c-" + f["id"].get<std::string>() + "-" + size);
  }
  EXPECT_EQ(items[4]["parentReference"]["id"], "root-" + drive);
  EXPECT_TRUE(graph("GET", "/drives/" + drive + "/items/" + drive + "-f2/content")
                  .raw.starts_with("TOLVI Simulator – Inhalt von Notizen (" + drive + ")\n"));
  // The "-doc" item is a folder. It exists, yet asking for its content gives the file-not-found
  // message.
  EXPECT_EQ(graph("GET", "/drives/" + drive + "/items/" + drive + "-doc/content").message(),
            "Datei nicht gefunden");

  // Following the link with nothing changed returns no items and the very same link, since the
  // counter hasn't moved.
  const BackupReply done = graph("GET", after(link, kBase));
  EXPECT_EQ(done.body["value"].size(), 0u);
  EXPECT_EQ(done.body["@odata.deltaLink"], link);
}

// What a delta link reports after it was issued: new, changed and deleted items, each once.
TEST_F(Backup, DeltaReportsWhatChangedSinceItsToken) {
  const std::string drive = "od-" + user(), items = "/drives/" + drive + "/items/";
  const Json listed = graph("GET", "/drives/" + drive + "/root/delta").body;
  const std::string first = listed["@odata.deltaLink"];
  // A reference into listed, which therefore has to outlive the cTag comparison below.
  const Json& old = listed["value"][3];
  ASSERT_EQ(old["id"], drive + "-f2");

  // The replacement has the same 900 bytes as the generated file, so a cTag made of id and size
  // alone would not change. Writing to an existing item id answers 200, whereas the new file
  // further down answers 201.
  const BackupReply put =
      call("PUT", "/sim/graph.microsoft.com/v1.0" + items + drive + "-f2/content",
           std::string(900, 'n'));
  ASSERT_EQ(put.code, 200) << put.raw;
  EXPECT_EQ(put.body["id"], drive + "-f2");
  EXPECT_NE(put.body["cTag"], old["cTag"]) << "same size, new content";
  EXPECT_EQ(graph("GET", items + drive + "-f2/content").raw, std::string(900, 'n'));
  EXPECT_EQ(graph("DELETE", items + drive + "-doc").code, 204);  // with its two files
  EXPECT_EQ(graph("DELETE", items + drive + "-doc").code, 404);
  // The root refuses deletion with 400 rather than 404: it exists but can't be removed.
  EXPECT_EQ(graph("DELETE", items + "root-" + drive).code, 400);
  EXPECT_EQ(graph("GET", items + drive + "-f1/content").code, 404);
  const BackupReply up = call(
      "PUT", "/sim/graph.microsoft.com/v1.0/drives/" + drive + "/root:/Neu.txt:/content", "neu");
  ASSERT_EQ(up.code, 201) << up.raw;

  // Uses the link taken before the changes, so the replacement, the deletions and the upload must
  // all be covered by this one answer.
  const Json step = graph("GET", after(first, kBase)).body;
  std::vector<std::string> seen;
  for (const Json& it : step["value"]) {
    seen.push_back(it["id"].get<std::string>() + (it.contains("deleted") ? " weg" : ""));
  }
  // The upload was the last change but is listed first, and the deleted items follow. The "-f2"
  // file was first rewritten and then deleted with its folder; it shows up once, as deleted, not
  // once per change.
  EXPECT_EQ(seen, (std::vector<std::string>{up.body["id"], drive + "-doc weg", drive + "-f1 weg",
                                            drive + "-f2 weg"}));
  const Json again = graph("GET", after(step["@odata.deltaLink"], kBase)).body;
  EXPECT_EQ(again["value"].size(), 0u);

  // Three kinds of unusable token: not a number, negative, and far beyond the counter. They get
  // 410 with resyncRequired, which tells a client to start over with a full listing.
  for (const char* token : {"fertig", "-1", "99999999"}) {
    const BackupReply stale = graph("GET", "/drives/" + drive + "/root/delta?token=" + token);
    EXPECT_EQ(stale.code, 410) << token;
    EXPECT_EQ(stale.body["error"]["code"], "resyncRequired") << token;
  }
}

// Items addressed by a path below the root or below a folder, several levels deep.
TEST_F(Backup, PathsBelowTheRootAndThroughFolders) {
  const std::string drive = "od-" + user();
  const std::string graphBase = "/sim/graph.microsoft.com/v1.0/drives/" + drive;
  // Neither folder of this path exists yet. The upload creates both, and the checks below walk the
  // parent ids from the file through "2026" and "Projekte" up to the root.
  const BackupReply up = call("PUT", graphBase + "/root:/Projekte/2026/Plan%20A.txt:/content", "A");
  ASSERT_EQ(up.code, 201) << up.raw;
  const BackupReply year = graph("GET", "/drives/" + drive + "/root:/Projekte/2026");
  ASSERT_EQ(year.code, 200) << year.raw;
  EXPECT_TRUE(year.body.contains("folder"));
  EXPECT_EQ(up.body["parentReference"]["id"], year.body["id"]);
  const BackupReply projects = graph("GET", "/drives/" + drive + "/root:/Projekte");
  EXPECT_EQ(year.body["parentReference"]["id"], projects.body["id"]);
  EXPECT_EQ(projects.body["parentReference"]["id"], "root-" + drive);
  EXPECT_EQ(call("GET", graphBase + "/root:/Projekte/2026/Plan%20A.txt:/content").raw, "A");
  // The third way to the same file: a path relative to a folder's id instead of the root. It must
  // end at the id the upload returned.
  EXPECT_EQ(graph("GET", "/drives/" + drive + "/items/" + year.body["id"].get<std::string>() +
                             ":/Plan%20A.txt")
                .body["id"],
            up.body["id"]);
  // A second upload of the same path makes no second folder.
  const BackupReply again =
      call("PUT", graphBase + "/root:/Projekte/2026/Plan%20A.txt:/content", "B");
  // Existing folders are reused, but the file is not overwritten: an upload by path to a taken
  // name gets a new name, unlike a PUT to the item's own content route.
  EXPECT_EQ(again.body["parentReference"]["id"], year.body["id"]);
  EXPECT_EQ(again.body["name"], "Plan A 2.txt");
  EXPECT_EQ(graph("GET", "/drives/" + drive + "/root:/Projekte/fehlt/x").code, 404);
  EXPECT_EQ(call("PUT", graphBase + "/items/gibtsnicht:/x.txt:/content", "x").code, 404);
  // An upload session can be opened for a file that doesn't exist yet. Just the presence of the
  // upload URL is checked; nothing is sent to it.
  const BackupReply session =
      graph("POST", "/drives/" + drive + "/root:/gross.bin:/createUploadSession");
  EXPECT_EQ(session.code, 200) << session.raw;
  EXPECT_TRUE(session.body.contains("uploadUrl")) << session.raw;
  // Deleting the upper folder takes the nested one with it, so the path below it stops resolving.
  EXPECT_EQ(graph("DELETE", "/drives/" + drive + "/root:/Projekte").code, 204);
  EXPECT_EQ(graph("GET", "/drives/" + drive + "/root:/Projekte/2026").code, 404);
}

// The root answers to its path form, to "items/root" and to its own id alike.
TEST_F(Backup, TheRootUnderEachOfItsNames) {
  const std::string drive = "od-" + user();
  const std::string graphBase = "/sim/graph.microsoft.com/v1.0/drives/" + drive;
  for (const std::string& root :
       std::vector<std::string>{"/root", "/items/root", "/items/root-" + drive}) {
    SCOPED_TRACE(root);
    const BackupReply up = call("PUT", graphBase + root + ":/Bericht.docx:/content", "Bericht");
    ASSERT_EQ(up.code, 201) << up.raw;
    EXPECT_EQ(up.body["parentReference"]["id"], "root-" + drive);
    const std::string id = up.body["id"];
    EXPECT_EQ(call("GET", graphBase + "/items/" + id + "/content").raw, "Bericht");
    // Removing the file frees its name, so the next spelling of the root starts from the same
    // state.
    EXPECT_EQ(graph("DELETE", "/drives/" + drive + "/items/" + id).code, 204);
  }
  const BackupReply dir =
      graph("POST", "/drives/" + drive + "/items/root/children", {{"name", "Neu"}});
  ASSERT_EQ(dir.code, 201) << dir.raw;
  EXPECT_EQ(dir.body["parentReference"]["id"], "root-" + drive);
  // Looks the folder up by path to show that "items/root" as parent and the path form meet in one
  // tree.
  EXPECT_EQ(graph("GET", "/drives/" + drive + "/root:/Neu").body["id"], dir.body["id"]);
  EXPECT_EQ(graph("DELETE", "/drives/" + drive + "/items/root").code, 400);
}

TEST_F(Backup, SiteDriveInPreOrderAndUnknownDrive) {
  const Json* site = nullptr;
  for (const Json& s : bakery().Sites) {
    // Matches on either name field. There is no break, so with several matches the last one would
    // be used.
    if (js(s, "displayName") == "Dokumente" || js(s, "name") == "Dokumente") site = &s;
  }
  ASSERT_TRUE(site);
  const BackupReply drives = graph("GET", "/sites/" + js(*site, "id") + "/drives");
  ASSERT_EQ(drives.code, 200) << drives.raw;
  const std::string drive = drives.body["value"][0]["id"];
  const Json items = graph("GET", "/drives/" + drive + "/root/delta").body["value"];
  size_t folders = 0, fileCount = 0;
  std::map<std::string, size_t> seen;
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& it = items[i];
    // Records the ids met so far. A child listed ahead of its parent would find no entry for the
    // parent id and stop the test.
    seen[it["id"]] = i;
    // The root is recorded as a possible parent but neither counted nor checked, as it has no
    // parent of its own in the listing.
    if (i == 0) continue;
    (it.contains("folder") ? folders : fileCount)++;
    const auto parent = seen.find(it["parentReference"]["id"]);
    ASSERT_NE(parent, seen.end()) << "pre-order: parent before child";
  }
  EXPECT_EQ(folders, 7u);
  EXPECT_EQ(fileCount, 64u);

  // An unknown drive id is answered with a single item instead of an error. Asking twice shows
  // that the first request leaves nothing behind that would lengthen the second answer.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(graph("GET", "/drives/b!unbekannt/root/delta").body["value"].size(), 1u);
  }
  EXPECT_NE(graph("GET", "/sites/nope/drives").code, 200) << "declined to the core routes";
}

TEST_F(Backup, UploadsRenameFoldersConflict) {
  const std::string drive = "od-" + user();
  const std::string parent = "/drives/" + drive + "/items/" + drive + "-doc";
  std::vector<std::string> names;
  // The names come in repeated groups because the number depends on what is already stored. It
  // goes before the extension ("Bericht 2.docx"), at the end if there is none ("README 2"), and a
  // leading dot doesn't count as the start of an extension (".profil 2").
  for (const char* name :
       {"Bericht.docx", "Bericht.docx", "Bericht.docx", "README", "README", ".profil", ".profil"}) {
    const BackupReply up =
        call("PUT", "/sim/graph.microsoft.com/v1.0" + parent + ":/" + name + ":/content", "Inhalt",
             "application/octet-stream");
    ASSERT_EQ(up.code, 201) << up.raw;
    names.push_back(up.body["name"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Bericht.docx", "Bericht 2.docx", "Bericht 3.docx",
                                             "README", "README 2", ".profil", ".profil 2"}));
  // "%25" stands for a percent sign, so the name must be decoded exactly once: "100%25%20neu.txt"
  // becomes "100% neu.txt", and a second pass would meet a stray percent sign.
  const BackupReply spaced =
      call("PUT", "/sim/graph.microsoft.com/v1.0" + parent + ":/100%25%20neu.txt:/content", "x");
  EXPECT_EQ(spaced.body["name"], "100% neu.txt");

  const BackupReply f1 = graph("POST", parent + "/children", Json{{"name", "README"}});
  EXPECT_EQ(f1.code, 201) << "a file of that name does not conflict";
  // A second folder of the same name is refused with 409, whereas files in the same position are
  // renamed.
  const BackupReply f2 = graph("POST", parent + "/children", Json{{"name", "README"}});
  EXPECT_EQ(f2.code, 409);
  EXPECT_EQ(f2.body["error"]["code"], "nameAlreadyExists");
  const BackupReply found =
      graph("GET", "/drives/" + drive + "/items/" + drive + "-doc:/Bericht%202.docx");
  EXPECT_EQ(found.body["name"], "Bericht 2.docx");
  EXPECT_EQ(graph("GET", parent + ":/fehlt.txt").message(), "Element nicht gefunden");
  // Patching an unknown item is not an error here; the answer is an empty object.
  EXPECT_EQ(graph("PATCH", "/drives/" + drive + "/items/gibtsnicht", Json::object()).body,
            Json::object());

  // 9 MiB, or 9437184 bytes, is over the accepted upload size. The item count taken next proves
  // that the refused upload leaves no half-made entry in the drive.
  const std::string big(9u << 20, 'x');
  const size_t before = bakery().bk->drives.at(drive).size();
  const BackupReply tooBig =
      call("PUT", "/sim/graph.microsoft.com/v1.0" + parent + ":/gross.bin:/content", big);
  EXPECT_EQ(tooBig.code, 413);
  EXPECT_EQ(bakery().bk->drives.at(drive).size(), before);
}

TEST_F(Backup, MailboxFoldersDeltaAndMime) {
  const std::string u = "/users/" + user();
  const Json ids = graph("GET", u + "/settings/exchange").body;
  EXPECT_EQ(ids["primaryMailboxId"], "mbx-" + user());
  EXPECT_EQ(ids["archiveMailboxId"], "arc-" + user());

  EXPECT_EQ(graph("GET", u + "/mailFolders").body["value"].size(), 7u);
  // The hidden folder doesn't add to the list even with the flag set, so the count stays at 7; it
  // can still be fetched by its well-known name.
  EXPECT_EQ(graph("GET", u + "/mailFolders?includeHiddenFolders=true").body["value"].size(), 7u);
  EXPECT_EQ(graph("GET", u + "/mailFolders/RecoverableItemsDeletions").body["isHidden"], true);
  const Json kids = graph("GET", u + "/mailFolders/Inbox/childFolders").body["value"];
  ASSERT_EQ(kids.size(), 2u);
  const Json privat =
      graph("GET", u + "/mailFolders/inbox/childFolders?$filter=displayName%20eq%20'Privat'")
          .body["value"];
  ASSERT_EQ(privat.size(), 1u);
  EXPECT_EQ(privat[0]["displayName"], "Privat");
  // Folder names are compared without regard to case, here and for "KUNDEN" below.
  EXPECT_EQ(graph("POST", u + "/mailFolders", Json{{"displayName", "ARCHIV"}}).code, 409);
  EXPECT_EQ(graph("GET", u + "/mailFolders/nope/childFolders").message(), "Ordner nicht gefunden");
  const BackupReply child =
      graph("POST", u + "/mailFolders/inbox/childFolders", Json{{"displayName", "Kunden"}});
  ASSERT_EQ(child.code, 201) << child.raw;
  EXPECT_TRUE(
      child.body["id"].get<std::string>().starts_with("fld-" + user().substr(0, 8) + "-neu"));
  // The request used the name "inbox", but the stored parent must be the folder's real id, the
  // same one its generated children carry.
  EXPECT_EQ(child.body["parentFolderId"], kids[0]["parentFolderId"]);
  EXPECT_EQ(
      graph("POST", u + "/mailFolders/inbox/childFolders", Json{{"displayName", "KUNDEN"}}).code,
      409);
  // Two generated children plus "Kunden"; the refused "KUNDEN" must not count.
  EXPECT_EQ(graph("GET", u + "/mailFolders/inbox").body["childFolderCount"], 3);

  const std::string prefix = std::string(kBase) + u + "/mailFolders/inbox/messages/delta?";
  const BackupReply first = graph("GET", u + "/mailFolders/inbox/messages/delta");
  ASSERT_EQ(first.body["value"].size(), 7u);
  // The ten messages come as a page of 7 and a page of 3. The first link carries the starting
  // token d0 and how many to skip; the last page gives a delta link instead.
  EXPECT_EQ(after(first.body["@odata.nextLink"], prefix), "deltatoken=d0&skiptoken=7");
  const BackupReply second =
      graph("GET", u + "/mailFolders/inbox/messages/delta?deltatoken=d0&skiptoken=7");
  ASSERT_EQ(second.body["value"].size(), 3u);
  EXPECT_EQ(after(second.body["@odata.deltaLink"], prefix), "deltatoken=d21");
  EXPECT_EQ(
      graph("GET", u + "/mailFolders/inbox/messages/delta?deltatoken=d21").body["value"].size(),
      0u);

  const Json& m0 = first.body["value"][0];
  EXPECT_EQ(m0.size(), 14u);
  // The message is dated 09:30:15 and the clock stands at 14:30:15, so it is recent enough to be
  // unread.
  EXPECT_EQ(m0["isRead"], false) << "5 hours old";
  const BackupReply mime = graph("GET", u + "/messages/" + m0["id"].get<std::string>() + "/$value");
  EXPECT_EQ(mime.type, "message/rfc822");
  const std::string b = "=_sim_" + m0["id"].get<std::string>();
  EXPECT_NE(mime.raw.find("Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n"),
            std::string::npos);
  EXPECT_NE(mime.raw.find("Subject: =?utf-8?q?"), std::string::npos) << "the en dash is encoded";
  // The sender's name has a non-ASCII letter, so it appears as an encoded word: "ß" as its UTF-8
  // bytes =C3=9F and spaces as underscores. The address itself stays plain.
  EXPECT_NE(mime.raw.find("\r\nFrom: =?utf-8?q?Berger_Gro=C3=9Fhandel_GmbH?= "
                          "<einkauf@lieferant-berger.example>\r\n"),
            std::string::npos);
  EXPECT_NE(mime.raw.find("Date: Tue, 10 Mar 2026 09:30:15 +0000\r\n"), std::string::npos)
      << mime.raw.substr(0, 300);
  EXPECT_NE(mime.raw.find("filename=\"Rechnung-2026-100.pdf\""), std::string::npos);
  // Parsing the generated text again checks that the encoded headers can be read back, not merely
  // that they look right.
  const mbParsed p = mbParseMail(mime.raw);
  EXPECT_EQ(p.Subject, "Anfrage 1 – Lieferung KW 30");
  EXPECT_EQ(p.Date, *parseRFC3339("2026-03-10T09:30:15Z"));

  const std::string msg =
      "From: A <a@x.example>\r\nTo: b@y.example\r\nSubject: Test\r\n\r\nHallo\r\n";
  const BackupReply imported =
      call("POST", "/sim/graph.microsoft.com/v1.0" + u + "/mailFolders/inbox/messages",
           base64Encode(msg), "text/plain");
  ASSERT_EQ(imported.code, 201) << imported.raw;
  EXPECT_EQ(imported.body["isDraft"], true);
  // The imported message comes back byte for byte; it is not rebuilt from its parsed fields.
  EXPECT_EQ(graph("GET", u + "/messages/" + imported.body["id"].get<std::string>() + "/$value").raw,
            msg);
  // The older token d21 is used again after the import. It reported nothing before and now reports
  // just the new message.
  const Json later =
      graph("GET", u + "/mailFolders/inbox/messages/delta?deltatoken=d21").body["value"];
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]["id"], imported.body["id"]);
  EXPECT_EQ(call("POST", "/sim/graph.microsoft.com/v1.0" + u + "/mailFolders/inbox/messages", "%%%",
                 "text/plain")
                .message(),
            "MIME-Inhalt ist kein gültiges Base64.");

  EXPECT_EQ(graph("GET", u + "/contacts").body["value"].size(), 2u);
  EXPECT_EQ(graph("POST", u + "/calendars/x/events", Json{{"subject", "s"}}).code, 201);
}

// Mailboxes of the provider tenant must not be taken over by the backup routes. The folder count
// tells the two apart: 7 for a bakery mailbox, 0 here.
TEST_F(Backup, ProviderMailboxesStaySimulatedExchange) {
  const BackupReply folders =
      graph("GET", "/users/support@tolvi.example/mailFolders", nullptr, kProviderId);
  EXPECT_EQ(folders.code, 200);
  EXPECT_EQ(folders.body["value"].size(), 0u)
      << "the Exchange mailbox's answer, not the backup one";
  const BackupReply ids =
      graph("GET", "/users/alex@tolvi.example/settings/exchange", nullptr, kProviderId);
  EXPECT_TRUE(ids.body.value("primaryMailboxId", "").starts_with("mbx-"));
}

TEST_F(Backup, ArchiveExportAndImportSession) {
  const std::string a = "/admin/exchange/mailboxes/arc-" + user();
  const Json folders = graph("GET", a + "/folders").body["value"];
  ASSERT_EQ(folders.size(), 2u);
  const Json items =
      graph("GET", a + "/folders/" + folders[1]["id"].get<std::string>() + "/items/delta").body;
  ASSERT_EQ(items["value"].size(), 3u);
  EXPECT_EQ(items["value"][0]["createdDateTime"], "2024-03-10T09:00:00Z");

  // Exactly 20 ids pass; adding one more makes 21 and the whole call is refused.
  Json ids = Json::array();
  for (int i = 0; i < 20; ++i) ids.push_back(i);
  EXPECT_EQ(graph("POST", a + "/exportItems", Json{{"itemIds", ids}}).body["value"].size(), 20u);
  ids.push_back("x");
  const BackupReply tooMany = graph("POST", a + "/exportItems", Json{{"itemIds", ids}});
  EXPECT_EQ(tooMany.code, 400);
  EXPECT_EQ(tooMany.message(), "Höchstens 20 Elemente je Aufruf.");

  const BackupReply session = graph("POST", a + "/createImportSession", Json::object());
  const std::string url = session.body["importUrl"];
  // One hour after the fixture's clock, which is what the two-hour jump at the end relies on.
  EXPECT_EQ(session.body["expirationDateTime"], "2026-03-10T15:30:15Z");
  const std::string path = after(url, "http://sim.local:8080");
  const BackupReply first = call("POST", path, "FTS-daten");
  ASSERT_EQ(first.code, 200) << first.raw;
  EXPECT_EQ(first.body["itemId"], "imp-1");
  // Swaps the last character for one that surely differs: "A" becomes "B", and anything else
  // becomes "A". The address keeps its length and shape but no longer names a session.
  const std::string changed = path.substr(0, path.size() - 1) + (path.back() == 'A' ? "B" : "A");
  // The right address with the wrong method and the altered address with the right method get the
  // same answer, so neither reveals that a session exists.
  for (const auto& [method, target] : {std::pair{std::string("GET"), path}, {"POST", changed}}) {
    const BackupReply r = call(method, target, "x");
    EXPECT_EQ(r.code, 404) << method << " " << target;
    EXPECT_EQ(r.message(), "Import-Sitzung unbekannt");
  }
  // Has to stay last: past this point the session has expired and its address no longer works.
  clock = clock.add(std::chrono::hours(2));
  EXPECT_EQ(call("POST", path, "x").code, 404) << "after the expiry";
}

TEST(BackupForms, Base64LinesAndHeaderWords) {
  // 57 bytes encode to 76 characters, one full line. Hence the pairs sit on both sides of a line's
  // end: 57 gives one line, 58 two, 114 (twice 57) still two, and 115 three.
  const std::pair<size_t, size_t> lines[] = {{0, 0}, {1, 1}, {57, 1}, {58, 2}, {114, 2}, {115, 3}};
  for (const auto& [bytes, want] : lines) {
    const std::string out = simB64Lines(std::string(bytes, 'a'));
    // Lines are counted as line breaks plus one, except that empty output has no line at all.
    size_t n = out.empty() ? 0 : 1;
    for (size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at + 2)) ++n;
    EXPECT_EQ(n, want) << bytes;
    EXPECT_FALSE(out.ends_with("\r\n"));
    std::string joined = out;
    // With the breaks taken out, the rest must decode to the input, so wrapping may not drop or
    // add a character.
    std::erase(joined, '\r');
    std::erase(joined, '\n');
    EXPECT_EQ(*base64Decode(joined), std::string(bytes, 'a'));
  }

  simBkMsg m;
  // The mixed case is deliberate test data: the Message-ID header shows the id in lower case,
  // while the boundaries at the end keep it as given.
  m.ID = "AAMkBKabc0001";
  m.Subject = "Fußballtraining am Samstag";
  m.From = "trainer@verein.example";
  m.FromName = "Sportverein";
  m.To = "a@x.example";
  m.Body = "Hallo";
  m.Date = *parseRFC3339("2026-03-10T14:30:15Z");
  const std::string mime = simBkMIME(m);
  EXPECT_TRUE(
      mime.starts_with("Message-ID: <aamkbkabc0001@sim.outlook.invalid>\r\n"
                       "Date: Tue, 10 Mar 2026 14:30:15 +0000\r\n"
                       "From: Sportverein <trainer@verein.example>\r\n"
                       "To: a@x.example\r\n"
                       "Subject: =?utf-8?q?Fu=C3=9Fballtraining_am_Samstag?=\r\n"))
      << mime;
  EXPECT_EQ(mime.find("pixel.gif"), std::string::npos);
  EXPECT_EQ(mime.find("application/pdf"), std::string::npos);
  // The inner alternative part must be closed before the outer mixed one, and the text ends with a
  // line break.
  EXPECT_TRUE(mime.ends_with("--=_sim_AAMkBKabc0001-alt--\r\n--=_sim_AAMkBKabc0001--\r\n"));
  // A message with Raw set is returned as it is, and the other fields, still filled in, are
  // ignored.
  m.Raw = "roh";
  EXPECT_EQ(simBkMIME(m), "roh");
}

}  // namespace
}  // namespace pelkar
