/*
 * Builds one object inside the caller's transaction, each stage reading what earlier ones wrote.
 * Template values go in first and the caller's over them; defaults, customer and target time are
 * then worked out from the merged result, and required fields are checked after that. Until tx.Add
 * the object is only a local value; the agent key, history, log, activities and workflows need the
 * stored one. The announcement comes last, so it reports the object as the workflows and progress
 * left it.
 */
#include "model/create.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "model/activities.h"
#include "model/agent_key.h"
#include "model/business_hours.h"
#include "model/classes.h"
#include "model/events.h"
#include "model/history.h"
#include "model/priority.h"
#include "model/sanitize.h"
#include "model/slo.h"
#include "model/workflows.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {

namespace {

// A uniform draw from `n` choices (n <= 256): bytes at or above the last whole multiple of
// n are drawn again, so that no choice is favoured.
size_t uniform(size_t n) {
  // For n = 24, 256 % 24 is 16 and the limit 240: bytes 240 to 255 are redrawn, and each choice
  // keeps exactly ten byte values.
  const size_t limit = 256 - 256 % n;
  for (;;) {
    auto b = size_t(uint8_t(randomBytes(1)[0]));
    if (b < limit) return b % n;
  }
}

// An empty text counts as missing, so a caller cannot keep a field blank by passing "".
void setDefault(Obj& o, std::string_view key, std::string_view value) {
  if (o.S(key).empty()) o.P[std::string(key)] = std::string(value);
}

void applyDefaults(const Tx& tx, Obj& o) {
  const std::string& c = o.Class;
  if (c == "Incident") {
    setDefault(o, "status", "Open");
    setDefault(o, "source", "src.console");
    setDefault(o, "impact", "2");
    setDefault(o, "urgency", "2");
    // Impact and urgency must have their defaults by now, since the priority is computed from
    // them; a given priority is overwritten.
    const int64_t prio = calcPriority(tx, o, kIncidentMatrix);
    o.P["priority"] = prio;
  } else if (c == "Problem") {
    setDefault(o, "status", "Open");
    o.P["priority"] = calcPriority(tx, o, kProblemMatrix);
  } else if (c == "ChangeRequest") {
    setDefault(o, "status", "Open");
  } else if (c == "ServiceRequest") {
    setDefault(o, "status", "New");
    setDefault(o, "source", "src.console");
  } else if (c == "ReleaseRecord") {
    setDefault(o, "status", "New");
  } else if (c == "ManualActivity" || c == "ReviewActivity") {
    setDefault(o, "status", "Pending");
    if (c == "ReviewActivity") setDefault(o, "approvalCondition", "all");
  } else if (c == "KnowledgeArticle") {
    setDefault(o, "status", "draft");
  } else if (c == "Organisation") {
    // A rate of 0 counts as not set and is replaced by the configured default.
    if (o.I("hourlyRate") == 0) o.P["hourlyRate"] = tx.SettingInt("defaultHourlyRate", 130);
  }
}

}  // namespace

void apply(Obj& o, const Props& props, const Rels& rels) {
  for (const auto& [k, v] : props) o.P[k] = v;
  for (const auto& [k, ids] : rels) {
    if (ids.empty())
      o.Rel.erase(k);
    else
      o.Rel[k] = ids;
  }
}

std::string derivedOrg(const Tx& tx, const Obj& o) {
  if (const Obj* u = tx.Get(o.R1("affectedUser"))) {
    if (std::string org = u->R1("org"); !org.empty()) return org;
  }
  // A parent that is found ends the search, whereas a user without a customer lets it go on.
  if (const Obj* p = tx.Get(o.R1("parentWorkItem"))) return p->R1("org");
  if (auto items = o.Rel.find("affectedItems"); items != o.Rel.end()) {
    for (const std::string& id : items->second) {
      const Obj* it = tx.Get(id);
      if (!it) continue;
      if (std::string org = it->R1("org"); !org.empty()) return org;
    }
  }
  return o.R1("org");
}

std::string casTicketNo(int64_t num) {
  static constexpr std::string_view kLetters = "ABCDEFGHJKLMNPQRSTUVWXYZ";
  std::string suffix;
  for (int i = 0; i < 3; ++i) {
    suffix += kLetters[uniform(kLetters.size())];
    suffix += char('0' + uniform(10));
  }
  // Number 42 gives "CAS-00042-" plus the suffix, which has 24 * 10 cubed, or 13,824,000, forms.
  return fmt::format("CAS-{:05d}-{}", num, suffix);
}

Obj* createObject(Tx& tx, std::string_view clsName, const Props& props, const Rels& rels,
                  const Actor& actor, const CreateOpts& opts) {
  const Class* cls = classByName(clsName);
  if (!cls) throw Error("unbekannte Klasse");
  // Adding under a taken id would replace that object.
  if (!opts.ID.empty() && tx.Get(opts.ID)) throw Error("Objekt-ID bereits vergeben");
  Obj o;
  o.ID = opts.ID;
  o.Class = cls->name;
  o.CreatedBy = actor.ID;

  Json tplActivities = Json::array();
  if (!opts.Template.empty()) {
    const Obj* tpl = tx.Get(opts.Template);
    if (!tpl || tpl->Class != "Template") throw Error("Vorlage nicht gefunden");
    if (tpl->S("targetClass") != cls->name) throw Error("Vorlage passt nicht zur Klasse");
    const Cleaned values = templateValues(*tpl);
    apply(o, values.P, values.Rel);
    if (auto a = tpl->P.find("activities"); a != tpl->P.end() && a->second.is_array()) {
      tplActivities = a->second;
    }
  }
  // Applied after the template, so the caller's values win and an empty relation list can remove
  // one the template set.
  apply(o, props, rels);
  // Set after both sources, so a known actor replaces any "createdBy" they carried.
  if (!actor.ID.empty()) o.Rel["createdBy"] = {actor.ID};
  checkRels(tx, cls->name, o.Rel);

  const Time start = tx.now();
  const bool workOrActivity = cls->kind == "workitem" || cls->kind == "activity";
  if (workOrActivity || cls->name == "KnowledgeArticle") o.Num = tx.NextNum();
  if ((cls->name == "Incident" || cls->name == "ServiceRequest") &&
      tx.SettingStr("ticketFormat", "") == "cas") {
    o.P["ticketNo"] = casTicketNo(o.Num);
  }
  applyDefaults(tx, o);
  if (workOrActivity) {
    // A derived customer replaces a given one; an empty result leaves the relation as it was.
    if (std::string org = derivedOrg(tx, o); !org.empty()) o.Rel["org"] = {org};
  }
  if (cls->name == "Incident") {
    // The service levels select on the finished ticket, its customer included.
    o.Created = start;
    o.SetT("targetResolutionTime", resolutionTarget(tx, o));
  }
  validateRequired(*cls, o);
  if (cls->name == "Calendar") checkCalendarHours(o);
  // A customer's agent key lives among the secrets: a given one moves there, else one is made.
  std::string newAgentKey;
  if (cls->name == "Organisation") {
    newAgentKey = o.S("agentKey");
    if (newAgentKey.empty()) newAgentKey = randToken(18);
    o.P.erase("agentKey");
  }

  // The creation time is the start time, so that the target resolution time of an update
  // (creation plus minutes) agrees with the one set here.
  o.Created = start;
  // The local object is moved from here, so everything below must use the stored one.
  Obj* made = tx.Add(std::move(o));
  if (!newAgentKey.empty()) setAgentKey(tx, made->ID, newAgentKey);
  addHist(tx, *made, actor, "Erstellt", {});
  if (cls->kind == "workitem") addLog(tx, *made, actor, "status", "Datensatz erstellt", false, 0);
  int64_t n = 0;
  for (const Json& entry : tplActivities) {
    // Counts skipped entries too: an object, a text and an object give the activities 1 and 3.
    ++n;
    if (entry.is_object()) {
      addActivity(tx, *made, entry.get_ref<const Json::object_t&>(), n, actor);
    }
  }
  if (!opts.NoWorkflows) runWorkflows(tx, *made, "created", {}, actor);
  progress(tx, *made);
  announce(tx, *made, "created", {});
  return made;
}

}  // namespace pelkar
