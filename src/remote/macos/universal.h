#pragma once
// The macOS helper app: two thin 64-bit Mach-O programs, built elsewhere and placed beside
// this program, joined into one universal file and wrapped with a configuration into an app
// bundle inside a ZIP archive.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelkar {

class Request;

inline constexpr std::string_view kMacAppName = "Pelkar Fernwartung";
inline constexpr std::string_view kMacVersion = "2.3.0";

// The arm64 and x86-64 files in `dir` or its "dist" folder, the first folder holding the
// arm64 file; both empty when none does. `dir` empty: the running program's folder.
std::pair<std::string, std::string> macBinaryPaths(const std::string& dir = "");

// The universal file of the thin files in that order, each placed at a multiple of 16 KiB.
// Throws Error "keine 64-Bit-Mach-O-Datei" for input that is not one.
std::string fatMachO(const std::vector<std::string>& thin);

// The universal file of the thin files in a folder, built at the first call that finds
// them and kept; a failure is not kept, so files placed later are found without a restart.
class macFatCache {
 public:
  explicit macFatCache(std::string dir = "") : dir_(std::move(dir)) {}
  // Throws Error "Mac-Programm fehlt auf dem Server (…)", a read error or fatMachO's.
  const std::string& get();

 private:
  std::string dir_;
  std::mutex mu_;
  std::optional<std::string> fat_;
};

// The process's one cache over the program's own folder.
macFatCache& macUniversalCache();
const std::string& macUniversal();

// The ZIP of "Pelkar Fernwartung.app" with the executable and "config.json" holding `cfg`.
std::string macAppZipCfg(const std::string& exe, const std::map<std::string, std::string>& cfg);
// The helper app of the server's remote support for `server`, from `fat`.
std::string macHelperZipFrom(const std::string& fat, const std::string& server);
std::string macHelperZip(const std::string& server);

// "https://" when the request came over TLS or "X-Forwarded-Proto" is exactly "https", else
// "http://"; then the host the client asked for.
std::string requestServerURL(const Request& r);

}  // namespace pelkar
