#pragma once
// Failures are exceptions carrying the German message the user will read. A caller adds
// context by catching and rethrowing with a prefix; the error code survives the rethrow so
// that callers further up can still ask what went wrong underneath ("file does not exist").

#include <stdexcept>
#include <string>
#include <system_error>

namespace pelkar {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  Error(const std::string& message, std::error_code code)
      : std::runtime_error(message), code_(code) {}

  // The operating-system error underneath, if any (empty for plain messages).
  const std::error_code& code() const noexcept { return code_; }

  // Whether the error (or one it was wrapped from) means "file does not exist".
  bool notFound() const noexcept { return code_ == std::errc::no_such_file_or_directory; }

 private:
  std::error_code code_;
};

// Rethrows `e` with "context: " in front, keeping its error code.
[[noreturn]] inline void rethrowWith(const std::string& context, const Error& e) {
  throw Error(context + e.what(), e.code());
}

// What a handler throws to answer {"error": message} with an HTTP status.
class ApiError : public Error {
 public:
  ApiError(int status, const std::string& message) : Error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

}  // namespace pelkar
