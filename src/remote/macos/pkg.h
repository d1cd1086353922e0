#pragma once
// The macOS agent's distribution without any Apple tool: its app bundle on disk, an unsigned
// flat installer package (a xar archive whose component package carries the bundle in a cpio
// "odc" scripts archive), and the command "mac-paket" that writes them and the profiles.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

// One entry of a bundle tree; Mode 0 is a folder.
struct macFile {
  std::string Path;  // relative, "/"-separated, starting with the bundle's folder name
  uint32_t Mode = 0;
  std::string Data;
};

struct xarEntry {
  std::string Name;
  bool Dir = false;
  std::string Data;
  std::vector<std::shared_ptr<xarEntry>> Children;
};

// The eight entries of "TOLVI Fernwartung.app".
std::vector<macFile> macAgentBundle(const std::string& universal, std::string_view version);
// Writes the entries under `dir`; throws Error at the first that fails.
void writeMacFiles(const std::string& dir, const std::vector<macFile>& files);
// A bundle folder read back, depth first, each folder's entries in lexical order.
std::vector<macFile> readMacTree(const std::string& dir);

// The POSIX portable character archive of the entries, all stamped with `mtime`.
std::string cpioODC(const std::vector<macFile>& files, std::time_t mtime);
std::string gzipBytes(std::string_view data);
std::string xarBuild(const std::vector<std::shared_ptr<xarEntry>>& entries, std::time_t at);
// Throws Error "App-Paket fehlt" or "Programm im App-Paket fehlt (…)".
std::string buildMacPkg(const std::vector<macFile>& tree, std::string_view version, std::time_t at);

// The command's entry: the words after "mac-paket"; the exit code.
int runMacPackage(const std::vector<std::string>& args);

}  // namespace pelkar
