#pragma once
// Session recordings: one file per session under "rec" in the data folder, a plain sequence
// of sealed records without a header (docs/formats.md). Each record holds the milliseconds
// since the session was first accepted and one screen frame exactly as the worker sent it;
// records are sealed with AES-256-GCM under a key of their own session, derived from the
// gateway's recording key, with "rec|" + session id as associated data, so a record moved
// into another session's file fails to open.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "remote/gateway/queue.h"

namespace pelkar {

class rgw;
struct rgwSession;

// Files stop growing once this many bytes were written; the record that crosses it is kept.
inline constexpr int64_t kRecLimit = 419430400;  // 400 MiB
// What a reader accepts as the length of one record (nonce and tag alone, 32 MiB).
inline constexpr uint32_t kRecMinLen = 28;
inline constexpr uint32_t kRecMaxLen = 33554432;

// An open recording file with its session's key; the descriptor is closed when the last
// holder lets go, so a record being written when the session ends is written whole before
// the close. Records queued with appendLater are sealed by one thread of the file and
// written by another, in the order they were queued, so a session's frames reach its viewer
// without waiting for the cipher or the disk, and sealing one frame overlaps writing the one
// before: the file keeps the pace of the slower of the two, not of both together.
class rgwRecFile {
 public:
  rgwRecFile(int fd, std::string sessionKey, std::string_view sid);
  ~rgwRecFile();
  rgwRecFile(const rgwRecFile&) = delete;
  rgwRecFile& operator=(const rgwRecFile&) = delete;

  // Appends one whole record of `frame` with one write call and returns its size; 0 when
  // the write failed, and then the file is cut back to where the record began, so the
  // records after it stay readable.
  size_t append(uint64_t ms, std::string_view frame);
  // Queues one record for the file's threads and returns the size it takes in the file;
  // waits while kRecQueueBytes of frames wait to be sealed (one frame always fits). The
  // frame is only read, so the viewer's queue may hold the same one. A frame that comes
  // after finish() is written by the caller, after every record queued before it.
  size_t appendLater(uint64_t ms, rgwFrame frame);
  // Writes every queued record and ends the file's threads; returns takeFailed().
  int64_t finish();
  // The sizes of the queued records whose write failed since the last call.
  int64_t takeFailed() { return failed_.exchange(0); }
  // The bytes of the frames queued and not yet taken for sealing.
  size_t waiting() {
    std::lock_guard lock(qmu_);
    return queuedBytes_;
  }

  // What may wait to be sealed: enough frames to ride out a few milliseconds in which a
  // busy machine gives the file's threads no processor, without the relay waiting.
  static constexpr size_t kRecQueueBytes = 16u << 20;

 private:
  // One sealed record in the pieces writev sends; its buffers are kept for the next record,
  // since fresh room per frame costs more in page faults than the sealing itself.
  struct Sealed {
    std::string head, body, tag;
    size_t frameSize = 0;
  };
  void seal(uint64_t ms, std::string_view frame, Sealed& out) const;
  bool write(const Sealed& r);  // whole or not at all; under fileMu_
  void giveBack(Sealed& r);
  void sealLoop();
  void writeLoop();

  int fd_;
  std::string key_, aad_;
  std::mutex fileMu_;    // one record at a time into the file
  std::mutex appendMu_;  // append's own record buffers
  Sealed direct_;

  std::mutex qmu_;
  std::condition_variable queued_, room_, sealedCv_, slotFree_, drained_;
  std::deque<std::pair<uint64_t, rgwFrame>> queue_;  // waiting to be sealed
  size_t queuedBytes_ = 0;
  std::deque<Sealed> sealed_;  // waiting to be written, in order
  std::vector<Sealed> spare_;  // buffers for the next records
  size_t slots_ = 2;           // records that may be sealed and not yet written
  bool started_ = false, finished_ = false, sealerWrites_ = false;
  bool sealingDone_ = false, writingDone_ = false;
  std::mutex joinMu_;  // finish() from two threads joins once
  std::thread sealer_, writer_;
  std::atomic<int64_t> failed_{0};
};

// The bytes one record of a frame of `frameSize` bytes takes in the file.
size_t recRecordSize(size_t frameSize);

// "rec/<last path element of sid>.rec" in the data folder; an id with slashes stays inside.
std::string recPath(const rgw& g, std::string_view sid);
// The 32-byte key of one session's records: HKDF-SHA256 of the recording key, no salt, info
// "rec|" + sid.
std::string recSessionKey(std::string_view recKey, std::string_view sid);
// One whole record (length, fresh nonce, sealed time stamp and frame) under a session key.
std::string recRecord(std::string_view sessionKey, std::string_view sid, uint64_t ms,
                      std::string_view frame);

// Opens the session's file for appending (created 0600 when missing) unless one is open;
// a failure leaves the session unrecorded and is not reported. Takes `mu`.
void recOpen(rgw& g, rgwSession& s);
// Appends one record of `frame` (rgwRecFile::append) and counts its bytes in RecBytes; a
// failed write loses the record and counts nothing. Takes `mu` for reading the file and
// for the count only; the caller decides whether the frame is to be recorded.
void recWrite(rgw& g, rgwSession& s, std::string_view frame);
// recWrite through the file's queue (rgwRecFile::appendLater): the record is counted in
// RecBytes when it is queued, and a queued record whose write failed is taken off the count
// at the next call (and at the end, by endSession).
void recWriteLater(rgw& g, rgwSession& s, rgwFrame frame);

// Reads a recording back record by record.
class recReader {
 public:
  enum class Step { Record, End, Damaged };
  // Throws Error when the file cannot be opened.
  recReader(const std::string& path, std::string sessionKey, std::string sid);
  ~recReader();
  recReader(const recReader&) = delete;
  recReader& operator=(const recReader&) = delete;

  // The next record into `ms` and `frame`. End: the file ends, or a length outside
  // kRecMinLen..kRecMaxLen, or a record cut short; Damaged: a record that does not open or
  // whose plain text is shorter than 9 bytes (reading should stop there).
  Step next(uint64_t& ms, std::string& frame);

 private:
  bool readFull(char* p, size_t n);
  int fd_;
  std::string key_, aad_;
};

}  // namespace pelkar
