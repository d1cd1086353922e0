/*
 * Builds the answers and lookups that the simulator's handlers share. Lists, single values and
 * errors all pass through simJSON, so they have the same content type and trailing line feed.
 * Paging reads its position from the query and writes the next one into the link, so no cursor is
 * kept between requests.
 */
#include <charconv>
#include <limits>

#include "base/http/url.h"
#include "base/text.h"
#include "m365sim/core/sim.h"

namespace pelkar {

namespace {

// "$skiptoken" and "$top" as decimal integers: 0 when absent or no number, 0 when negative
// (so a page never starts before the list), and "past any end" when too large to hold.
size_t queryCount(const Request& r, std::string_view key) {
  const auto it = r.queryValues().find(key);
  if (it == r.queryValues().end() || it->second.empty()) return 0;
  std::string_view s = it->second.front();
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "12x" stops at "x" and counts as 0. A number too large to
  // hold still has its digits consumed, so it passes this check and reaches the range test below.
  if (res.ptr != s.data() + s.size() || s.empty()) return 0;
  if (res.ec == std::errc::result_out_of_range) {
    return s.starts_with('-') ? 0 : std::numeric_limits<size_t>::max();
  }
  if (res.ec != std::errc() || v < 0) return 0;
  return static_cast<size_t>(v);
}

}  // namespace

Json* simTenant::user(std::string_view id) {
  // as_const picks the const overload; without it this method would call itself forever. Casting
  // the const away is allowed because `*this` is not const here.
  return const_cast<Json*>(std::as_const(*this).user(id));
}

const Json* simTenant::user(std::string_view id) const {
  for (const Json& u : Users) {
    const auto it = u.find("id");
    // Both keys of one user are compared before the next user is looked at, so list order decides
    // when one user matches by id and another by name.
    if (it != u.end() && it->is_string() && it->get_ref<const std::string&>() == id) return &u;
    const auto upn = u.find("userPrincipalName");
    if (upn != u.end() && upn->is_string() &&
        caseFoldEqual(upn->get_ref<const std::string&>(), id)) {
      return &u;
    }
  }
  return nullptr;
}

msSim::msSim(SimClock c) : clock(std::move(c)) {}

Time msSim::now() const {
  return (clock ? clock() : Time::now()).utc();
}

Handler msSim::handler() {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

void simJSON(ResponseWriter& w, int status, const Json& v) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  std::string out;
  appendJson(out, v);
  out += '\n';
  w.write(out);
}

void simValueList(ResponseWriter& w, Json list) {
  simJSON(w, 200, Json{{"value", std::move(list)}});
}

Json simMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  // The result is a copy, so changing it leaves `obj` as it was. A member stored as null can't be
  // told from an absent one.
  return it == obj.end() ? Json(nullptr) : *it;
}

void simError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  simJSON(w, status, Json{{"error", {{"code", code}, {"message", message}}}});
}

std::string simNow(const msSim& sim) {
  return formatRFC3339(sim.now());
}

void simNoContent(ResponseWriter& w) {
  w.writeHeader(204);
}

Json publicCopy(const Json& entity) {
  Json out = Json::object();
  if (!entity.is_object()) return out;
  for (auto it = entity.begin(); it != entity.end(); ++it) {
    // The empty test must come first, since front() on an empty key is undefined. {"id": 1, "_x":
    // 2} becomes {"id": 1}.
    if (!it.key().empty() && it.key().front() == '_') continue;
    out[it.key()] = it.value();
  }
  return out;
}

void page(ResponseWriter& w, const Request& r, const simList& list, size_t size) {
  page(w, r, list.size(), size, [&list](size_t i) { return list[i]; });
}

void page(ResponseWriter& w, const Request& r, size_t n, size_t size,
          const std::function<Json(size_t)>& at) {
  const size_t skip = queryCount(r, "$skiptoken");
  const size_t top = queryCount(r, "$top");
  // "$top" can only shrink a page; 0, which also stands for absent or unreadable, keeps the
  // caller's size.
  if (top > 0 && top < size) size = top;
  // Comparing with n - skip avoids an overflow in skip + size. With n = 25 and size = 10, skip =
  // 10 ends at 20 and gets a link, while skip = 20 ends at 25 and gets none. A skip beyond the
  // list gives an empty last page.
  const size_t end = skip > n || size > n - skip ? n : skip + size;
  const size_t start = std::min(skip, n);
  Json value = Json::array();
  for (size_t i = start; i < end; ++i) value.push_back(at(i));
  Json out{{"value", std::move(value)}};
  if (end < n) {
    // Graph's next link: the same target with the new position; "$top" stays in it, so a
    // client reading a "$top" list follows it to the end.
    Values q = r.queryValues();
    q["$skiptoken"] = {std::to_string(end)};
    std::string_view target = r.path();
    if (target.starts_with("/sim/")) target.remove_prefix(5);
    out["@odata.nextLink"] = "https://" + std::string(target) + "?" + encodeQuery(q);
  }
  simJSON(w, 200, out);
}

Json simMail(std::string_view id, std::string_view conv, std::string_view fromName,
             std::string_view fromAddr, std::string_view to, std::string_view subject,
             std::string_view body, std::string_view received, bool read) {
  const Json from{{"emailAddress", {{"name", fromName}, {"address", fromAddr}}}};
  return Json{
      {"id", id},
      {"conversationId", conv},
      {"subject", subject},
      {"receivedDateTime", received},
      {"sentDateTime", received},
      {"isRead", read},
      {"hasAttachments", false},
      {"bodyPreview", cutUtf8(body, 120)},
      {"from", from},
      {"sender", from},
      {"toRecipients",
       Json::array({Json{{"emailAddress", {{"name", "Support"}, {"address", to}}}}})},
      {"body", {{"contentType", "text"}, {"content", body}}},
  };
}

}  // namespace pelkar
