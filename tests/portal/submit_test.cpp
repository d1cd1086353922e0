// Submission in process: which answer belongs to which prompt, how answers print, and that a
// refused submission leaves the store exactly as it was, its ticket numbers included.
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "portal_fixture.h"

namespace pelkar::testing {
namespace {

// An empty mapTo leaves the answer in the userInput text without naming a property for it.
Json prompt(const char* label, bool required = false, const char* mapTo = "",
            const char* type = "text") {
  return {{"label", label}, {"type", type}, {"required", required}, {"mapTo", mapTo}};
}

class SubmitTest : public PortalTest {
 protected:
  std::string offer(Json prompts, const char* status = "published", Rels rels = {}) {
    // This has to come before the write below, because templateOf opens a write of its own.
    if (rels.empty()) rels["template"] = {templateOf("ServiceRequest")};
    return store().Write([&](Tx& tx) {
      Props p{{"displayName", "Angebot"}, {"status", status}};
      // With null prompts the key is left out altogether instead of being stored as null.
      if (!prompts.is_null()) p["prompts"] = std::move(prompts);
      return add(tx, "RequestOffering", std::move(p), std::move(rels))->ID;
    });
  }

  // The class name is stored unchecked, so a test can set up a template for a class that does not
  // exist and see the refusal on submission.
  std::string templateOf(const std::string& cls, Json activities = nullptr) {
    return store().Write([&](Tx& tx) {
      Props p{{"displayName", "Vorlage " + cls}, {"targetClass", cls}};
      if (!activities.is_null()) p["activities"] = std::move(activities);
      return add(tx, "Template", std::move(p))->ID;
    });
  }

  Reply submit(const std::string& offering, Json answers) {
    return call(hPortalSubmit, lena, "/api/portal/submit",
                Json{{"offering", offering}, {"answers", std::move(answers)}});
  }

  // The new item's property, read after the submission.
  std::string prop(const Reply& r, const char* key) {
    // Needs a reply that succeeded, since a refusal's body carries "error" and no "id". The tests
    // therefore assert code 200 first.
    return store().Read(
        [&](const Tx& tx) { return tx.Get(r.body["id"].get<std::string>())->S(key); });
  }
};

// The 7 is no prompt but still occupies position 1, so "Warum?" is answered under "2". The answer
// sent under "1" belongs to no prompt and must not show up in userInput.
TEST_F(SubmitTest, APromptsPositionCountsEveryElementOfTheList) {
  const std::string o = offer(
      Json::array({prompt("Was?", true, "title"), 7, prompt("Warum?", false, "description")}));
  const Reply r = submit(o, {{"0", "Monitor"}, {"1", "keine Frage"}, {"2", "Zweiter Bildschirm"}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(prop(r, "title"), "Monitor");
  EXPECT_EQ(prop(r, "description"), "Zweiter Bildschirm");
  EXPECT_EQ(prop(r, "userInput"), "Was?: Monitor\nWarum?: Zweiter Bildschirm");
  EXPECT_EQ(prop(r, "source"), "src.portal");
}

TEST_F(SubmitTest, AnswersPrintAsTheTextTheyReadBackAs) {
  // Numbers print with at most six significant digits in short form, so 1000000 becomes 1e+06.
  // Strings lose their outer blanks, while arrays and objects print as compact JSON with sorted
  // keys.
  const std::vector<std::pair<Json, std::string>> cases = {
      {3, "3"},
      {2.5, "2.5"},
      {1000000, "1e+06"},
      {0.00001, "1e-05"},
      {true, "Ja"},
      {false, "Nein"},
      {"  mit Rand  ", "mit Rand"},
      {Json::array({"a", 1}), R"(["a",1])"},
      {Json{{"b", 1}, {"a", Json::array({true})}}, R"({"a":[true],"b":1})"},
  };
  Json prompts = Json::array();
  Json answers = Json::object();
  std::vector<std::string> want;
  // The index serves as label and as answer key: case 0 has label F0, is answered under "0" and
  // expects the line "F0: 3".
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string label = "F" + std::to_string(i);
    prompts.push_back(prompt(label.c_str()));
    answers[std::to_string(i)] = cases[i].first;
    want.push_back(label + ": " + cases[i].second);
  }
  const Reply r = submit(offer(prompts), answers);
  ASSERT_EQ(r.code, 200) << r.body;
  // One line per prompt in prompt order, which works because no expected text contains a line
  // break.
  EXPECT_EQ(split(prop(r, "userInput"), "\n"), want);
}

// False counts as given and prints as Nein; only the missing key is refused as not filled in.
TEST_F(SubmitTest, ARequiredYesNoTakesNoForAnAnswer) {
  const std::string o = offer(Json::array({prompt("Notebook?", true, "", "bool")}));
  const Reply no = submit(o, {{"0", false}});
  ASSERT_EQ(no.code, 200) << no.body;
  EXPECT_EQ(prop(no, "userInput"), "Notebook?: Nein");
  EXPECT_EQ(submit(o, Json::object()).error(), "Bitte ausfüllen: Notebook?");
}

TEST_F(SubmitTest, ARefusalLeavesNoObjectAndNoNumberBehind) {
  const Json title = Json::array({prompt("Titel", true, "title")});
  struct Case {
    std::string offering;
    Json answers;
    std::string error;
  };
  // The offerings and templates are written while this table is built, before the first state is
  // taken, so they don't disturb the comparison.
  const Case cases[] = {
      {offer(title), {{"0", " \t "}}, "Bitte ausfüllen: Titel"},
      {offer(title), {{"0", std::string(20001, 'x')}}, "Titel: Eingabe zu lang"},
      {offer(title, "draft"), {{"0", "x"}}, "Angebot nicht verfügbar"},
      {"", {{"0", "x"}}, "Angebot nicht verfügbar"},
      {offer(title, "published", {{"template", {"weg"}}}),
       {{"0", "x"}},
       "Dem Angebot ist keine Vorlage zugeordnet"},
      {offer(title, "published", {{"template", {templateOf("Nichts")}}}),
       {{"0", "x"}},
       "unbekannte Klasse Nichts"},
      // Refused by the creation, after the item drew its number.
      {offer(title, "published", {{"template", {templateOf("Incident")}}}),
       {{"0", "x"}},
       "Pflichtfeld fehlt: Klassifizierungskategorie"},
      // Refused by the template's activity, after the item itself was added.
      {offer(title, "published",
             {{"template",
               {templateOf("ServiceRequest",
                           Json::array({{{"title", "Auspacken"}, {"assignedTo", "niemand"}}}))}}}),
       {{"0", "x"}},
       "Zugewiesen an: Objekt nicht gefunden"},
  };
  for (const Case& c : cases) {
    // Takes the object count and the number sequences as values of its own, so a later submission
    // can't change the earlier snapshot. Comparing both catches a number that was drawn for an
    // item which was then rolled back.
    auto state = [&] {
      return store().Read(
          [](const Tx& tx) { return std::pair(tx.D().Objects.size(), tx.D().Seq); });
    };
    const auto before = state();
    const Reply r = submit(c.offering, c.answers);
    EXPECT_EQ(r.code, 400) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(state(), before) << c.error;
  }
}

}  // namespace
}  // namespace pelkar::testing
