// The article files, the hashes and the seeding of the library into the store.
#include <gtest/gtest.h>

#include "base/http/files.h"
#include "hilfe/library.h"
#include "seed/seed_support.h"
#include "store/store.h"

namespace pelkar::testing {
namespace {

// Follows the help articles from text to store: a file is parsed into a header and body, a set of
// files is loaded in key order, and the result is seeded into the store. Two hashes saved with
// each stored article steer a later seeding. The first, over title, description and body, tells
// whether the library has something new; the second, over the body alone, tells whether the stored
// text is still the one the library put there. An update happens only if the first differs and the
// second still matches.
const char* const kPlain =
    "---\nkey: excel-filter\ntitle: Excel: Filtern und sortieren\ndesc: Kurz\n"
    "category: kc.excel\nkeywords: filter, sortieren\n---\n\nText **fett**.\n\n";

TEST(HelpArticleFile, HeaderAndBody) {
  helpArt a;
  ASSERT_TRUE(parseHelpArt(kPlain, a));
  EXPECT_EQ(a.Key, "excel-filter");
  EXPECT_EQ(a.Title, "Excel: Filtern und sortieren");  // split at the first colon only
  EXPECT_EQ(a.Desc, "Kurz");
  EXPECT_EQ(a.Category, "kc.excel");
  EXPECT_EQ(a.Keywords, "filter, sortieren");
  // The blank lines after the header and at the end of the text don't belong to the body.
  EXPECT_EQ(a.Body, "Text **fett**.");

  // A byte-order mark and CR LF line ends change nothing.
  std::string crlf = "\xEF\xBB\xBF";
  // Rewrites each LF as CR LF and copies every other character, so both inputs differ only in the
  // mark and the line ends.
  for (const char* p = kPlain; *p; ++p)
    crlf += *p == '\n' ? std::string("\r\n") : std::string(1, *p);
  helpArt b;
  ASSERT_TRUE(parseHelpArt(crlf, b));
  EXPECT_EQ(b.Key, a.Key);
  EXPECT_EQ(b.Title, a.Title);
  EXPECT_EQ(b.Keywords, a.Keywords);
  EXPECT_EQ(b.Body, a.Body);
}

TEST(HelpArticleFile, HeaderRules) {
  helpArt a;
  // Names are case-sensitive, and a later line wins.
  ASSERT_TRUE(parseHelpArt(
      "---\nkey: k\nTitle: Falsch\ntitle: Erst\ntitle: Zweit\nohne Doppelpunkt\n---\nB", a));
  // The capitalised Title line is ignored, Erst is replaced by Zweit, and the line without a colon
  // is skipped without spoiling the header.
  EXPECT_EQ(a.Title, "Zweit");
  EXPECT_EQ(a.Body, "B");
  // A lone CR is kept in the body.
  ASSERT_TRUE(parseHelpArt("---\nkey: k\ntitle: t\n---\na\rb", a));
  EXPECT_EQ(a.Body, "a\rb");

  struct Case {
    const char* name;
    const char* text;
  };
  // The closing line must be exactly three dashes: with a trailing space it counts as header text,
  // and the header never ends. A title made of blanks is trimmed to nothing and treated as
  // missing.
  const Case notArticles[] = {
      {"blank line first", "\n---\nkey: k\ntitle: t\n---\nB"},
      {"header never closed", "---\nkey: k\ntitle: t\nB"},
      {"closing line with text", "---\nkey: k\ntitle: t\n--- \nB"},
      {"no key", "---\ntitle: t\n---\nB"},
      {"no title", "---\nkey: k\ntitle:  \n---\nB"},
      {"only a capitalised title", "---\nkey: k\nTitle: t\n---\nB"},
      {"empty", ""},
  };
  for (const Case& c : notArticles) {
    // A new object for each case, so that no key or title from an earlier one remains.
    helpArt x;
    EXPECT_FALSE(parseHelpArt(c.text, x)) << c.name;
  }
}

TEST(HelpArticleFile, LoadSkipsWhatIsNoArticleAndSortsByKey) {
  // Added with b before a, so the order of the result shows the sorting. Of the other three, one
  // has no header, one the wrong extension and one lies outside hilfe/; the last two would parse
  // well, so only their paths exclude them.
  FileSet files;
  files.add("hilfe/b.md", "---\nkey: b\ntitle: B\n---\nx");
  files.add("hilfe/a.md", "---\nkey: a\ntitle: A\n---\nx");
  files.add("hilfe/kaputt.md", "kein Kopf");
  files.add("hilfe/notiz.txt", "---\nkey: c\ntitle: C\n---\nx");
  files.add("anderswo/d.md", "---\nkey: d\ntitle: D\n---\nx");
  const auto arts = loadHelpLib(files);
  ASSERT_EQ(arts.size(), 2u);
  EXPECT_EQ(arts[0].Key, "a");
  EXPECT_EQ(arts[1].Key, "b");
  EXPECT_TRUE(loadHelpLib(FileSet()).empty());
}

TEST(HelpArticleFile, ShortHash) {
  EXPECT_EQ(shortHash(""), "e3b0c44298fc1c14");
  // The first 16 hex digits of the SHA-256 of the text.
  EXPECT_EQ(shortHash("abc"), "ba7816bf8f01cfea");
  // The separators keep text from moving between the fields unnoticed.
  helpArt x{"k", "ab", "c", "", "", ""};
  helpArt y{"k", "a", "bc", "", "", ""};
  EXPECT_NE(helpHashOf(x), helpHashOf(y));
  // The input is title, NUL, description, NUL, body, here with an empty body. The length 5 must be
  // given, since a string built from the bare literal would end at the first NUL. Key, category
  // and keywords don't enter the hash.
  EXPECT_EQ(helpHashOf(x), shortHash(std::string("ab\0c\0", 5)));
}

helpArt art(std::string key, std::string body, std::string title = "Titel") {
  return {std::move(key), std::move(title), "Kurz", "kc.win", "a, b", std::move(body)};
}

class HelpSeeding : public ::testing::Test {
 protected:
  void seed(const std::vector<helpArt>& arts) {
    db->store().Write([&](Tx& tx) { seedHelpArticles(tx, arts); });
  }
  // Goes through All, which includes deleted articles, unlike Live; the test with the deleted
  // article depends on that.
  std::vector<const Obj*> articles(const Tx& tx, std::string_view key) {
    std::vector<const Obj*> out;
    for (const Obj* o : tx.All()) {
      if (o->Class == "KnowledgeArticle" && o->S("helpKey") == key) out.push_back(o);
    }
    return out;
  }
  // The check doesn't end the test: without a match the result is nullptr, and with several it is
  // the first one found.
  const Obj* one(const Tx& tx, std::string_view key) {
    auto v = articles(tx, key);
    EXPECT_EQ(v.size(), 1u) << key;
    return v.empty() ? nullptr : v[0];
  }
  // Changes the stored article as an editor or an older version would have left it.
  void edit(std::string_view key, const std::function<void(Obj&)>& fn) {
    db->store().Write([&](Tx& tx) { fn(*tx.Mut(one(tx, key))); });
  }
  // The whole store as one string. Comparing it before and after a seeding shows any change,
  // including new history entries or numbers.
  std::string doc() {
    return db->store().Read([](const Tx& tx) { return encoded(tx); });
  }
  // Held by pointer so that a test can swap in an empty store between its cases.
  std::unique_ptr<SeedStore> db = std::make_unique<SeedStore>();
};

TEST_F(HelpSeeding, CreatesPublishedArticlesInKeyOrder) {
  seed({art("b-zwei", "Zwei"), art("a-eins", "Eins")});  // the loader sorts; the step keeps order
  db->store().Read([&](const Tx& tx) {
    const Obj* b = one(tx, "b-zwei");
    const Obj* a = one(tx, "a-eins");
    ASSERT_TRUE(a && b);
    // Numbers are given in the order of the list passed in, so b-zwei, which came first, has the
    // lower one.
    EXPECT_LT(b->Num, a->Num);
    EXPECT_EQ(a->S("title"), "Titel");
    EXPECT_EQ(a->S("description"), "Kurz");
    EXPECT_EQ(a->S("category"), "kc.win");
    EXPECT_EQ(a->S("keywords"), "a, b");
    EXPECT_EQ(a->S("endUserContent"), "Eins");
    EXPECT_EQ(a->S("status"), "published");
    EXPECT_EQ(a->S("language"), "de");
    EXPECT_EQ(a->S("analystContent"), kHelpAnalystContent);
    EXPECT_EQ(a->S("helpHash"), helpHashOf(art("a-eins", "Eins")));
    EXPECT_EQ(a->S("helpBodyHash"), shortHash("Eins"));
    ASSERT_FALSE(a->History.empty());
    EXPECT_EQ(a->History[0].What, "Erstellt");
    EXPECT_EQ(a->History[0].By, "Hilfe-Bibliothek");
  });
}

TEST_F(HelpSeeding, TheSameLibraryAgainChangesNothing) {
  const std::vector<helpArt> lib = {art("a", "Eins"), art("b", "Zwei")};
  seed(lib);
  const std::string before = doc();
  seed(lib);
  EXPECT_EQ(doc(), before);
}

TEST_F(HelpSeeding, ANewerTextUpdatesAnUneditedArticleInPlace) {
  seed({art("a", "Alt")});
  // Copies the values out, because the object they come from is changed by the next seeding.
  const auto [modified, hist, outbox] = db->store().Read([&](const Tx& tx) {
    const Obj* o = one(tx, "a");
    return std::tuple(o->Modified, o->History.size(), tx.D().Outbox.toJson().dump());
  });
  // Title and body are new, so the hash differs. Keywords and category are changed along with them
  // to show that an update carries these over too.
  helpArt next = art("a", "Neu", "Neuer Titel");
  next.Keywords = "neu";
  next.Category = "kc.m365";
  seed({next});
  db->store().Read([&](const Tx& tx) {
    const Obj* o = one(tx, "a");
    EXPECT_EQ(o->S("endUserContent"), "Neu");
    EXPECT_EQ(o->S("title"), "Neuer Titel");
    EXPECT_EQ(o->S("keywords"), "neu");
    EXPECT_EQ(o->S("category"), "kc.m365");
    EXPECT_EQ(o->S("helpHash"), helpHashOf(next));
    EXPECT_EQ(o->S("helpBodyHash"), shortHash("Neu"));
    // An update from the library is noted in the history but doesn't count as a modification, and
    // it queues nothing in the outbox.
    EXPECT_EQ(o->Modified, modified);
    ASSERT_EQ(o->History.size(), hist + 1);
    EXPECT_EQ(o->History.back().What, "Aus der Hilfe-Bibliothek aktualisiert");
    EXPECT_EQ(o->History.back().By, "Hilfe-Bibliothek");
    EXPECT_TRUE(o->History.back().Changes.empty());
    EXPECT_EQ(tx.D().Outbox.toJson().dump(), outbox);
  });
}

// Neither field is part of helpHash, so the stored hash still equals the new one and the article
// is skipped. Such a change reaches the store only together with a new title, description or body.
TEST_F(HelpSeeding, OnlyKeywordsOrCategoryChangedUpdatesNothing) {
  seed({art("a", "Eins")});
  const std::string before = doc();
  helpArt next = art("a", "Eins");
  next.Keywords = "anders";
  next.Category = "kc.teams";
  seed({next});
  EXPECT_EQ(doc(), before);
}

TEST_F(HelpSeeding, EditedMissingOrDeletedArticlesAreLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(Obj&)> change;
  };
  // In the first three cases the stored body hash doesn't match the stored text, be it that the
  // text changed, the hash is gone or it is a number. In the last, the deleted article still
  // occupies its key, so it is neither revived nor replaced.
  const Case cases[] = {
      {"edited end-user text", [](Obj& o) { o.P["endUserContent"] = "Vom Redakteur"; }},
      {"no helpBodyHash", [](Obj& o) { o.P.erase("helpBodyHash"); }},
      {"helpBodyHash not text", [](Obj& o) { o.P["helpBodyHash"] = 7; }},
      {"deleted", [](Obj& o) { o.Deleted = true; }},
  };
  for (const Case& c : cases) {
    db = std::make_unique<SeedStore>();
    seed({art("a", "Alt")});
    edit("a", [&](Obj& o) { c.change(o); });
    const std::string before = doc();
    // Title and body are both new, so the library hash differs and only the rules under test can
    // hold the update back.
    seed({art("a", "Neu", "Neu")});
    EXPECT_EQ(doc(), before) << c.name;
    db->store().Read([&](const Tx& tx) { EXPECT_EQ(articles(tx, "a").size(), 1u) << c.name; });
  }
}

// The same library would normally change nothing, but the number in helpHash can't equal a text
// hash, so the article counts as outdated. Its body is untouched and the update goes ahead,
// replacing the editor's title with Titel. Only an edited body protects an article.
TEST_F(HelpSeeding, EditedTitleDoesNotBlockAnUpdateAndANonTextHashNeverMatches) {
  seed({art("a", "Eins")});
  edit("a", [](Obj& o) {
    o.P["title"] = "Vom Redakteur";
    o.P["helpHash"] = 1;  // as if it were the current hash, but a number
  });
  seed({art("a", "Eins")});
  db->store().Read([&](const Tx& tx) {
    const Obj* o = one(tx, "a");
    EXPECT_EQ(o->S("title"), "Titel");
    EXPECT_EQ(o->History.back().What, "Aus der Hilfe-Bibliothek aktualisiert");
  });
}

// Articles are found by helpKey alone. Without it the old one is unknown to the seeding, which
// adds another: one article with the key, two live in total.
TEST_F(HelpSeeding, ARemovedKeyGetsASecondArticle) {
  seed({art("a", "Eins")});
  edit("a", [](Obj& o) { o.P.erase("helpKey"); });
  seed({art("a", "Eins")});
  db->store().Read([&](const Tx& tx) {
    EXPECT_EQ(articles(tx, "a").size(), 1u);
    EXPECT_EQ(tx.Live("KnowledgeArticle").size(), 2u);
  });
}

TEST_F(HelpSeeding, OfTwoArticlesWithOneKeyTheNewestIsUpdated) {
  seed({art("a", "Alt")});
  db->store().Write([&](Tx& tx) {
    Obj copy = *one(tx, "a");
    // An empty ID makes Add store the copy as a new object beside the first.
    copy.ID.clear();
    // Five seconds ahead, so the copy is clearly the newer one even if both are written at the
    // same moment.
    copy.Created = tx.now().add(std::chrono::seconds(5));
    tx.Add(copy);
  });
  seed({art("a", "Neu")});
  db->store().Read([&](const Tx& tx) {
    auto both = articles(tx, "a");
    ASSERT_EQ(both.size(), 2u);
    // Sorts the oldest first, so index 1 is the copy that must have received the new text.
    std::sort(both.begin(), both.end(),
              [](const Obj* x, const Obj* y) { return x->Created < y->Created; });
    EXPECT_EQ(both[0]->S("endUserContent"), "Alt");
    EXPECT_EQ(both[1]->S("endUserContent"), "Neu");
  });
}

}  // namespace
}  // namespace pelkar::testing
