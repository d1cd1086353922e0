// The tenant's banned-password list: the customer's own name and domain, the usual seasons,
// greetings and keyboard rows, behind whatever words the tenant bans already.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/url.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365/activate/activate.h"
#include "m365/client/client.h"

namespace pelkar {

namespace {

// Serves twice: an existing setting is recognised by this template id, and a new one is created
// from it.
constexpr std::string_view kTemplate = "5cf42378-d67d-4f36-ba46-e8b86229381d";
constexpr std::string_view kListName = "BannedPasswordList";
// Compared as whole lower-case words. All four would pass the length limits, so only this list
// keeps them out.
constexpr std::string_view kStopWords[] = {"egbr", "gmbh", "praxis", "kanzlei"};
// These pass through addWord too, so a word outside 4 to 16 code points would be dropped without
// notice. Both spellings of "frühling" stay, because duplicates are compared as text.
constexpr std::string_view kFixed[] = {"passwort", "kennwort",  "password", "sommer",     "winter",
                                       "herbst",   "fruehling", "frühling", "willkommen", "welcome",
                                       "hallo",    "geheim",    "qwertz",   "start",      "admin",
                                       "januar",   "dezember"};
constexpr size_t kMinLen = 4;
constexpr size_t kMaxLen = 16;

// Runs one step past the end so that the last piece is closed like the others; empty pieces are
// dropped. "Muster & Co" split at " &" gives "Muster" and "Co". The separators must be ASCII,
// because the text is tested byte by byte.
std::vector<std::string> splitAny(std::string_view s, std::string_view seps) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      if (i > start) out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

void addWord(std::vector<std::string>& words, std::string_view raw) {
  const std::string w = toLower(trimSpace(raw));
  // Counts code points, not bytes: "frühling" has 8, although it takes 9 bytes in UTF-8.
  const size_t n = runeCount(w);
  if (n < kMinLen || n > kMaxLen) return;
  if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
}

}  // namespace

// For "Muster Bau GmbH" and "muster-bau.de" the pieces are Muster, Bau, GmbH, muster and bau. GmbH
// is a stop word, Bau is too short and the second muster is a duplicate, so "muster" plus the 17
// fixed words make 18. A domain without a dot is taken whole.
std::vector<std::string> bannedWords(const actExtra& facts) {
  const std::string_view domain = facts.Domain;
  const std::string_view label = domain.substr(0, domain.find('.'));
  std::vector<std::string> words;
  for (const std::string& w : splitAny(facts.OrgName + " " + std::string(label), " -.&,")) {
    const std::string lower = toLower(w);
    if (std::find(std::begin(kStopWords), std::end(kStopWords), lower) != std::end(kStopWords)) {
      continue;
    }
    addWord(words, w);
  }
  for (std::string_view w : kFixed) addWord(words, w);
  return words;
}

ActResult activateBannedPasswords(const CancelCtx& ctx, MSClient& client, const std::string& tenant,
                                  const actExtra& facts) {
  const std::string base = fmt::format("https://{}/v1.0/groupSettings", kGraphHost);
  const MsList settings = client.List(ctx, tenant, base);
  // Stops before anything is written: with an incomplete list an existing setting could be
  // overlooked, and its words would not be carried over.
  try {
    settings.rethrow();
  } catch (const std::exception& e) {
    return ActResult{{}, std::string(e.what()), {}};
  }
  const Json* found = nullptr;
  if (settings.items.is_array()) {
    for (const Json& s : settings.items) {
      if (js(s, "templateId") == kTemplate) {
        found = &s;
        break;
      }
    }
  }

  // The tenant's own words stay first: replacing the list would silently drop what the
  // customer banned himself.
  std::vector<std::string> list;
  if (found && found->contains("values") && (*found)["values"].is_array()) {
    for (const Json& v : (*found)["values"]) {
      if (js(v, "name") != kListName) continue;
      // A space does not separate here, so a banned entry containing one stays whole. The list is
      // later written back with tabs, whichever separator it came with.
      for (std::string& w : splitAny(js(v, "value"), "\t\n,")) list.push_back(std::move(w));
    }
  }
  for (const std::string& w : bannedWords(facts)) {
    // Ignores case, so a tenant's "Muster" keeps its spelling and "muster" is not added behind it.
    const bool present = std::any_of(list.begin(), list.end(),
                                     [&](const std::string& x) { return caseFoldEqual(x, w); });
    if (!present) list.push_back(w);
  }

  // Only the word list is merged with what the tenant has; the other five values are fixed here
  // and go out with both the update and the creation.
  const Json values = Json::array({
      Json{{"name", "EnableBannedPasswordCheck"}, {"value", "True"}},
      Json{{"name", kListName}, {"value", join(list, "\t")}},
      Json{{"name", "LockoutThreshold"}, {"value", "10"}},
      Json{{"name", "LockoutDurationInSeconds"}, {"value", "60"}},
      Json{{"name", "EnableBannedPasswordCheckOnPremises"}, {"value", "False"}},
      Json{{"name", "BannedPasswordCheckOnPremisesMode"}, {"value", "Audit"}},
  });
  // The limit is the smaller of the list's length and 4, so a short list is not read past its end.
  const std::vector<std::string> firstFour(list.begin(),
                                           list.begin() + std::min<ptrdiff_t>(std::ssize(list), 4));
  // Built before the write and kept if that fails; r.error alone then tells that the list is not
  // active.
  ActResult r{fmt::format("Liste gesperrter Kennwörter aktiv ({} Begriffe: {} …)", list.size(),
                          join(firstFour, ", ")),
              {},
              {}};
  try {
    // An existing setting is updated under its id; otherwise a new one is created, and only that
    // body names the template.
    if (found) {
      const Json body{{"values", values}};
      client.Do(ctx, tenant, "PATCH", base + "/" + pathEscape(js(*found, "id")), &body);
    } else {
      const Json body{{"templateId", kTemplate}, {"values", values}};
      client.Do(ctx, tenant, "POST", base, &body);
    }
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

}  // namespace pelkar
