#pragma once
// The expiry watch: everything at the customers that runs out on a date (website
// certificates, Apple tokens, app secrets, subscriptions, notice periods, warranties, password
// changes, audit documents) as one date-ordered list, the console's list of it, and the job
// that opens one incident per item 30 days ahead.
//
// collectExpiries only reads: inside the caller's transaction, or in short reads of its own.
// expKindLabel is filled by the table step before any thread runs and only read afterwards.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "msp/billing.h"

namespace pelkar {

class App;
class Request;
class ResponseWriter;
class Routes;
class SlicedReads;
class Store;
class Tx;
struct Perm;

struct expItem {
  std::string Key;  // kind|source id or title|YYYY-MM-DD (the date in its own offset)
  std::string Org;
  std::string OrgName;
  std::string Kind;
  std::string Title;
  std::string Detail;
  Time Date;
  int64_t Days = 0;  // daysUntil(collection time, Date)
  std::string Ref;   // the source object's id; empty for entries kept on the customer
  std::string Action;
};

// Kind → German label, eleven entries.
const std::map<std::string, std::string, std::less<>>& expKindLabel();
void buildExpKindLabel();

// A stored value as a time: its text form (a number in its shortest form) read by
// parseAnyTime; a date without zone lies in local time and keeps the local offset. The zero
// time for a missing or unreadable value.
Time anyTime(const Json* v);

// Every item of the customers `sees` admits (and, when `only` is not empty, of that customer
// alone), ordered by date, earliest first. `Days` counts from the transaction's now().
std::vector<expItem> collectExpiries(const Tx& tx, const SeesOrg& sees, std::string_view only);
// The list of every customer `sees` admits, in the reads of `reads`: each object's items are
// made as the read that found it saw it and its customer, in the order the one-read list gives
// them (for a store unchanged meanwhile that list itself). `Days` counts from the now() of the
// first read.
std::vector<expItem> collectExpiries(const SlicedReads& reads, const SeesOrg& sees);

// An item as the list route sends it ("ref" left out when empty).
void writeExpItem(JsonWriter& j, const expItem& e);

// GET /api/expiries?days=&org=.
void hExpiries(App& app, ResponseWriter& w, Request& q, const Perm& p);

// Opens an incident for each item between 60 days past and 30 days ahead that has none yet
// (recorded in the customer's "expiryTickets"); nothing when the setting "expiryTickets" is
// "off". An incident that cannot be made leaves its item for the next run.
void expiryJob(App& app, Tx& tx, const Time& now);
// expiryJob as the job pass runs it: the items are collected customer by customer in short
// reads and their incidents opened in short writes, each item checked again for an incident
// of its own as its write finds the customer. `afterLooks` (for tests) runs between the reads
// and the writes.
void expiryPass(Store& store, const std::function<void()>& afterLooks = {});

void expiryRoutes(Routes& r);

}  // namespace pelkar
