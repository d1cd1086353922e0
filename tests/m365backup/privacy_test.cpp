/*
 * Checks two halves of the privacy layer: masking names in labels, paths and run records, and
 * reading signed tokens that lift that masking for a limited time. Masking tests compare against
 * fixed four-digit tags or call the smaller mask functions to build the expected value, so they
 * pin both the tags and the key each part is derived from. Token tests build a JSON payload,
 * encode and sign it with the helpers below, and pass it to mbViewOf with a fixed clock. The
 * resulting mbView is then asked what it permits per unit, level and archive.
 */
#include "m365backup/service/privacy.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "m365backup/service/registry.h"

namespace pelkar {
namespace {

const std::string kViewSecret(40, 'g');
const Time kViewNow = Time::fromUnix(1'780'000'000);

// A token as the outside system makes one: payload text, ".", hex HMAC under the view key.
std::string rawViewToken(const std::string& payload, const std::string& secret = kViewSecret) {
  return payload + "." + hexEncode(hmacSha256(hmacSha256(secret, kMbViewLabel), payload));
}
std::string signedView(const Json& view) {
  return rawViewToken(base64RawUrlEncode(toJson(view)));
}
// Starts from a payload that is valid for customer 4711, level 1 and all units. Entries in extra
// replace keys of the same name, such as "u", and add the others.
Json viewJson(int64_t exp, Json extra = Json::object()) {
  Json v = {{"c", "4711"}, {"l", 1}, {"u", {"*"}}, {"e", exp}};
  for (auto& [k, val] : extra.items()) v[k] = val;
  return v;
}

TEST(MbMask, NamesFilesAndPaths) {
  EXPECT_EQ(mbMaskName("Datei", "abc"), "Datei BA78");
  struct FileCase {
    const char* name;
    const char* bracket;  // "" for none
  } files[] = {
      {"archive.tar.gz", " (.gz)"},
      {"x.PDF", " (.pdf)"},
      {"README", ""},
      {"Bericht.final version", ""},  // a blank after the dot
      {"a.abcdefgh", ""},             // 9 bytes with the dot
      {"a.abcdefg", " (.abcdefg)"},
      {"Ende.", " (.)"},
      {"ordner.x/datei", ""},  // the dot belongs to a folder
  };
  // The tag F645 is the same for every name because it comes from the second argument, not from
  // the name. Only the extension is taken from the name, lower-cased.
  for (const FileCase& c : files) {
    EXPECT_EQ(mbMaskFile(c.name, "p1"), "Datei F645" + std::string(c.bracket)) << c.name;
  }
  EXPECT_EQ(mbMaskPath("/Projekte/2024/Plan.docx"), "/Ordner DF87/Ordner 621E/Datei 926A (.docx)");
  // Both path forms give the same folder tags, so a missing leading slash does not matter there.
  // The file tag is keyed by the whole path as passed, trailing slash included.
  EXPECT_EQ(mbMaskPath("Projekte/2024/Plan.docx/"),
            "/Ordner DF87/Ordner 621E/" + mbMaskFile("Plan.docx", "Projekte/2024/Plan.docx/"));
  EXPECT_EQ(mbMaskPath("/Documents/Plan.docx"), "/Documents/Datei 2EFD (.docx)");
  EXPECT_EQ(mbMaskPath(""), "/");
  // The empty segment between the two slashes is kept and gets no tag.
  EXPECT_EQ(mbMaskPath("/a//b"), "/" + mbMaskName("Ordner", "a") + "//" + mbMaskFile("b", "/a//b"));
  // A folder at the end is still masked as a file.
  EXPECT_EQ(mbMaskPath("/Documents"), "/" + mbMaskFile("Documents", "/Documents"));

  // Standard folder names match despite outer blanks or different case, and the label comes back
  // exactly as given. Any other name is replaced by a tag keyed by the id.
  EXPECT_EQ(mbFolderLabel(" documents ", "id1"), " documents ");
  EXPECT_EQ(mbFolderLabel("NOTIZBÜCHER", "id1"), "NOTIZBÜCHER");
  EXPECT_EQ(mbFolderLabel("Projekte", "id1"), mbMaskName("Ordner", "id1"));
  EXPECT_EQ(mbStdFolders().size(), 31u);
}

TEST(MbMask, RunRecordsOfRestoringKindsOnly) {
  mbRegistry reg;
  // The registrations fill maskedKinds, so the test follows the real set of kinds rather than a
  // copy of it.
  for (mbRegistration add : mbDefaultRegistrations()) add(reg);
  const std::set<std::string>& masked = reg.maskedKinds;
  const Json files = {{"kind", "files"}, {"warnings", {"a", "b"}}};
  EXPECT_EQ(mbMaskJob(files, masked), files);

  const Json restore = {
      {"kind", "restore"},
      {"warnings", {"Plan.docx fehlt", "b", "c"}},
      {"result",
       {{"log", {{{"path", "/Projekte/Plan.docx"}, {"name", "Plan.docx"}}, "kein Objekt"}},
        {"files", {{{"subject", "Gehalt"}}}},
        {"count", 2}}}};
  const Json before = restore;
  const Json m = mbMaskJob(restore, masked);
  EXPECT_EQ(restore, before) << "the record passed in stays as it is";
  EXPECT_EQ(m["warnings"], Json::array({"Hinweise mit Datei-/Nachrichtennamen verborgen (3) – "
                                        "Einsicht nur mit Freigabe"}));
  // The log entry that is a plain string is dropped, since it has no fields that could be masked
  // one by one.
  EXPECT_EQ(m["result"]["log"],
            Json::array({{{"path", mbMaskPath("/Projekte/Plan.docx")}, {"name", "(verborgen)"}}}));
  EXPECT_EQ(m["result"]["files"], Json::array({{{"subject", "(verborgen)"}}}));
  EXPECT_EQ(m["result"]["count"], 2);

  const Json test = {{"kind", "testrestore"},
                     {"warnings", Json::array()},
                     {"result",
                      {{"log",
                        {{{"path", "/Bibliothek/a.txt"}, {"unitType", "sharepoint"}, {"name", "a"}},
                         {{"path", "/x/a.txt"}, {"unitType", "onedrive"}},
                         {{"path", "/y/a.txt"}}}}}}};
  const Json t = mbMaskJob(test, masked);
  // An empty warnings list stays empty; the notice with a count appears only when there was
  // something to hide.
  EXPECT_EQ(t["warnings"], Json::array());
  // A sharepoint path stays readable while the name beside it is still hidden. An entry without a
  // unitType, like the third, has its path masked.
  EXPECT_EQ(t["result"]["log"][0]["path"], "/Bibliothek/a.txt");
  EXPECT_EQ(t["result"]["log"][0]["name"], "(verborgen)");
  EXPECT_EQ(t["result"]["log"][1]["path"], mbMaskPath("/x/a.txt"));
  EXPECT_EQ(t["result"]["log"][2]["path"], mbMaskPath("/y/a.txt"));
}

TEST(MbView, TokenChecks) {
  const int64_t now = kViewNow.sec;
  struct Case {
    const char* name;
    std::string header;
    bool want;
  } cases[] = {
      {"expiry now", signedView(viewJson(now)), true},
      {"expiry in one hour", signedView(viewJson(now + 3600)), true},
      {"expiry beyond an hour", signedView(viewJson(now + 3601)), false},
      {"expired", signedView(viewJson(now - 1)), false},
      {"surrounding blanks", "  " + signedView(viewJson(now)) + "\t", true},
      {"upper-case signature",
       [&] {
         std::string t = signedView(viewJson(now));
         // Base64url text contains no dot, so the first one separates payload from signature. Only
         // the signature may be upper-cased, because base64 is case-sensitive.
         const size_t dot = t.find('.');
         return t.substr(0, dot + 1) + toUpper(t.substr(dot + 1));
       }(),
       true},
      {"odd hex", signedView(viewJson(now)) + "0", false},
      {"other secret",
       rawViewToken(base64RawUrlEncode(toJson(viewJson(now))), std::string(40, 'h')), false},
      {"signed over the JSON",
       base64RawUrlEncode(toJson(viewJson(now))) + "." +
           hexEncode(hmacSha256(hmacSha256(kViewSecret, kMbViewLabel), toJson(viewJson(now)))),
       false},
      {"padding", rawViewToken(base64UrlEncode(toJson(viewJson(now, {{"g", "ab"}})))), false},
      {"second dot", signedView(viewJson(now)) + ".00", false},
      {"customer in other case", signedView(viewJson(now, {{"c", "a4711"}})), false},
      {"keys in other case", signedView({{"C", "4711"}, {"L", 1}, {"E", now}}), true},
      {"level of wrong type", signedView(viewJson(now, {{"l", "1"}})), false},
      {"no JSON object", rawViewToken(base64RawUrlEncode("[1]")), false},
      {"no dot", "abc", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // This case needs a customer id that differs from the token's "a4711" in letter case alone.
    // The lookup goes by the case's name: after a rename the id would be 4711 and the token would
    // be refused merely for a different customer.
    const std::string cid = std::string(c.name) == "customer in other case" ? "A4711" : "4711";
    EXPECT_EQ(mbViewOf(kViewSecret, c.header, cid, kViewNow).present, c.want) << c.name;
  }
  // The padding case must be refused for the padding, not for a bad payload.
  ASSERT_NE(base64UrlEncode(toJson(viewJson(now, {{"g", "ab"}}))).back(), 'x');

  // 16,384 bytes after trimming pass, one more does not: an unknown key fills the payload.
  const auto sized = [&](size_t total) {
    std::string fill(total * 3 / 4 - 200, 'x');
    for (;;) {
      std::string t = signedView(viewJson(now, {{"pad", fill}}));
      if (t.size() >= total) return t.size() == total ? t : std::string();
      fill.push_back('x');
    }
  };
  const std::string exact = sized(16384);
  // Guards against an empty result from sized, which matters most for the oversized token: an
  // empty one would be refused too and prove nothing about the limit.
  ASSERT_EQ(exact.size(), 16384u);
  EXPECT_TRUE(mbViewOf(kViewSecret, exact, "4711", kViewNow).present);
  const std::string over = sized(16385);
  ASSERT_EQ(over.size(), 16385u);
  EXPECT_FALSE(mbViewOf(kViewSecret, over, "4711", kViewNow).present);
}

TEST(MbView, UnitsExceptionsArchiveAndRef) {
  // A default view grants nothing, not even at level 0.
  const mbView none;
  EXPECT_FALSE(none.unit("A", 0));
  EXPECT_FALSE(none.all(0));
  EXPECT_FALSE(none.archive({}, 0));
  EXPECT_EQ(none.ref(), " [ohne Einsicht]");

  mbView v =
      mbViewOf(kViewSecret, signedView(viewJson(kViewNow.sec, {{"x", {"A"}}})), "4711", kViewNow);
  ASSERT_TRUE(v.present);
  // The exception list wins over the "*" in the unit list, and a single exception is enough to
  // make all() false.
  EXPECT_FALSE(v.unit("A", 1));
  EXPECT_TRUE(v.unit("B", 1));
  EXPECT_FALSE(v.unit("B", 2)) << "level 1 shows names, not contents";
  EXPECT_FALSE(v.all(1));
  EXPECT_EQ(v.ref(), " [Einsicht ohne Freigabe-ID]");

  v = mbViewOf(kViewSecret,
               signedView(viewJson(kViewNow.sec, {{"u", {"B"}}, {"g", "F-9"}, {"ar", "*"}})),
               "4711", kViewNow);
  EXPECT_TRUE(v.unit("B", 1));
  // Unit ids are compared with case, unlike the archive addresses further down.
  EXPECT_FALSE(v.unit("b", 1));
  EXPECT_FALSE(v.all(1));
  // With "*" the archive is open even when no addresses are given.
  EXPECT_TRUE(v.archive({}, 1));
  EXPECT_EQ(v.ref(), " [Freigabe F-9]");
  // Set directly to test matching without a new token. One matching address in the list is enough,
  // and case is ignored; an empty Archive matches nothing.
  v.Archive = "Anna@Example.de";
  EXPECT_TRUE(v.archive({"x@example.de", "anna@example.de"}, 1));
  EXPECT_FALSE(v.archive({"x@example.de"}, 1));
  v.Archive.clear();
  EXPECT_FALSE(v.archive({"anna@example.de"}, 1));
}

}  // namespace
}  // namespace pelkar
