// Business hours, service-level instances, the "@slo" criterion and the two job rules.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "model/business_hours.h"
#include "model/create.h"
#include "model/criteria.h"
#include "model/jobs.h"
#include "model/priority.h"
#include "model/slo.h"
#include "model/update.h"
#include "store/store.h"
#include "support/time_at.h"
#include "wi_fixture.h"

namespace pelkar {
namespace {

using testing::at;
using wi::ScopedEnv;

// Checks how calendars, priorities and service-level objectives become deadlines, and what the
// jobs do when those deadlines pass. The calendar functions are called directly. The other tests
// build queues, objectives and tickets in the fixture's store, where an objective reaches a ticket
// through the class and criteria of its queue. Most times are minutes counted from one fixed
// start, which makes the expected states simple arithmetic. Tests of kept plans and of the pass
// use several transactions, because they depend on what changes between one and the next.
Time plusMin(const Time& t, int64_t m) {
  return t.add(std::chrono::minutes(m));
}

TEST(BusinessHours, WalksWorkdaysInLocalTime) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  // A calendar without hours or workdays of its own uses Monday to Friday, 08:00 to 17:00, local
  // time. From Friday 16:30, 120 minutes use 30 until 17:00 and the other 90 on Monday, ending at
  // 09:30, which is 08:30Z in winter. Workdays without a number fall back to Monday to Friday,
  // while an end that is not after the start makes the calendar run around the clock.
  struct Case {
    const char* name;
    Props cal;  // empty: no calendar at all
    const char* start;
    int64_t minutes;
    const char* want;
  } cases[] = {
      {"no calendar", {}, "2025-03-05T16:00:00+01:00", 240, "2025-03-05T19:00:00Z"},
      {"friday to monday",
       {{"displayName", "K"}},
       "2025-03-07T16:30:00+01:00",
       120,
       "2025-03-10T08:30:00Z"},
      {"spring DST weekend",
       {{"displayName", "K"}},
       "2025-03-28T16:30:00+01:00",
       120,
       "2025-03-31T07:30:00Z"},  // Monday 09:30 summer time
      {"autumn DST weekend",
       {{"displayName", "K"}},
       "2025-10-24T16:30:00+02:00",
       120,
       "2025-10-27T08:30:00Z"},  // Monday 09:30 winter time
      {"saturday", {{"displayName", "K"}}, "2025-03-08T10:00:00+01:00", 60, "2025-03-10T08:00:00Z"},
      {"holiday",
       {{"holidays", "2025-12-01\n  2025-12-25  \n"}},
       "2025-12-24T16:30:00+01:00",
       60,
       "2025-12-26T07:30:00Z"},
      {"every day",
       {{"workdays", "1,2,3,4,5,6,7"}},
       "2025-03-08T10:00:00+01:00",
       60,
       "2025-03-08T10:00:00Z"},
      {"sunday only", {{"workdays", "7"}}, "2025-03-08T10:00:00+01:00", 60, "2025-03-09T08:00:00Z"},
      {"no numbers",
       {{"workdays", "Mo,Di"}},
       "2025-03-08T10:00:00+01:00",
       60,
       "2025-03-10T08:00:00Z"},
      {"hours not increasing",
       {{"start", "17:00"}, {"end", "08:00"}},
       "2025-03-08T10:00:00+01:00",
       60,
       "2025-03-08T10:00:00Z"},
      {"all day", {{"allDay", true}}, "2025-03-08T10:00:00+01:00", 60, "2025-03-08T10:00:00Z"},
      {"own hours",
       {{"start", "9:00"}, {"end", "12:30"}},
       "2025-03-07T12:00:00+01:00",
       60,
       "2025-03-10T08:30:00Z"},
  };
  for (const Case& c : cases) {
    Obj cal;
    cal.Class = "Calendar";
    cal.P = c.cal;
    // An empty map means that no calendar is passed, and the minutes then run around the clock. To
    // test the default hours a row needs at least one property, which is why several carry only a
    // displayName.
    Time got = addBusinessMinutes(c.cal.empty() ? nullptr : &cal, at(c.start), c.minutes);
    EXPECT_EQ(formatRFC3339(got), c.want) << c.name;
  }
}

TEST(BusinessHours, CalendarWithoutUsableDaysEndsAfterTheWalk) {
  ScopedEnv utc("TZ", "UTC");
  Obj cal;
  cal.Class = "Calendar";
  // These parse as numbers, so the fallback to Monday to Friday that "Mo,Di" gets does not apply,
  // yet no weekday ever matches them. Only the limit on the number of days ends the walk.
  cal.P = {{"workdays", "-1,-2"}};
  Time got = addBusinessMinutes(&cal, at("2025-01-01T10:00:00Z"), 60);
  EXPECT_EQ(formatRFC3339(got), "2035-01-09T00:00:00Z");  // 3,660 days on, at midnight
}

// The second argument is the value returned for unreadable text; 7 is used because no readable row
// yields it. Blanks around the time are accepted but not inside it. The hour is not limited to 24,
// so "25:00" gives 25 * 60 = 1500, and "8:5" reads as 485 although the calendar field refuses it
// on input.
TEST(BusinessHours, ParseHM) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {{"8:30", 510}, {" 9:00 ", 540}, {"25:00", 1500}, {"8:5", 485},
               {"08.30", 7},  {"", 7},         {"8:30:00", 7},  {"8: 30", 7}};
  for (const Case& c : cases) EXPECT_EQ(parseHM(c.in, 7), c.want) << c.in;
}

// A stored calendar value its form does not read is named with what the walk uses instead.
TEST(BusinessHours, CalendarProblemNamesTheUnreadableValue) {
  // With allDay set the start is not used, so an unreadable one gives no message. Blank lines
  // between holidays are no problem either.
  struct Case {
    Props cal;
    const char* want;  // empty: every value reads
  } cases[] = {
      {{{"workdays", "1,2,3,4,5"}, {"start", "08:00"}, {"end", "17:00"}}, ""},
      {{{"holidays", "2026-12-24\n\n2026-12-25"}}, ""},
      {{{"allDay", true}, {"start", "25:99"}}, ""},
      {{{"start", "25:99"}},
       "Kalender „Büro“: Arbeitsbeginn (HH:MM) „25:99“ ist nicht lesbar; die Zielzeiten werden "
       "mit 08:00 berechnet, bis der Wert im Kalender berichtigt ist"},
      {{{"workdays", "Montag bis Freitag"}},
       "Kalender „Büro“: Arbeitstage (1=Mo … 7=So) „Montag bis Freitag“ ist nicht lesbar; die "
       "Zielzeiten werden mit Montag bis Freitag berechnet, bis der Wert im Kalender berichtigt "
       "ist"},
      {{{"end", "17.00"}},
       "Kalender „Büro“: Arbeitsende (HH:MM) „17.00“ ist nicht lesbar; die Zielzeiten werden mit "
       "17:00 berechnet, bis der Wert im Kalender berichtigt ist"},
      {{{"holidays", "2026-12-24\nHeiligabend"}},
       "Kalender „Büro“: Feiertag „Heiligabend“ ist nicht lesbar; die Zielzeiten werden mit "
       "diesem Tag als Arbeitstag berechnet, bis der Wert im Kalender berichtigt ist"},
      {{{"start", "17:00"}, {"end", "08:00"}},
       "Kalender „Büro“: das Arbeitsende liegt nicht nach dem Arbeitsbeginn; die Zielzeiten "
       "werden rund um die Uhr berechnet"},
  };
  for (const Case& c : cases) {
    Obj cal;
    cal.Class = "Calendar";
    cal.P = c.cal;
    // Set after the row's properties are copied, because the assignment above replaces the whole
    // map. Each message quotes this name.
    cal.P["displayName"] = "Büro";
    EXPECT_EQ(calendarProblem(cal), c.want) << Json(c.cal).dump();
  }
}

// Supplies the builders and the start time that these tests and the job tests below share.
// Objectives made here have no calendar; a test that needs one sets the relation afterwards.
class ServiceLevels : public wi::WorkItemTest {
 protected:
  // A queue for `cls` with the criteria, and an objective of 240 minutes around the clock
  // that warns 60 minutes before.
  std::string objective(Tx& tx, const std::string& cls, Json criteria = Json::array(),
                        Props extra = {}) {
    // The queue has to exist first, because the objective is linked to it by id. Without that
    // relation the objective would apply to nothing.
    const Obj* q =
        add(tx, "Queue",
            {{"displayName", "Q"}, {"targetClass", cls}, {"criteria", std::move(criteria)}});
    Props p{{"displayName", "Lösung 4h"},
            {"enabled", true},
            {"metric", "resolution"},
            {"targetMinutes", 240},
            {"warningMinutes", 60}};
    // Written after the defaults, so a caller can replace one of them, for example the metric with
    // "response", and keep the others.
    for (auto& [k, v] : extra) p[k] = v;
    return add(tx, "SLO", p, {{"queue", {q->ID}}})->ID;
  }
  // Adds the ticket straight to the transaction instead of going through createObject. Created is
  // therefore exactly t0, and no targetResolutionTime is stored.
  const Obj* incident(Tx& tx, Props p = {}) {
    Obj o;
    o.Class = "Incident";
    o.Created = t0;
    o.P = std::move(p);
    return tx.Add(std::move(o));
  }
  // A Monday. With the default objective the warning falls at 11:00Z and the target at 12:00Z.
  const Time t0 = at("2025-03-03T08:00:00Z");
};

TEST_F(ServiceLevels, StatusFollowsTimeAndEnd) {
  write([&](Tx& tx) {
    objective(tx, "Incident");
    // The warning starts at minute 180 and the target is minute 240, so minutes 100, 200 and 300
    // give the three open states. Once there is an end date, it decides instead of the current
    // time: 11:50 is minute 230 and met, 12:10 is minute 250 and breached, both seen at minute
    // 300. A closed ticket without a date counts as met and has no End.
    struct Case {
      const char* name;
      Props p;
      int64_t nowMin;
      const char* status;
      bool end;
    } cases[] = {
        {"early", {}, 100, "active", false},
        {"warning", {}, 200, "warning", false},
        {"late", {}, 300, "breached", false},
        {"resolved in time", {{"resolvedDate", "2025-03-03T11:50:00Z"}}, 300, "met", true},
        {"resolved late", {{"resolvedDate", "2025-03-03T12:10:00Z"}}, 300, "breached", true},
        {"closed without date", {{"status", "Closed"}}, 300, "met", false},
        {"completed date", {{"completedDate", "2025-03-03T09:00:00Z"}}, 300, "met", true},
    };
    for (const Case& c : cases) {
      std::vector<SLOInst> in = sloInstances(tx, *incident(tx, c.p), plusMin(t0, c.nowMin));
      ASSERT_EQ(in.size(), 1u) << c.name;
      EXPECT_EQ(in[0].Status, c.status) << c.name;
      EXPECT_EQ(in[0].End.has_value(), c.end) << c.name;
      EXPECT_EQ(in[0].Target, plusMin(t0, 240));
      EXPECT_EQ(in[0].Warn, plusMin(t0, 180));
    }
    // An imported ticket gets no instances at all, even with a matching objective in place.
    EXPECT_TRUE(sloInstances(tx, *incident(tx, {{"imported", "x"}}), t0).empty());
    std::string out;
    JsonWriter w(out);
    sloInstances(tx, *incident(tx), plusMin(t0, 1))[0].writeJson(w);
    // The closing brace is part of the searched text: with a readable calendar, nothing may follow
    // the status.
    EXPECT_NE(
        out.find(
            R"("target":"2025-03-03T12:00:00Z","warn":"2025-03-03T11:00:00Z","status":"active"})"),
        std::string::npos)
        << out;
  });
}

TEST_F(ServiceLevels, AnUnreadableCalendarIsReportedBesideTheDeadline) {
  write([&](Tx& tx) {
    const std::string slo = objective(tx, "Incident");
    const Obj* cal = add(tx, "Calendar", {{"displayName", "Büro"}, {"start", "08:00"}});
    // The builder takes no calendar, so the relation is added to the stored objective here.
    tx.Mut(tx.Get(slo))->Rel["calendar"] = {cal->ID};
    const Obj* o = incident(tx);
    EXPECT_EQ(sloInstances(tx, *o, t0)[0].Problem, "");
    std::string out;
    JsonWriter w(out);
    sloInstances(tx, *o, t0)[0].writeJson(w);
    EXPECT_EQ(out.find("problem"), std::string::npos) << out;

    // Changed after the objective has already been evaluated in this transaction, so the next call
    // must read the calendar again. The ticket still gets a deadline and an "active" status, with
    // the problem reported next to them.
    tx.Mut(cal)->P["start"] = "25:99";
    const SLOInst in = sloInstances(tx, *o, t0)[0];
    EXPECT_NE(in.Problem.find("Arbeitsbeginn (HH:MM) „25:99“ ist nicht lesbar"), std::string::npos)
        << in.Problem;
    // Both writers append to the same string. Without clearing it, the search below would also run
    // over the first output.
    out.clear();
    JsonWriter w2(out);
    in.writeJson(w2);
    EXPECT_NE(out.find(R"("status":"active","problem":"Kalender)"), std::string::npos) << out;
  });
}

// The deadline stored with a ticket is the one its service level counts: the earliest
// resolution objective that selects it, in its calendar's business time, kept so through its
// updates; a first-response objective does not count, and without a resolution objective the
// priority's plain minutes do.
TEST_F(ServiceLevels, TheTicketsDeadlineIsTheOneItsServiceLevelCounts) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  write([&](Tx& tx) {
    const auto stored = [](const Obj& o) { return o.T("targetResolutionTime"); };
    // Recomputes the deadline of one objective for comparison with the stored one, which has whole
    // seconds only. If the objective does not apply, the result is a zero Time, which cannot equal
    // a stored deadline.
    const auto target = [&](const Obj& o, const std::string& slo) {
      for (const SLOInst& in : sloInstances(tx, o, tx.now()))
        if (in.SLO == slo) return in.Target.truncateToSeconds();
      return Time();
    };
    const Rels who{{"affectedUser", {user(tx, "Uwe")->ID}}};
    const auto ticket = [&] {
      return createObject(tx, "Incident", {{"title", "X"}, {"classification", "cls.print"}}, who,
                          tech);
    };
    // Has to be made before the first objective is added, so that its deadline can come only from
    // the minutes of its priority.
    Obj* plain = ticket();
    EXPECT_EQ(stored(*plain), plain->Created.truncateToSeconds().add(std::chrono::minutes(
                                  resolutionMinutes(tx, plain->I("priority")))));

    // One minute of business time a day: a day's target lies far beyond the plain hours.
    const Obj* cal = add(tx, "Calendar",
                         {{"displayName", "Kurz"},
                          {"workdays", "1,2,3,4,5,6,7"},
                          {"start", "10:00"},
                          {"end", "10:01"}});
    // Without a calendar, 100,000 minutes are about 69 days. The next objective's 30 minutes take
    // about 30 days at one business minute a day, so it is still the earlier of the two.
    const std::string slow = objective(tx, "Incident", Json::array(), {{"targetMinutes", 100000}});
    const std::string tight =
        objective(tx, "Incident", Json::parse(R"([{"field":"title","op":"eq","value":"X"}])"),
                  {{"targetMinutes", 30}});
    tx.Mut(tx.Get(tight))->Rel["calendar"] = {cal->ID};
    // Due after one minute, so it would win at once if response objectives counted towards the
    // stored deadline.
    objective(tx, "Incident", Json::array(), {{"metric", "response"}, {"targetMinutes", 1}});

    Obj* o = ticket();
    EXPECT_EQ(stored(*o), target(*o, tight));
    // Shows that the calendar was used: 30 plain minutes would end within the hour, not after more
    // than 20 days.
    EXPECT_GT(stored(*o), o->Created.add(std::chrono::hours(24 * 20)));
    // Urgency feeds the priority, and the priority's plain minutes must not replace the
    // objective's deadline during the update.
    updateObject(tx, *o, {{"urgency", "1"}}, {}, tech);
    EXPECT_EQ(stored(*o), target(*o, tight));
    // Out of the tight objective's queue, the slow one counts.
    updateObject(tx, *o, {{"title", "Y"}}, {}, tech);
    EXPECT_EQ(stored(*o), target(*o, slow));
    EXPECT_EQ(stored(*o), o->Created.truncateToSeconds().add(std::chrono::minutes(100000)));
  });
}

TEST_F(ServiceLevels, OnlyEnabledObjectivesOfMatchingQueuesApply) {
  write([&](Tx& tx) {
    // Each of the four objectives stays out for a different reason. Here enabled holds the text
    // "true", and only a real boolean switches an objective on.
    objective(tx, "Incident", Json::array(), {{"enabled", "true"}});
    objective(tx, "ServiceRequest");
    add(tx, "SLO", {{"enabled", true}, {"targetMinutes", 10}});  // no queue
    // A queue for WorkItem also takes incidents, so only the criterion keeps the untitled one out.
    // The title "x" then matches "X", which shows that eq ignores case.
    objective(tx, "WorkItem", Json::parse(R"([{"field":"title","op":"eq","value":"X"}])"));
    EXPECT_TRUE(sloInstances(tx, *incident(tx), t0).empty());
    EXPECT_EQ(sloInstances(tx, *incident(tx, {{"title", "x"}}), t0).size(), 1u);
  });
}

TEST_F(ServiceLevels, WarningBoundaries) {
  write([&](Tx& tx) {
    // With no lead time the warning and the target coincide, so the state goes from active at
    // minute 239 to breached at minute 241 with no warning between them.
    objective(tx, "Incident", Json::array(), {{"warningMinutes", 0}});
    const Obj* o = incident(tx);
    EXPECT_EQ(sloInstances(tx, *o, plusMin(t0, 239))[0].Status, "active");
    EXPECT_EQ(sloInstances(tx, *o, plusMin(t0, 241))[0].Status, "breached");
    // A lead of 300 minutes on a target of 240 puts the warning an hour before the ticket was
    // created, so the ticket is in warning from its first minute.
    tx.Mut(tx.Live("SLO")[0])->P["warningMinutes"] = 300;
    EXPECT_EQ(sloInstances(tx, *o, plusMin(t0, 1))[0].Status, "warning");
  });
}

TEST_F(ServiceLevels, SloCriterionTestsTheWorstStatus) {
  write([&](Tx& tx) {
    objective(tx, "Incident");
    // Far from due at minute 300, while the first objective is already breached. The criterion
    // therefore matches "breached" and not "active", although one of the two objectives is active.
    objective(tx, "Incident", Json::array(), {{"targetMinutes", 100000}});
    const Obj* o = incident(tx);
    // No objective covers this class, so its state is empty and a search for the empty value finds
    // it.
    const Obj* none = add(tx, "Problem");
    evalCtx late{"", plusMin(t0, 300), &tx};
    EXPECT_FALSE(matchOne(*o, {"@slo", "", "breached"}, late));  // no application
    EXPECT_FALSE(matchOne(*o, {"@slo", "", "breached"}, evalCtxFor(tx)));
    // The transaction alone is not enough: the same context matched nothing until this flag was
    // set.
    late.serviceLevels = true;
    EXPECT_TRUE(matchOne(*o, {"@slo", "", "breached"}, late));
    EXPECT_TRUE(matchOne(*o, {"@slo", "ne", "breached"}, late));  // always equality
    EXPECT_FALSE(matchOne(*o, {"@slo", "", "active"}, late));
    EXPECT_TRUE(matchOne(*none, {"@slo", "", ""}, late));
    EXPECT_FALSE(matchOne(*o, {"@slo", "", "breached"}, evalCtx{"", plusMin(t0, 300)}));
  });
  // Where an App holds the store, rules get service levels from their transaction.
  attachEvents();
  // evalCtxFor takes its time from the transaction, so the clock has to stand at minute 300 for
  // the incident to count as breached.
  store().setClock([&] { return plusMin(t0, 300); });
  write([&](Tx& tx) {
    const Obj* o = tx.Live("Incident")[0];
    EXPECT_TRUE(matchOne(*o, {"@slo", "", "breached"}, evalCtxFor(tx)));
  });
}

TEST_F(ServiceLevels, SloInsideAQueueOfAnObjectiveEnds) {
  write([&](Tx& tx) {
    // The objective's own queue asks for "@slo": inside the computation that matches
    // nothing, so the objective does not apply and the evaluation ends.
    objective(tx, "Incident", Json::parse(R"([{"field":"@slo","value":""}])"));
    // The second queue uses "ne" because a nested "@slo" must match nothing for that operator too.
    // If the result were negated, this objective would apply and the list below would not be
    // empty.
    objective(tx, "Incident", Json::parse(R"([{"field":"@slo","op":"ne","value":"x"}])"));
    const Obj* o = incident(tx);
    const evalCtx ctx{"", plusMin(t0, 300), &tx, true};
    EXPECT_TRUE(sloInstances(tx, *o, ctx.now).empty());
    // Outside the computation the criterion works as usual: no objective applies, so the state is
    // empty and the empty value selects the incident.
    std::vector<const Obj*> rows = queryObjects(tx, "Incident", {{"@slo", "", ""}}, ctx);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], o);
  });
}

// The plan kept between transactions is made again after each change of what it read,
// including an object its relation named before it existed.
TEST_F(ServiceLevels, AKeptPlanFollowsItsObjectiveQueueAndCalendar) {
  ScopedEnv utc("TZ", "UTC");
  std::string slo, queue, inc;
  write([&](Tx& tx) {
    slo = objective(tx, "Incident", Json::array(), {{"targetMinutes", 600}});
    queue = tx.Get(slo)->R1("queue");
    // Names a calendar that does not exist yet. Until it does, the 600 minutes run around the
    // clock and end at 18:00Z.
    tx.Mut(tx.Get(slo))->Rel["calendar"] = {"cal.later"};
    inc = incident(tx)->ID;
  });
  // The deadline of the objective, or "" when it does not apply.
  auto target = [&] {
    // Reads in a transaction of its own, so it depends on what is kept after the write and not on
    // objects that a write still holds.
    return store().Read([&](const Tx& tx) {
      const std::vector<SLOInst> in = sloInstances(tx, *tx.Get(inc), t0);
      return in.empty() ? std::string() : formatRFC3339(in[0].Target);
    });
  };
  const std::string plain = "2025-03-03T18:00:00Z";
  const std::string business = "2025-03-04T09:00:00Z";  // 540 minutes on Monday, 60 on Tuesday
  // The steps build on each other and must stay in this order. The shorter objective ends at
  // 09:00Z, for example, and its calendar already runs around the clock by then.
  const struct {
    const char* name;
    std::function<void(Tx&)> change;
    std::string want;
  } steps[] = {
      {"calendar missing", [](Tx&) {}, plain},
      {"calendar appears",
       [](Tx& tx) {
         // Only the id and the class are set, so the default hours apply: 540 minutes fit into
         // Monday, and the last 60 end on Tuesday at 09:00.
         Obj cal;
         cal.ID = "cal.later";
         cal.Class = "Calendar";
         tx.Add(std::move(cal));
       },
       business},
      {"calendar around the clock", [](Tx& tx) { tx.Mut("cal.later")->P["allDay"] = true; }, plain},
      {"objective shorter", [&](Tx& tx) { tx.Mut(slo)->P["targetMinutes"] = 60; },
       "2025-03-03T09:00:00Z"},
      {"queue of another class",
       [&](Tx& tx) { tx.Mut(queue)->P["targetClass"] = "ServiceRequest"; }, ""},
  };
  for (const auto& step : steps) {
    write(step.change);
    // The first read after a change has to make the plan again; the second must get the same
    // answer from the plan kept by the first.
    EXPECT_EQ(target(), step.want) << step.name;
    EXPECT_EQ(target(), step.want) << step.name << ", again";
  }
  // The pointer is only compared, not followed. Two reads with no write between them must get the
  // same plan object, which shows that it is reused and not rebuilt for each read.
  const SLOPlan* kept = store().Read([](const Tx& tx) { return SLOPlan::current(tx).get(); });
  EXPECT_EQ(store().Read([](const Tx& tx) { return SLOPlan::current(tx).get(); }), kept);
  // What the transaction holds for changing is read as it stands now.
  write([&](Tx& tx) {
    // The queue is changed and evaluated in the same transaction, so a plan kept from before the
    // change would still leave the ticket out.
    tx.Mut(queue)->P["targetClass"] = "Incident";
    EXPECT_EQ(sloInstances(tx, *tx.Get(inc), t0).size(), 1u);
  });
  EXPECT_EQ(target(), "2025-03-03T09:00:00Z");
}

// Every store counts its marks from the start, so two fresh stores agree on them, and the
// second may even take the first one's place in memory.
TEST_F(ServiceLevels, AKeptPlanServesOnlyItsOwnStore) {
  // The two rounds use the same ids and the same steps and differ only in the target minutes. A
  // plan carried over from the first store would give the second a deadline after 60 minutes
  // instead of 120. Each store is destroyed at the end of its round, which is what frees its place
  // in memory.
  for (const int64_t minutes : {60, 120}) {
    Data seed;
    // Fills the seed data directly with fixed ids, so that nothing but the minutes differs between
    // the two stores.
    auto put = [&](const char* id, const char* cls, Props p, Rels r = {}) {
      Obj o;
      o.ID = id;
      o.Class = cls;
      o.Created = t0;
      o.P = std::move(p);
      o.Rel = std::move(r);
      seed.Objects.emplace(id, std::move(o));
    };
    put("q", "Queue", {{"targetClass", "Incident"}});
    put("s", "SLO", {{"enabled", true}, {"targetMinutes", minutes}}, {{"queue", {"q"}}});
    put("i", "Incident", {});
    const std::unique_ptr<Store> s = ScratchStore(store(), std::move(seed));
    const Time got =
        s->Read([&](const Tx& tx) { return sloInstances(tx, *tx.Get("i"), t0)[0].Target; });
    EXPECT_EQ(formatRFC3339(got), formatRFC3339(plusMin(t0, minutes)));
  }
}

class Jobs : public ServiceLevels {};

TEST_F(Jobs, AutoCloseAfterTheSetDays) {
  const Time now = at("2025-03-20T12:00:00Z");
  // A ticket closes only when more than the set number of days has passed: exactly 7 days is not
  // enough, one second more is. Zero and negative settings switch closing off. 2.9 is cut to 2, so
  // a ticket resolved 2 days and 1 hour ago closes, and one resolved 1 day and 23 hours ago stays.
  // The text "3" is ignored, which is why a ticket resolved four and a half days ago stays open
  // under the default.
  struct Case {
    Json setting;  // null: unset
    const char* resolved;
    const char* status;
    bool closes;
  } cases[] = {
      {nullptr, "2025-03-13T12:00:00Z", "Resolved", false},  // exactly 7 days
      {nullptr, "2025-03-13T11:59:59Z", "Resolved", true},
      {nullptr, "2025-03-01T00:00:00Z", "Open", false},
      {nullptr, "", "Resolved", false},
      {0, "2025-01-01T00:00:00Z", "Resolved", false},
      {-3, "2025-01-01T00:00:00Z", "Resolved", false},
      {2.9, "2025-03-18T11:00:00Z", "Resolved", true},  // counts as 2
      {2.9, "2025-03-18T13:00:00Z", "Resolved", false},
      {"3", "2025-03-16T00:00:00Z", "Resolved", false},  // a text counts as unset (7)
  };
  for (const Case& c : cases) {
    write([&](Tx& tx) {
      if (c.setting.is_null())
        tx.Settings().erase("incidentCloseDays");
      else
        tx.Settings()["incidentCloseDays"] = c.setting;
      const Obj* o = incident(tx, {{"status", c.status}, {"resolvedDate", c.resolved}});
      autoCloseJob(tx, now);
      EXPECT_EQ(o->S("status") == "Closed", c.closes) << c.setting << " " << c.resolved;
      if (c.closes) {
        EXPECT_EQ(o->History.back().By, "Pelkar");
      }
      // The rows share one store. Without this, a ticket left unclosed would be seen again by the
      // job under the next row's setting.
      tx.Mut(o)->Deleted = true;
    });
  }
}

// A calendar changed after a ticket was made moves its stored deadline with the pass, as it
// moves the service-level table; a pass after that, and a ticket that never had one, leave
// the ticket as it is.
TEST_F(Jobs, ThePassMovesADeadlineThatItsCalendarMoved) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  // Both tests that run sloFlagPass make this call first, before a ticket is written.
  indexOpenWorkItems(store());
  std::string id, bare, cal;
  write([&](Tx& tx) {
    const std::string slo = objective(tx, "Incident", Json::array(), {{"targetMinutes", 600}});
    cal = add(tx, "Calendar",
              {{"displayName", "Büro"},
               {"workdays", "1,2,3,4,5,6,7"},
               {"start", "08:00"},
               {"end", "17:00"}})
              ->ID;
    tx.Mut(tx.Get(slo))->Rel["calendar"] = {cal};
    id = createObject(tx, "Incident", {{"title", "X"}, {"classification", "cls.print"}},
                      {{"affectedUser", {user(tx, "Uwe")->ID}}}, tech)
             ->ID;
    // Added without createObject, so it has no stored deadline for the pass to move.
    bare = incident(tx)->ID;
    // Comes after the ticket's deadline was stored. Shortening the day from 540 to 240 minutes
    // spreads the 600 minutes over more days, so the stored value is now too early.
    tx.Mut(tx.Get(cal))->P["end"] = "12:00";
  });
  const auto look = [&] {
    // Returns the stored deadline and the one computed from the calendar as it is now, both in
    // whole seconds.
    return store().Read([&](const Tx& tx) {
      const Obj& o = *tx.Get(id);
      return std::pair{o.T("targetResolutionTime"),
                       sloInstances(tx, o, tx.now())[0].Target.truncateToSeconds()};
    });
  };
  const auto [before, want] = look();
  // Makes sure the stored deadline really is out of date; otherwise the check after the pass would
  // prove nothing.
  EXPECT_NE(before, want);
  sloFlagPass(store(), t0);
  EXPECT_EQ(look().first, want);
  // The mark of the class is taken after the first pass and must be the same after the second,
  // which shows that a pass with nothing to move does not write to incidents.
  const uint64_t serial =
      store().Read([](const Tx& tx) { return tx.ClassMark("Incident").value_or(0); });
  sloFlagPass(store(), t0);
  EXPECT_EQ(store().Read([](const Tx& tx) { return tx.ClassMark("Incident").value_or(0); }),
            serial);
  store().Read(
      [&](const Tx& tx) { EXPECT_TRUE(tx.Get(bare)->T("targetResolutionTime").isZero()); });
}

TEST_F(Jobs, SloFlagsAnnounceEachNewState) {
  // Turned on before the job runs, so that calls holds the announcements checked at the end.
  recordHooks();
  write([&](Tx& tx) {
    objective(tx, "WorkItem");
    const Obj* o = incident(tx);
    Obj act;
    act.Class = "ManualActivity";
    act.Created = t0;
    const Obj* a = tx.Add(std::move(act));
    // Minutes 210 and 310 repeat a state that was already announced and must add nothing. The last
    // run goes back to minute 100, where the ticket would be active again, and must neither log
    // nor lower the flag. Five runs therefore leave two log entries, and the flag stays at
    // "breached".
    for (int64_t m : {200, 210, 300, 310, 100}) sloFlagJob(tx, plusMin(t0, m));
    EXPECT_EQ(wi::logTexts(*o), (std::vector<std::string>{"Service Level-Warnung: Lösung 4h",
                                                          "Service Level verletzt: Lösung 4h"}));
    EXPECT_TRUE(o->Log[0].Private);
    EXPECT_EQ(o->Log[0].Kind, "system");
    // The property name contains the objective's id, so the state is remembered for each objective
    // separately.
    EXPECT_EQ(o->S("sloflag:" + tx.Live("SLO")[0]->ID), "breached");
    // The flag changes a property of the ticket but leaves no history entry; the log and the hook
    // carry the news.
    EXPECT_TRUE(o->History.empty());
    // The activity is as old as the ticket and the queue is for WorkItem, yet activities get no
    // flags.
    EXPECT_TRUE(a->Log.empty());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].fields, std::vector<std::string>{"slo"});
  });
}

// The pass the server runs: the same flags as the job, and an item that changed between its
// look and the write is decided again as it is then.
TEST_F(Jobs, SloFlagPassDecidesAgainWhatChangedAfterItsLook) {
  indexOpenWorkItems(store());
  std::string slo, a, b, done, act;
  write([&](Tx& tx) {
    slo = objective(tx, "WorkItem");
    a = incident(tx)->ID;
    b = incident(tx)->ID;
    // Resolved from the start, so the pass must leave it alone although it was created at the same
    // time as the others.
    done = incident(tx, {{"status", "Resolved"}})->ID;
    Obj m;
    m.Class = "ManualActivity";
    m.Created = t0;
    act = tx.Add(std::move(m))->ID;
  });
  auto logs = [&](const std::string& id) {
    return store().Read([&](const Tx& tx) { return wi::logTexts(*tx.Get(id)); });
  };
  const std::vector<std::string> warned{"Service Level-Warnung: Lösung 4h"};
  const std::vector<std::string> breached{"Service Level-Warnung: Lösung 4h",
                                          "Service Level verletzt: Lösung 4h"};
  sloFlagPass(store(), plusMin(t0, 200));
  // The second pass sees the same state as the first and must not log the warning again.
  sloFlagPass(store(), plusMin(t0, 210));
  EXPECT_EQ(logs(a), warned);
  EXPECT_EQ(logs(b), warned);
  EXPECT_TRUE(logs(done).empty());
  EXPECT_TRUE(logs(act).empty());
  // Both are due at 300; b is resolved after the look, a changes in another way.
  sloFlagPass(store(), plusMin(t0, 300), [&] {
    write([&](Tx& tx) {
      tx.Mut(b)->P["status"] = "Resolved";
      tx.Mut(a)->P["title"] = "Drucker";
    });
  });
  EXPECT_EQ(logs(a), breached);
  EXPECT_EQ(logs(b), warned);
  store().Read([&](const Tx& tx) {
    EXPECT_EQ(tx.Get(a)->S("sloflag:" + slo), "breached");
    EXPECT_EQ(tx.Get(b)->S("sloflag:" + slo), "warning");
  });
  // Flagged by another write after the look: not flagged twice.
  const std::string c = write([&](Tx& tx) { return incident(tx)->ID; });
  sloFlagPass(store(), plusMin(t0, 400),
              [&] { write([&](Tx& tx) { sloFlagJob(tx, plusMin(t0, 400)); }); });
  EXPECT_EQ(logs(c), std::vector<std::string>{"Service Level verletzt: Lösung 4h"});
  EXPECT_EQ(logs(a), breached);
}

}  // namespace
}  // namespace pelkar
