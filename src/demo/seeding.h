#pragma once
// What the sections of the demo seeding share: the transaction, the App, the seeding time and
// the random source, with the helpers every section uses. Private to src/demo.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "base/crypto.h"
#include "base/json.h"
#include "demo/seed_demo.h"
#include "m365sim/core/demo_world.h"
#include "model/actors.h"
#include "model/agent_key.h"
#include "model/slo.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar::demo {

inline Json text(std::string_view s) {
  return Json(std::string(s));
}

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

inline std::string deviceName(const Customer& c, std::string_view suffix) {
  return std::string(c.key) + std::string(suffix);
}

inline std::string emailOf(const Person& p, const Customer* c) {
  return fmt::format("{}@{}", p.key, c ? c->domain : kProviderDomain);
}

// The seeding's context: the transaction, the App, the password hash, the seeding time and
// the random source, with the constructors every section shares.
struct Seeding {
  App& app;
  Tx& tx;
  const std::string& pwHash;
  Time now;
  DemoRandom& rnd;
  std::map<std::string, std::string, std::less<>> computers;  // device name -> id
  // The printer article and the receipt-printer article once made, else empty.
  std::string printerArticle, receiptArticle;

  Time ago(std::chrono::nanoseconds d) const { return now.add(-d); }

  Obj& demoOrg(std::string_view id, std::string_view name, std::string_view number, double rate,
               double contractMinutes) {
    Obj o;
    o.ID = std::string(id);
    o.Class = "Organisation";
    o.P["displayName"] = text(name);
    o.P["customerNumber"] = text(number);
    o.P["hourlyRate"] = rate;
    o.P["contractMinutes"] = contractMinutes;
    o.P["phone"] = fmt::format("089 {}", number);
    const std::string_view first = name.substr(0, name.find(' '));
    o.P["email"] = fmt::format("info@{}.example", lower(first));
    Obj& made = *tx.Add(std::move(o));
    // The enrolment key is a secret, kept where every agent key is and not as a property.
    setAgentKey(tx, made.ID, randToken(18));
    return made;
  }

  Obj& demoUser(std::string_view id, std::string_view displayName, std::string_view login,
                std::string_view email, std::string_view org, std::string_view department,
                std::string_view manager, const std::vector<std::string>& roles) {
    Obj o;
    o.ID = std::string(id);
    o.Class = "User";
    o.P["displayName"] = text(displayName);
    o.P["userName"] = text(login);
    o.P["email"] = text(email);
    o.P["department"] = text(department);
    o.P["loginEnabled"] = !login.empty();
    o.P["phone"] = fmt::format("089 {}", 100000 + rnd.below(899999));
    std::vector<std::string_view> words;
    for (size_t at = 0; at < displayName.size();) {
      const size_t end = std::min(displayName.find(' ', at), displayName.size());
      if (end > at) words.push_back(displayName.substr(at, end - at));
      at = end + 1;
    }
    if (words.size() >= 2) {
      o.P["firstName"] = text(words[words.size() - 2]);
      o.P["lastName"] = text(words.back());
    }
    if (!org.empty()) o.Rel["org"] = {std::string(org)};
    if (!manager.empty()) o.Rel["manager"] = {std::string(manager)};
    if (!roles.empty()) o.Rel["roles"] = roles;
    Obj& made = *tx.Add(std::move(o));
    if (!login.empty()) tx.Secrets()["pw:" + std::string(id)] = pwHash;
    return made;
  }

  Actor actor(std::string_view userId) const {
    const Obj* u = tx.Get(userId);
    if (!u) return Actor{std::string(userId), ""};
    return Actor{u->ID, u->S("displayName")};
  }

  // Back-dates an object just made by `h` hours: its creation, log and history times and a
  // target resolution time move back; "modified" lands within the hour after creation.
  void shift(std::string_view id, double h) {
    Obj* o = tx.Mut(id);
    if (!o) return;
    const auto d = std::chrono::nanoseconds(int64_t(h * 3600e9));
    o->Created = o->Created.add(-d);
    for (LogEntry& l : o->Log) l.At = l.At.add(-d);
    for (Hist& e : o->History) e.At = e.At.add(-d);
    if (o->Class == "Incident") {
      // Moved back in business time, not by the hours: the calendar of the ticket's
      // service level does not shift with it.
      o->SetT("targetResolutionTime", resolutionTarget(tx, *o));
    } else if (const Time t = o->T("targetResolutionTime"); !t.isZero()) {
      o->SetT("targetResolutionTime", t.add(-d));
    }
    o->Modified = o->Created.add(std::chrono::minutes(rnd.below(60)));
  }

  const Obj* computer(const Customer& c, std::string_view suffix) const {
    auto it = computers.find(deviceName(c, suffix));
    return it == computers.end() ? nullptr : tx.Get(it->second);
  }

  void settings();
  void organisations();
  void usersSection();
  void groupAndMonitors();
  void computersSection();
  void printersSoftwareServices();
  void mediaSection();
  void eventsSection();
  void scansSection();
  void networkSection();
  void articles();
  // Sections 17 to 26: the service desk's work, contracts, sites, more knowledge and the
  // closing heartbeat check (workitems.cpp).
  void workItems();
};

}  // namespace pelkar::demo
