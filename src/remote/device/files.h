#pragma once
// File transfer inside a session, the worker's side: a file from the technician ("file") is
// checked against the request's rights, its digest and the size limit and stored under a
// cleaned, never overwriting name; a file for the technician ("fileget") is picked by the
// device user (or, in the test mode without windows, taken from $TOLVI_RC_PICKFILE) and sent
// in parts of 700,000 bytes, then "filedone".
//
// Threads: "file" runs on the worker's reader; "fileget" starts one task of its own, and
// `pickBusy` (taken by compare-and-swap) admits one pick at a time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "remote/common/session_link.h"
#include "remote/device/file_log.h"
#include "remote/device/request.h"

namespace pelkar {

// The largest file the link carries to the device: its base64 inside the "file" message must
// stay below the WebSocket reader's 24 MiB.
inline constexpr int64_t kLinkFileMB = 17;
// The limit in MB for files to the device: the request's, but at most kLinkFileMB.
int64_t deviceFileMB(const rcRequest& req);

inline constexpr size_t kFilePartBytes = 700'000;

// What the transfers need of the running session. `send` writes one text message on the link
// and tells whether it went out.
struct fileSession {
  const rcRequest& req;
  const std::atomic<bool>& userFiles;
  const std::atomic<bool>& consented;
  std::atomic<bool>& pickBusy;
  std::function<bool(const std::string&)> send;
  std::stop_token ended;
  deviceLog log;
};

// The name a received file is stored under, before numbering: the last element as Windows
// reads a path ("\" and "/" both separate, a drive such as "C:" is dropped), every character
// but letters, digits, ".", "_", blank, "(", ")" and "-" replaced by "_", dots and blanks
// stripped from both ends; "datei" when nothing is left.
std::string receivedFileName(std::string_view name);

// Writes all of `data` to the open file `fd`; throws Error on a failed write. The seam around
// the write of a received file.
using fileWriter = std::function<void(int fd, std::string_view data)>;

// Stores `data` in $TOLVI_RC_FILES, else ~/Downloads/Fernwartung (created 0700), under
// receivedFileName, created exclusively 0600; a taken name gets " (1)", " (2)" … before its
// extension. Returns the full path. Throws Error for a folder or file that cannot be made and
// for a failed write or close, which removes the file again.
std::string saveReceivedFile(std::string_view name, std::string_view data,
                             const fileWriter& write = {});

// The reader's "file": stores the file or answers "fileerr"; answers "fileok" once stored.
void workerFileFromTech(const gatewayMessage& m, const fileSession& s);

// The reader's "fileget": refuses with "fileerr" when not allowed or a pick runs, else starts
// `task` (whose earlier, finished run it replaces) with workerFileGet for the message's "from".
void startFileGet(const gatewayMessage& m, const fileSession& s, std::jthread& task);

// Lets the device user pick a file for `who` (the request's technician when empty) and sends
// it; returns when the pick is over. A failed write ends the transfer without "filedone".
void workerFileGet(const fileSession& s, const std::string& who);

}  // namespace pelkar
