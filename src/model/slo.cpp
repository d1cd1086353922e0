#include "model/slo.h"

#include <algorithm>
#include <cstdint>

#include "base/json.h"
#include "model/business_hours.h"
#include "model/classes.h"
#include "model/criteria.h"
#include "model/status.h"
#include "store/store.h"

namespace pelkar {

namespace {

const Json& prop(const Obj& o, std::string_view key) {
  static const Json kNull;
  auto it = o.P.find(key);
  return it == o.P.end() ? kNull : it->second;
}

}  // namespace

void SLOInst::writeJson(JsonWriter& w) const {
  w.beginObject();
  w.key("slo");
  w.string(SLO);
  w.key("name");
  w.string(Name);
  w.key("metric");
  w.string(Metric);
  w.key("start");
  w.time(Start);
  w.key("target");
  w.time(Target);
  w.key("warn");
  w.time(Warn);
  if (End) {
    w.key("end");
    w.time(*End);
  }
  w.key("status");
  w.string(Status);
  if (!Problem.empty()) {
    w.key("problem");
    w.string(Problem);
  }
  w.endObject();
}

// An enabled objective and what its evaluation reads of it, its queue and its calendar.
struct SLOPlan::Objective {
  std::string id, name, metric, targetClass;
  std::vector<Criterion> criteria;  // the queue's
  int64_t target = 0, warning = 0;
  size_t calendar = SIZE_MAX;  // into calendars_; SIZE_MAX: none
};

// A calendar of the objectives: its properties (all that the walk reads) and what of them
// does not read.
struct SLOPlan::Calendar {
  std::string id;
  Obj props;
  std::string problem;
};

SLOPlan::SLOPlan(const Tx& tx) {
  for (const Obj* slo : tx.Live("SLO")) {
    if (!slo->B("enabled")) continue;
    const Obj* queue = tx.Get(slo->R1("queue"));
    if (!queue) continue;
    Objective& ob = objectives_.emplace_back();
    ob.id = slo->ID;
    ob.name = slo->S("displayName");
    ob.metric = slo->S("metric");
    ob.targetClass = queue->S("targetClass");
    ob.criteria = criteriaFromAny(prop(*queue, "criteria"));
    ob.target = slo->I("targetMinutes");
    ob.warning = slo->I("warningMinutes");
    if (const Obj* cal = tx.Get(slo->R1("calendar"))) {
      // Objectives mostly share a calendar or two.
      auto same = std::find_if(calendars_.begin(), calendars_.end(),
                               [&](const Calendar& c) { return c.id == cal->ID; });
      ob.calendar = size_t(same - calendars_.begin());
      if (same == calendars_.end()) {
        Calendar& c = calendars_.emplace_back();
        c.id = cal->ID;
        c.props.P = cal->P;
        c.problem = calendarProblem(*cal);
      }
    }
  }
}

SLOPlan::SLOPlan(SLOPlan&&) noexcept = default;
SLOPlan& SLOPlan::operator=(SLOPlan&&) noexcept = default;
SLOPlan::~SLOPlan() = default;

SLOPlan::Pick SLOPlan::pick(const Tx& tx, const Obj& o, const Time& now) const {
  Pick p;
  if (!o.S("imported").empty()) return p;
  evalCtx ctx{"", now, &tx};
  ctx.inServiceLevels = true;
  for (size_t i = 0; i < objectives_.size(); ++i) {
    const Objective& ob = objectives_[i];
    if (classMatches(o.Class, ob.targetClass) && matchAll(o, ob.criteria, ctx)) {
      p.objectives.push_back(i);
    }
  }
  if (p.objectives.empty()) return p;
  p.created = o.Created;
  p.responded = o.T("firstResponseDate");
  p.resolved = o.T("resolvedDate");
  p.completed = o.T("completedDate");
  p.finished = isFinishedStatus(o.S("status"));
  return p;
}

std::vector<SLOInst> SLOPlan::instances(const Pick& pick, const Time& now) const {
  std::vector<SLOInst> out;
  for (size_t i : pick.objectives) {
    const Objective& ob = objectives_[i];
    const Calendar* cal = ob.calendar == SIZE_MAX ? nullptr : &calendars_[ob.calendar];
    const Obj* walk = cal ? &cal->props : nullptr;
    SLOInst in;
    in.SLO = ob.id;
    in.Name = ob.name;
    in.Metric = ob.metric;
    in.Start = pick.created;
    in.Target = addBusinessMinutes(walk, pick.created, ob.target);
    in.Warn = addBusinessMinutes(walk, pick.created, ob.target - ob.warning);
    if (cal) in.Problem = cal->problem;
    Time end;
    if (in.Metric == "response") {
      end = pick.responded;
    } else {
      end = pick.resolved;
      if (end.isZero()) end = pick.completed;
    }
    if (!end.isZero()) {
      in.End = end;
      in.Status = end > in.Target ? "breached" : "met";
    } else if (pick.finished) {
      in.Status = "met";
    } else if (now > in.Target) {
      in.Status = "breached";
    } else if (now > in.Warn) {
      in.Status = "warning";
    } else {
      in.Status = "active";
    }
    out.push_back(std::move(in));
  }
  return out;
}

std::vector<SLOInst> sloInstances(const Tx& tx, const Obj& o, const Time& now) {
  const SLOPlan plan(tx);
  return plan.instances(plan.pick(tx, o, now), now);
}

}  // namespace pelkar
