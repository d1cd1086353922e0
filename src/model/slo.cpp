#include "model/slo.h"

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

std::vector<SLOInst> sloInstances(const Tx& tx, const Obj& o, const Time& now) {
  std::vector<SLOInst> out;
  if (!o.S("imported").empty()) return out;
  evalCtx ctx{"", now, &tx};
  ctx.inServiceLevels = true;
  for (const Obj* slo : tx.Live("SLO")) {
    if (!slo->B("enabled")) continue;
    const Obj* queue = tx.Get(slo->R1("queue"));
    if (!queue || !classMatches(o.Class, queue->S("targetClass"))) continue;
    if (!matchAll(o, criteriaFromAny(prop(*queue, "criteria")), ctx)) continue;
    const Obj* cal = tx.Get(slo->R1("calendar"));
    const int64_t target = slo->I("targetMinutes");

    SLOInst in;
    in.SLO = slo->ID;
    in.Name = slo->S("displayName");
    in.Metric = slo->S("metric");
    in.Start = o.Created;
    in.Target = addBusinessMinutes(cal, o.Created, target);
    in.Warn = addBusinessMinutes(cal, o.Created, target - slo->I("warningMinutes"));
    if (cal) in.Problem = calendarProblem(*cal);
    Time end;
    if (in.Metric == "response") {
      end = o.T("firstResponseDate");
    } else {
      end = o.T("resolvedDate");
      if (end.isZero()) end = o.T("completedDate");
    }
    if (!end.isZero()) {
      in.End = end;
      in.Status = end > in.Target ? "breached" : "met";
    } else if (isFinishedStatus(o.S("status"))) {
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

}  // namespace pelkar
