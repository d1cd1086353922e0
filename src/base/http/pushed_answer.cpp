/*
 * Sends one HTTP answer in pieces that several threads may push, under one mutex. At most two
 * pieces are held: the one going out and one behind it, which a newer push replaces. Pushes only
 * queue until attach() supplies the socket; after that push(), end() and write() all send through
 * writeLocked(). Each change ends in settle(), which publishes the deadline and the wish to write,
 * and keeps the client's byte count in step.
 */
#include "base/http/pushed_answer.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <utility>

namespace pelkar::http_internal {

PushedAnswer::PushedAnswer(std::string header, bool chunked, bool closeAfter,
                           milliseconds pieceLimit)
    : chunked_(chunked), closeAfter_(closeAfter), pieceLimit_(pieceLimit) {
  // The header is itself the first piece, so whatever is pushed before attach() waits behind it in
  // next_.
  begin(Piece{std::move(header), nullptr, {}});
}

PushedAnswer::~PushedAnswer() {
  detach();
}

bool PushedAnswer::push(std::string head, std::shared_ptr<const std::string> body,
                        std::string_view tail) {
  const size_t size = head.size() + (body ? body->size() : 0) + tail.size();
  std::lock_guard lock(mu_);
  if (ended_ || closed_) return false;
  // An empty chunk would end the answer.
  if (size == 0) return true;
  Piece p{std::move(head), std::move(body), std::string(tail)};
  if (chunked_) {
    // The chunk length is in hex and excludes the framing: 26 bytes of content get "1a\r\n" in
    // front and "\r\n" behind.
    p.head.insert(0, fmt::format("{:x}\r\n", size));
    p.tail += "\r\n";
  }
  Step step = Step::idle;
  if (current_) {
    next_ = std::move(p);  // the newest wins over one that has not begun
  } else {
    begin(std::move(p));
    if (attached_) step = writeLocked();
  }
  settle();
  // Step stays idle if the piece was queued or went out whole, so neither arms. settle() has to
  // run first, as until() reads what it stores.
  if (attached_ && step != Step::idle) arm_(until());
  return true;
}

void PushedAnswer::end() {
  std::lock_guard lock(mu_);
  if (ended_ || closed_) return;
  ended_ = true;
  open_ = false;
  // A piece that has not begun is dropped; the last chunk takes its place.
  next_.reset();
  if (chunked_) {
    Piece last{"0\r\n\r\n", nullptr, {}};
    if (current_) {
      next_ = std::move(last);
    } else {
      begin(std::move(last));
    }
  }
  if (attached_) writeLocked();
  settle();
  // The holder of the connection finishes the answer and goes on with the next request.
  if (attached_) arm_(until());
}

void PushedAnswer::attach(int fd, std::shared_ptr<ClientTable> table, std::string client,
                          milliseconds stall, std::function<void(Clock::time_point until)> arm) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  fd_ = fd;
  table_ = std::move(table);
  client_ = std::move(client);
  stall_ = stall;
  arm_ = std::move(arm);
  attached_ = true;
  progress_ = Clock::now();
  // Restarts the limit begun in the constructor, so the handler's own running time is not charged
  // to the client.
  if (current_) pieceDeadline_ = deadlineAfter(progress_, pieceLimit_);
  settle();
}

PushedAnswer::Step PushedAnswer::write() {
  std::lock_guard lock(mu_);
  if (!attached_) return closed_ ? Step::failed : Step::idle;
  const Step step = writeLocked();
  settle();
  return step;
}

void PushedAnswer::detach() {
  std::lock_guard lock(mu_);
  closed_ = true;
  open_ = false;
  attached_ = false;
  fd_ = -1;
  arm_ = nullptr;
  current_.reset();
  next_.reset();
  // Needs attached_ false and table_ still set: this is what gives the counted bytes back.
  settle();
  table_.reset();
}

void PushedAnswer::begin(Piece p) {
  current_ = std::move(p);
  at_ = 0;
  progress_ = Clock::now();
  pieceDeadline_ = deadlineAfter(progress_, pieceLimit_);
}

PushedAnswer::Step PushedAnswer::writeLocked() {
  if (closed_) return Step::failed;
  while (current_) {
    const Piece& p = *current_;
    iovec iov[3];
    int count = 0;
    // With a head of 4 bytes, a body of 10 and at_ 6, the head is passed over and the body goes
    // out from offset 2, 8 bytes.
    size_t skip = at_;
    auto add = [&](const char* data, size_t size) {
      if (skip >= size) {
        skip -= size;
        return;
      }
      iov[count++] = iovec{const_cast<char*>(data) + skip, size - skip};
      skip = 0;
    };
    add(p.head.data(), p.head.size());
    if (p.body) add(p.body->data(), p.body->size());
    add(p.tail.data(), p.tail.size());
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    // MSG_DONTWAIT keeps a pusher from blocking with the mutex held; MSG_NOSIGNAL turns a broken
    // connection into an error instead of SIGPIPE.
    const ssize_t n = count == 0 ? 0 : ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::wait;
      closed_ = true;
      open_ = false;
      return Step::failed;
    }
    at_ += static_cast<size_t>(n);
    if (n > 0) progress_ = Clock::now();
    if (at_ < p.size()) continue;
    current_.reset();
    if (next_) {
      begin(std::move(*next_));
      next_.reset();
    }
  }
  return ended_ ? Step::done : Step::idle;
}

void PushedAnswer::settle() {
  size_t waiting = 0;
  if (current_) waiting += current_->size() - at_;
  if (next_) waiting += next_->size();
  // Stays true after the end even with nothing left, so that the holder calls write() and learns
  // of Step::done.
  wantsOut_ = current_.has_value() || (ended_ && !closed_);
  Clock::time_point until = kNever;
  if (current_) {
    until = pieceDeadline_;
    if (stall_.count() > 0) until = earlier(until, progress_ + stall_);
  }
  until_ = until.time_since_epoch().count();
  if (!table_ || !attached_ || waiting == counted_) {
    if (!attached_ && table_ && counted_ > 0) {
      table_->addAnswerBytes(client_, -static_cast<ptrdiff_t>(counted_));
      counted_ = 0;
    }
    return;
  }
  // Only the difference is reported: 500 counted and 300 waiting adds -200.
  table_->addAnswerBytes(client_,
                         static_cast<ptrdiff_t>(waiting) - static_cast<ptrdiff_t>(counted_));
  counted_ = waiting;
}

PendingAnswer::~PendingAnswer() {
  if (stream) stream->detach();
  if (counted > 0) table->addAnswerBytes(client, -static_cast<ptrdiff_t>(counted));
}

Clock::time_point PendingAnswer::until() const {
  if (stream) return stream->until();
  if (shut) return *lingerUntil;
  // A stall of zero means no stall limit; otherwise each progress moves that limit on, but never
  // past the deadline.
  return stall.count() > 0 ? earlier(deadline, progress + stall) : deadline;
}

}  // namespace pelkar::http_internal
