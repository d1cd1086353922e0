#pragma once
// The recording file of one remote-support session, read without anything of the server:
// the magic, then records of a time, a length and one sealed picture each (docs/formats.md).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

inline constexpr std::string_view kRecDir = "aufzeichnungen";
inline constexpr std::string_view kRecMagic = "PLKREC1\n";
inline constexpr std::string_view kRecPurpose = "aufzeichnung";
inline constexpr std::string_view kRecDamaged = "Aufzeichnung beschädigt";
// A session's file stops growing past this; the picture that crosses it is kept.
inline constexpr int64_t kRecMaxBytes = 419430400;

// One picture of a recording as the index finds it: written at `At` (ms since 1970 UTC), its
// sealed data at `Off` with `Len` bytes.
struct recEntry {
  int64_t At = 0;
  int64_t Off = 0;
  uint32_t Len = 0;
};

// The key of every recording: HKDF-SHA256 of the store's data key without salt, info
// "Pelkar/aufzeichnung", 32 bytes. Outside readers of the files derive it the same way, so it
// does not follow the store's own sub-key labels.
std::string recKey(std::string_view dataKey);

// The entries of the recording file at `path`: Error with the system's text when it cannot
// be opened, kRecDamaged when it does not begin with the magic. A short last header ends the
// list; a last record cut short is still listed (reading it fails).
std::vector<recEntry> recIndexFile(const std::string& path);
// The JPEG of `e` in the file, opened with `key` and the audit id `aad`; Error on a short
// read or when the sealed data does not open.
std::string recFrameFile(const std::string& path, std::string_view key, std::string_view aad,
                         const recEntry& e);

}  // namespace pelkar
