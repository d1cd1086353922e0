/*
 * Reads the end date and issuer of the certificate behind each customer website and stores them on
 * the customer. certLoop sleeps and then calls certJob, which collects the due customers in one
 * read, checks their hosts through checkCert without holding the store, and writes each customer's
 * results in a transaction of its own. websiteHosts turns the free text into hosts, and
 * certAddress turns a host into an address to dial. A failed check becomes a record with "error"
 * instead of ending the pass.
 */
#include "msp/certificates.h"

#include <condition_variable>
#include <mutex>

#include <date/date.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/net.h"
#include "base/text.h"
#include "server/app.h"
#include "store/obj.h"
#include "store/store.h"

namespace pelkar {

namespace {

constexpr size_t kMaxErrorBytes = 120;

struct CertQueued {
  std::string id;
  std::vector<std::string> hosts;
};

// Sleeps until `until`; false when the stop came first.
bool sleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point until) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The condition variable is never notified and the predicate stays false, so only the deadline
  // or the stop ends the wait; which of the two it was is asked separately.
  return !cv.wait_until(lock, stop, until, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

std::vector<std::string> websiteHosts(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  const auto sep = [](char c) { return c == '\n' || c == ',' || c == ';' || c == ' '; };
  while (i < text.size()) {
    while (i < text.size() && sep(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !sep(text[j])) ++j;
    std::string_view f = text.substr(i, j - i);
    i = j;
    if (f.empty()) continue;
    if (hasPrefix(f, "https://")) f.remove_prefix(8);
    if (hasPrefix(f, "http://")) f.remove_prefix(7);
    f = trimSpace(f);
    f = f.substr(0, f.find('/'));
    if (hasSuffix(f, ".")) f.remove_suffix(1);
    if (!f.empty()) out.emplace_back(f);
  }
  return out;
}

std::string certAddress(std::string_view host) {
  try {
    // Serves only as a test: it throws for a host without a port, and the code after the catch
    // then adds 443.
    splitHostPort(host);
    return std::string(host);
  } catch (const Error&) {
  }
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:443";
  return std::string(host) + ":443";
}

std::string certErrorText(std::string_view text) {
  std::string msg = toValidUtf8(text);
  if (msg.size() > kMaxErrorBytes) msg = std::string(cutUtf8(msg, kMaxErrorBytes)) + "…";
  return msg;
}

Json checkCert(std::stop_token stop, std::string_view host, bool simulate,
               const TlsProbeLimits& limits) {
  if (simulate) {
    const std::string d = sha256(host);
    const unsigned v = (unsigned(uint8_t(d[0])) << 8) | uint8_t(d[1]);
    // Bytes 1 and 0 give v = 256, 256 % 140 = 116, and 116 - 12 = 104 days from today.
    const int days = int(v % 140) - 12;
    // From the start of today, so that a host's simulated certificate keeps its end through
    // the day as a real one does, instead of moving with every check.
    const date::local_seconds today = date::floor<date::days>(toLocal(Time::now()));
    const Time at = fromLocal(today + date::days(days));
    return Json{{"host", host},
                {"notAfter", formatRFC3339(at.utc())},
                {"issuer", uint8_t(d[2]) % 2 == 0 ? "Let's Encrypt R11" : "Sectigo RSA DV"},
                {"subject", host}};
  }
  try {
    const PeerCert c = probeTlsCert(stop, certAddress(host), limits);
    return Json{{"host", host},
                {"notAfter", formatRFC3339(c.notAfter.utc())},
                {"issuer", c.issuer},
                {"subject", c.subject}};
  } catch (const std::exception& e) {
    return Json{{"host", host}, {"error", certErrorText(e.what())}};
  }
}

void certJob(App& app, std::stop_token stop, const TlsProbeLimits& limits) {
  bool simulate = app.demo;
  std::vector<CertQueued> jobs;
  app.store().Read([&](const Tx& tx) {
    if (tx.SettingStr("m365Mode", "") == "sim") simulate = true;
    const Time now = tx.now();
    for (const Obj* o : tx.Live("Organisation")) {
      std::vector<std::string> hosts = websiteHosts(o->S("websites"));
      if (hosts.empty()) continue;
      const Time checked = parseRFC3339(o->S("certsChecked")).value_or(Time{});
      auto certs = o->P.find("certs");
      // An added or removed host makes the customer due at once, without waiting for the 12 hours
      // to pass.
      const bool complete =
          certs != o->P.end() && certs->second.is_array() && certs->second.size() == hosts.size();
      if (!checked.isZero() && since(checked, now) < std::chrono::hours(12) && complete) continue;
      jobs.push_back({o->ID, std::move(hosts)});
    }
  });
  for (const CertQueued& j : jobs) {
    Json records = Json::array();
    for (const std::string& h : j.hosts) records.push_back(checkCert(stop, h, simulate, limits));
    app.store().Write([&](Tx& tx) {
      Obj* o = tx.Mut(j.id);
      // The customer may have gone while its hosts were being dialled; the results are then
      // dropped.
      if (!o) return;
      o->P["certs"] = std::move(records);
      o->P["certsChecked"] = formatRFC3339(tx.now().utc());
    });
  }
}

void certLoop(App& app, std::stop_token stop, const CertTiming& timing) {
  using Clock = std::chrono::steady_clock;
  if (!sleepUntil(stop, Clock::now() + timing.first)) return;
  const auto pass = [&] {
    // Customers written before a failure keep their results, and the loop goes on to the next
    // period.
    try {
      certJob(app, stop, timing.probe);
    } catch (const std::exception& e) {
      logf("Zertifikatsprüfung: {}", e.what());
    }
  };
  pass();
  auto next = Clock::now() + timing.every;
  for (;;) {
    if (!sleepUntil(stop, next)) return;
    pass();
    const auto now = Clock::now();
    // With a period of 30 minutes and a pass of 40, next lies 10 minutes in the past and is moved
    // to now, so the following pass starts without a sleep.
    next += timing.every;
    // A pass longer than the period is followed at once, and only once.
    if (next < now) next = now;
  }
}

}  // namespace pelkar
