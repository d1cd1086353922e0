#include "m365backup/backend/holder.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/json.h"
#include "base/msgraph.h"
#include "base/text.h"

namespace pelkar {

namespace {

std::string readSmall(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "unbekannt";
  return buf;
}

// The boot id and the start ticks of the process (field 22 of its stat line), or "" when
// there is no such process.
std::string startOf(int64_t pid) {
  const std::string stat = readSmall(fmt::format("/proc/{}/stat", pid));
  // The command name in parentheses may hold spaces; the fields count from its end.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  const std::vector<std::string> f =
      split(trimSpace(std::string_view(stat).substr(close + 1)), " ");
  // After the name: state is field 3, start time field 22.
  if (f.size() < 20) return "";
  return std::string(trimSpace(readSmall("/proc/sys/kernel/random/boot_id"))) + "/" + f[19];
}

}  // namespace

std::string mbHolder::describe() const {
  return fmt::format("Host {}, Prozess {}, Auftrag {}", host, pid, job.empty() ? "–" : job);
}

mbHolder mbSelfHolder(std::string job) {
  static const std::string host = hostName();
  static const int64_t pid = int64_t(getpid());
  static const std::string start = startOf(pid);
  return mbHolder{host, pid, start, std::move(job)};
}

bool mbHolderGone(const mbHolder& h) {
  if (h.host != mbSelfHolder("").host || h.pid <= 0) return false;
  const std::string now = startOf(h.pid);
  return now.empty() || (!h.start.empty() && now != h.start);
}

bool mbHolderIsSelf(const mbHolder& h) {
  const mbHolder me = mbSelfHolder("");
  return h.host == me.host && h.pid == me.pid && h.start == me.start;
}

Json mbHolderJSON(const mbHolder& h) {
  return Json{{"host", h.host}, {"pid", h.pid}, {"start", h.start}, {"job", h.job}};
}

mbHolder mbReadHolder(const Json& v) {
  mbHolder h;
  h.host = js(v, "host");
  h.pid = v.is_object() && v.contains("pid") && v["pid"].is_number_integer()
              ? v["pid"].get<int64_t>()
              : 0;
  h.start = js(v, "start");
  h.job = js(v, "job");
  return h;
}

}  // namespace pelkar
