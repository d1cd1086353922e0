// Selection lists and navigation nodes as authors and users change them, over a small tree
// and two lists built for each case.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "model/lists.h"
#include "model/nav.h"
#include "server/perm.h"
#include "server/tasks.h"
#include "server_support.h"
#include "store/store.h"

namespace pelkar {
namespace {

using testing::Answer;
using testing::makeRequest;
using testing::record;

// Builds the rights of a signed-in person with one profile, using the id as the name too. AllOrgs
// is set, so the customer check cannot be what refuses a request here; a refusal comes from the
// profile or from the owner of a node.
Perm caller(const std::string& id, const char* profile) {
  Perm p;
  p.UserID = id;
  p.Name = id;
  p.Profiles.insert(profile);
  p.AllOrgs = true;
  return p;
}

// GoogleTest builds this fixture anew for each case, so a case may change the tree and the lists
// freely. Requests go straight into the handlers through call, outcome turns an answer into one
// comparable string, and list, node and document look at what the store holds afterwards.
class NavAdminTest : public ::testing::Test {
 protected:
  // Stores nine nodes. Two cases count on that number: a new node's expected Order is 9 + 1000,
  // and after a node was added and deleted again nine must be left. Adding a node here means
  // changing both.
  void SetUp() override {
    app_->store().Write([](Tx& tx) {
      tx.Lists() = Json::parse(R"([
        {"id":"Source","label":"Quelle","items":[
          {"id":"src.mail","label":"E-Mail","system":true},
          {"id":"src.tel","label":"Telefon","children":[
            {"id":"src.tel.in","label":"Eingehend","system":true}]}]},
        {"id":"TicketStatus","label":"Status","locked":true,"items":[
          {"id":"Open","label":"Offen","system":true},
          {"id":"Closed","label":"Geschlossen","system":true}]}])");
      Json nav = Json::array();
      // The node's name is its id, so a case can tell that a name was left alone by comparing it
      // with the id. The kind is wrapped in std::string because comparing two char pointers would
      // compare addresses.
      auto node = [&](const char* id, const char* parent, const char* kind, bool system,
                      const char* owner) {
        NavNode n;
        n.ID = id;
        n.Parent = parent;
        n.Name = id;
        n.Kind = kind;
        n.System = system;
        n.Owner = owner;
        if (std::string(kind) == "view") n.Class = "Incident";
        n.Columns = {"title"};
        nav.push_back(n.toJson());
      };
      node("ws.wi", "", "folder", true, "");
      node("wi.open", "ws.wi", "view", true, "");
      node("shared", "ws.wi", "folder", false, "");
      node("shared.view", "shared", "view", false, "");
      node("mine", "ws.wi", "folder", false, "lea");
      node("theirs", "ws.wi", "folder", false, "tom");
      node("theirs.view", "theirs", "view", false, "tom");
      node("ws.my", "", "folder", true, "");
      node("my.fav", "ws.my", "folder", true, "");
      tx.Nav() = std::move(nav);
    });
  }

  // Runs a handler without routing. A null body is sent as an empty one, not as the text "null",
  // and an empty id leaves the path value unset, as for a POST that creates something.
  Answer call(void (*h)(App&, ResponseWriter&, Request&, const Perm&), const Perm& p,
              const std::string& method, const std::string& id, const Json& body = nullptr) {
    Request r = makeRequest(method, "/api/x", {}, body.is_null() ? "" : body.dump());
    if (!id.empty()) r.setPathValue("id", id);
    return record([&](ResponseWriter& w) {
      // Handlers refuse by throwing ApiError. Turning that into a status and an error body here
      // gives refusals the same shape as answers; another kind of exception still escapes and
      // fails the case.
      try {
        h(*app_, w, r, p);
      } catch (const ApiError& e) {
        w.writeHeader(e.status());
        w.write(Json({{"error", e.what()}}).dump());
      }
    });
  }
  // Gives "ok" for status 200, otherwise the status and the message, as in "400 Name fehlt". The
  // body is parsed either way, so an answer that is not JSON throws even with status 200.
  std::string outcome(const Answer& a) {
    Json j = Json::parse(a.body);
    return a.code == 200 ? "ok" : std::to_string(a.code) + " " + j["error"].get<std::string>();
  }
  // items is JSON text put into the body as it stands: "[]" becomes {"items":[]}. It has to be
  // valid JSON, or the parse throws before the handler runs.
  std::string saveList(const Perm& p, const std::string& id, const std::string& items) {
    return outcome(call(hSaveList, p, "PUT", id, Json::parse(R"({"items":)" + items + "}")));
  }
  List list(const std::string& id) {
    return app_->store().Read([&](const Tx& tx) {
      for (const Json& l : tx.D().Lists) {
        if (l["id"] == id) return List::fromJson(l);
      }
      return List{};
    });
  }
  std::vector<NavNode> nodes() {
    return app_->store().Read([](const Tx& tx) {
      std::vector<NavNode> out;
      for (const Json& n : tx.D().Nav) out.push_back(NavNode::fromJson(n));
      return out;
    });
  }
  // An unknown id gives a default node whose ID is empty, which is how a case checks that a node
  // is gone.
  NavNode node(const std::string& id) {
    for (NavNode& n : nodes()) {
      if (n.ID == id) return n;
    }
    return {};
  }
  Json view(const std::string& parent, const std::string& name = "Meine") {
    return Json{{"parent", parent}, {"name", name}, {"kind", "view"}, {"class", "Incident"}};
  }
  // The whole stored data as text. Comparing it before and after refused requests shows that they
  // changed nothing at all, not just that the object in question stayed the same.
  std::string document() {
    return app_->store().Read([](const Tx& tx) {
      std::string out;
      encodeData(tx.D(), out);
      return out;
    });
  }

  testing::ServerTestDir dir_;
  // app_ is made from dir_, so dir_ must be declared first; members are destroyed in reverse
  // order, which also ends the application before its directory.
  std::unique_ptr<App> app_ = dir_.app();
  Perm author_ = caller("otto", "author");
  Perm lea_ = caller("lea", "incident");
};

TEST_F(NavAdminTest, ListsKeepTheirBuiltInEntries) {
  const std::string before = document();
  EXPECT_EQ(saveList(lea_, "Source", "[]"), "403 Keine Berechtigung für diese Aktion");
  EXPECT_EQ(saveList(author_, "Gibts", "[]"), "400 Objekt nicht gefunden");
  // The body leaves out "src.tel", which is no system entry, but its child "src.tel.in" is one.
  // The refusal names the child, so built-in entries are looked for at every depth.
  EXPECT_EQ(saveList(author_, "Source", R"([{"id":"src.mail","label":"E-Mail"}])"),
            "400 Der Systemeintrag „Eingehend“ kann nicht gelöscht werden");
  // The body is a JSON string: it parses, but it is not the object that the handler reads.
  EXPECT_EQ(outcome(call(hSaveList, author_, "PUT", "Source", Json("kaputt"))),
            "400 ungültige Anfrage");
  EXPECT_EQ(document(), before);

  // Moved to the top, a new entry without id, one with a blank label dropped with its child.
  ASSERT_EQ(saveList(author_, "Source",
                     R"([{"id":"src.tel.in","label":"Eingehend"},{"label":"Portal "},)"
                     R"({"id":"src.mail","label":"E-Mail","children":[{"id":"k","label":"x"}]},)"
                     R"({"id":"weg","label":"  ","children":[{"id":"k2","label":"y"}]}])"),
            "ok");
  const List src = list("Source");
  // The entries left are "src.tel.in", "Portal " and "src.mail". "src.tel" could go this time
  // because its built-in child was sent in another place.
  ASSERT_EQ(src.items.size(), 3u);
  EXPECT_EQ(src.items[1].label, "Portal ");
  // A generated id is "x." and eight hex digits, ten characters in all; the search for other
  // characters starts behind the two of the prefix.
  EXPECT_TRUE(src.items[1].id.starts_with("x.") && src.items[1].id.size() == 10) << src.items[1].id;
  EXPECT_EQ(src.items[1].id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  EXPECT_EQ(src.items[2].children.size(), 1u);

  // A locked list only takes new labels, trimmed; blank ones keep the old.
  ASSERT_EQ(saveList(author_, "TicketStatus",
                     R"([{"id":"Closed","label":" Erledigt "},{"id":"Open","label":" "},)"
                     R"({"id":"Neu","label":"Neu"}])"),
            "ok");
  const List st = list("TicketStatus");
  // The request named Closed first and added "Neu", yet the stored order stays Open, Closed and no
  // third entry appears.
  ASSERT_EQ(st.items.size(), 2u);
  EXPECT_EQ(st.items[0].label, "Offen");
  EXPECT_EQ(st.items[1].label, "Erledigt");
}

TEST_F(NavAdminTest, NodesAreCheckedBeforeTheyAreStored) {
  struct Case {
    Json body;
    std::string want;
  } cases[] = {
      {Json{{"parent", "ws.wi"}, {"name", " "}, {"kind", "folder"}}, "400 Name fehlt"},
      {Json{{"parent", "ws.wi"}, {"name", "x"}, {"kind", "page"}}, "400 ungültiger Typ"},
      {Json{{"parent", "ws.wi"}, {"name", "x"}, {"kind", "view"}},
       "400 Klasse für die Ansicht wählen"},
      {view("gibtsnicht"), "400 Ordner nicht gefunden"},
      {view(""), "400 Ordner nicht gefunden"},
  };
  const std::string before = document();
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(call(hSaveNav, author_, "POST", "", c.body)), c.want) << c.body;
  }
  EXPECT_EQ(document(), before);

  Answer a = call(hSaveNav, author_, "POST", "", view("shared", " Neu "));
  ASSERT_EQ(a.code, 200) << a.body;
  const std::string id = Json::parse(a.body)["id"];
  EXPECT_TRUE(id.starts_with("v.") && id.size() == 14) << id;
  const NavNode n = node(id);
  EXPECT_EQ(n.Name, "Neu");
  // Nine nodes were stored before this one, which gives 1009.
  EXPECT_EQ(n.Order, 9 + 1000);
  EXPECT_TRUE(n.Owner.empty());
}

TEST_F(NavAdminTest, BuiltInNodesChangeOnlyInTheirDisplay) {
  Json body = view("shared", "Umbenannt");
  body["columns"] = {"title", "status"};
  body["system"] = false;
  // The body asks for another name, another parent and no system flag; of all that, the new
  // columns alone are taken over.
  Answer a = call(hSaveNav, author_, "PUT", "wi.open", body);
  ASSERT_EQ(a.code, 200) << a.body;
  NavNode n = node("wi.open");
  EXPECT_EQ(n.Name, "wi.open");
  EXPECT_EQ(n.Parent, "ws.wi");
  EXPECT_TRUE(n.System);
  EXPECT_EQ(n.Columns, (std::vector<std::string>{"title", "status"}));

  // A shared node cannot be minted into a built-in one.
  body = Json{{"parent", "ws.wi"}, {"name", "Geteilt"}, {"kind", "folder"}, {"system", true}};
  ASSERT_EQ(outcome(call(hSaveNav, author_, "PUT", "shared", body)), "ok");
  EXPECT_FALSE(node("shared").System);

  EXPECT_EQ(outcome(call(hDeleteNav, author_, "DELETE", "wi.open")),
            "400 Systemordner und -ansichten können nicht gelöscht werden");
  // "shared" still holds "shared.view". The refusal depends on that child, not on the caller's
  // rights.
  EXPECT_EQ(outcome(call(hDeleteNav, author_, "DELETE", "shared")),
            "400 Der Ordner ist nicht leer");
  EXPECT_EQ(outcome(call(hDeleteNav, author_, "DELETE", "nichts")), "400 Objekt nicht gefunden");
}

TEST_F(NavAdminTest, AFolderCannotMoveIntoItself) {
  const std::string cycle =
      "400 Ein Ordner kann nicht in sich selbst oder einen seiner Unterordner verschoben werden";
  Json folder{{"parent", "shared"}, {"name", "Geteilt"}, {"kind", "folder"}};
  EXPECT_EQ(outcome(call(hSaveNav, author_, "PUT", "shared", folder)), cycle);
  // "shared.view" is a view, not a folder, but it lies below "shared", and the answer is the one
  // about the cycle.
  folder["parent"] = "shared.view";
  EXPECT_EQ(outcome(call(hSaveNav, author_, "PUT", "shared", folder)), cycle);
  folder["parent"] = "mine";  // a sibling is fine
  EXPECT_EQ(outcome(call(hSaveNav, lea_, "PUT", "shared", folder)),
            "403 Keine Berechtigung für diese Aktion");
  EXPECT_EQ(outcome(call(hSaveNav, author_, "PUT", "shared", folder)),
            "403 Keine Berechtigung für diese Aktion");  // "mine" is lea's
  folder["parent"] = "ws.wi";
  EXPECT_EQ(outcome(call(hSaveNav, author_, "PUT", "shared", folder)), "ok");
}

TEST_F(NavAdminTest, PersonalFoldersBelongToTheirOwner) {
  // lea has no authoring rights: a shared node stays out of reach whatever parent she names.
  EXPECT_EQ(outcome(call(hSaveNav, lea_, "PUT", "shared.view", view("mine", "Gekapert"))),
            "403 Keine Berechtigung für diese Aktion");
  EXPECT_EQ(outcome(call(hSaveNav, lea_, "POST", "", view("shared"))),
            "403 Keine Berechtigung für diese Aktion");
  EXPECT_EQ(outcome(call(hSaveNav, lea_, "POST", "", view("theirs"))),
            "403 Keine Berechtigung für diese Aktion");
  // For the same lack of rights, deleting answers 400 where saving answers 403, with equal text.
  EXPECT_EQ(outcome(call(hDeleteNav, lea_, "DELETE", "theirs.view")),
            "400 Keine Berechtigung für diese Aktion");
  EXPECT_EQ(outcome(call(hDeleteNav, lea_, "DELETE", "shared.view")),
            "400 Keine Berechtigung für diese Aktion");
  EXPECT_EQ(node("shared.view").Name, "shared.view");

  // A PUT under the id "new" creates a node. Its owner comes from the personal folder it is put
  // into.
  Answer a = call(hSaveNav, lea_, "PUT", "new", view("mine"));
  ASSERT_EQ(a.code, 200) << a.body;
  const std::string id = Json::parse(a.body)["id"];
  EXPECT_EQ(node(id).Owner, "lea");
  ASSERT_EQ(outcome(call(hSaveNav, lea_, "PUT", id, view("mine", "Meine offenen"))), "ok");
  EXPECT_EQ(node(id).Name, "Meine offenen");
  EXPECT_EQ(node(id).Owner, "lea");
  // Authoring rights do not reach into a personal folder: the author is refused on a node that
  // belongs to lea.
  EXPECT_EQ(outcome(call(hSaveNav, author_, "PUT", id, view("mine", "fremd"))),
            "403 Keine Berechtigung für diese Aktion");
  ASSERT_EQ(outcome(call(hDeleteNav, lea_, "DELETE", id)), "ok");
  EXPECT_EQ(node(id).ID, "");
  EXPECT_EQ(nodes().size(), 9u);
}

TEST_F(NavAdminTest, WhatUsersAddToTheSeededFavouritesIsTheirs) {
  // "my.fav" is a system folder without an owner, so the new node cannot inherit one; it gets the
  // caller as owner, and the checks below rest on that.
  Answer a = call(hSaveNav, lea_, "POST", "", view("my.fav"));
  ASSERT_EQ(a.code, 200) << a.body;
  const std::string id = Json::parse(a.body)["id"];
  EXPECT_EQ(node(id).Owner, "lea");
  EXPECT_EQ(outcome(call(hSaveNav, lea_, "PUT", id, view("my.fav", "Umbenannt"))), "ok");
  EXPECT_EQ(node(id).Name, "Umbenannt");
  EXPECT_EQ(outcome(call(hSaveNav, caller("tom", "incident"), "PUT", id, view("my.fav", "x"))),
            "403 Keine Berechtigung für diese Aktion");
  EXPECT_EQ(outcome(call(hDeleteNav, caller("tom", "incident"), "DELETE", id)),
            "400 Keine Berechtigung für diese Aktion");
  // The seeded folder itself stays the authors'.
  EXPECT_EQ(outcome(call(hSaveNav, lea_, "PUT", "my.fav", view("ws.my", "Weg"))),
            "403 Keine Berechtigung für diese Aktion");
  EXPECT_EQ(outcome(call(hDeleteNav, lea_, "DELETE", id)), "ok");
}

}  // namespace
}  // namespace pelkar
