#include "platform/service_unit.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"

namespace pelkar {
namespace {

std::string failure(const ProcessResult& r) {
  if (!r.error.empty()) return r.error;
  return "Exit-Status " + std::to_string(r.exitCode);
}

// Error text: cause, a blank, then what the program printed.
void check(const ProcessResult& r, const std::string& prefix) {
  if (r.exitCode == 0) return;
  const std::string out(trimSpace(r.output));
  throw Error(prefix + failure(r) + (out.empty() ? "" : " " + out));
}

}  // namespace

// systemd's own quoting inside a double-quoted word, plus its specifier and variable marks.
std::string quoteExec(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

std::string ServiceUnit::path() const {
  return joinPath(unitDir, name);
}

std::string ServiceUnit::unitText(const std::string& program) {
  return unitText(
      UnitSpec{.description = "Pelkar-Agent", .execStart = quoteExec(program) + " agent run"});
}

std::string ServiceUnit::unitText(const UnitSpec& spec) {
  std::string out;
  if (!spec.comment.empty()) out += "# " + spec.comment + "\n";
  out +=
      "[Unit]\n"
      "Description=" +
      spec.description +
      "\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n";
  if (spec.restartOnFailure) out += "StartLimitIntervalSec=0\n";
  out +=
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=" +
      spec.execStart + "\n";
  if (spec.restartOnFailure) out += "Restart=on-failure\nRestartSec=10\n";
  out +=
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return out;
}

void ServiceUnit::end() const {
  run({"systemctl", "stop", name});
}

void ServiceUnit::create(const std::string& program) const {
  createText(unitText(program));
}

void ServiceUnit::createText(const std::string& text) const {
  const std::string prefix = "Dienst anlegen: ";
  try {
    writeFileAtomic(path(), text, 0644);
  } catch (const Error& e) {
    throw Error(prefix + e.what());
  }
  check(run({"systemctl", "daemon-reload"}), prefix);
  check(run({"systemctl", "enable", name}), prefix);
}

void ServiceUnit::start() const {
  check(run({"systemctl", "start", name}), "Starten: ");
}

void ServiceUnit::remove() const {
  if (::access(path().c_str(), F_OK) != 0) {
    throw Error(path() + ": " + std::strerror(errno));
  }
  check(run({"systemctl", "disable", name}), "");
  if (::unlink(path().c_str()) != 0 && errno != ENOENT) {
    throw Error(path() + ": " + std::strerror(errno));
  }
  run({"systemctl", "daemon-reload"});
}

}  // namespace pelkar
