/*
 * Sets the agent up as a service from the running executable and takes it down again. Installation
 * goes in a fixed order: program folder, program copy, optional CA file, configuration through the
 * agent's init, and last the unit. Problems with the input, the folder or the copy are thrown as
 * Error before the unit is created. Removal ends the unit before deleting it and the
 * configuration, and leaves the program folder to the user.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "agent/program.h"
#include "base/error.h"
#include "base/fs.h"
#include "platform/executable.h"

namespace pelkar {
namespace {

// Compares device and inode, so links and different spellings of one path match. A missing target
// gives false, which makes a first installation copy.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

void installAgent(const std::string& server, const std::string& key, const std::string& ca,
                  const AgentPlaces& places) {
  if (server.empty() || key.empty()) throw Error("--server und --key angeben");
  const std::string exe = places.exe.empty() ? executablePath() : places.exe;
  if (exe.empty()) throw Error("eigenes Programm nicht gefunden");
  std::error_code ec;
  std::filesystem::create_directories(places.programDir, ec);
  // Sets the mode explicitly because the umask narrows that of a newly created folder; a failure
  // joins the same error path.
  if (!ec && ::chmod(places.programDir.c_str(), 0755) != 0) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec) {
    throw Error(fmt::format("{}: {} (bitte als root ausführen, z. B. mit sudo)", places.programDir,
                            ec.message()));
  }
  const std::string target = joinPath(places.programDir, "pelkar-agent");
  if (!sameFile(exe, target)) {
    // A running agent holds the old program; stop it before the file is replaced.
    places.unit.end();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string bytes = readFile(exe);
    try {
      writeFileAtomic(target, bytes, 0755);
    } catch (const Error& e) {
      throw Error(fmt::format("Kopieren nach {}: {}", target, e.what()));
    }
  }
  std::string caPath;
  if (!ca.empty()) {
    // The agent gets the path of this copy, so the file the user named is not needed afterwards.
    caPath = joinPath(places.programDir, "server-ca.pem");
    writeFileAtomic(caPath, readFile(ca), 0644);
  }
  agent a(joinPath(places.agentDir, "agent.json"),
          places.collector ? places.collector() : linuxCollector(), places);
  a.init(server, key, caPath);
  places.unit.create(target);
  places.unit.start();
  std::cout << fmt::format(
                   "Agent installiert ({}) und gestartet. Er startet künftig automatisch mit "
                   "Linux.\n",
                   target)
            << std::flush;
}

void uninstallAgent(const AgentPlaces& places) {
  places.unit.end();
  places.unit.remove();
  ::unlink(joinPath(places.agentDir, "agent.json").c_str());
  std::cout << "Agent entfernt. Der Ordner „" << places.programDir << "“ kann gelöscht werden.\n"
            << std::flush;
}

}  // namespace pelkar
