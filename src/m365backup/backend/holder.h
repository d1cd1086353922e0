#pragma once
// Who does a piece of work on a customer's data: the host, the process and the job. A run
// marker and a repository lock carry it, so that the next process can tell a holder that
// still works from one that was killed, and a refused job can name who is in its way.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace pelkar {

struct mbHolder {
  std::string host;   // the host name
  int64_t pid = 0;    // the process id on that host
  std::string start;  // the process's start (boot id and start ticks); tells a reused pid apart
  std::string job;    // job id and kind, or a command's name

  // "Host h, Prozess p, Auftrag j", the words a refusal shows.
  std::string describe() const;
};

// This process, doing `job`.
mbHolder mbSelfHolder(std::string job);
// True only when the holder ran on this host and its process has ended (a pid now taken by
// another process counts as ended). A holder of another host is never known to be gone.
bool mbHolderGone(const mbHolder& h);
// True when the holder is this process.
bool mbHolderIsSelf(const mbHolder& h);

nlohmann::json mbHolderJSON(const mbHolder& h);
mbHolder mbReadHolder(const nlohmann::json& v);

}  // namespace pelkar
