// The service's error value: a top-level message with a chain of causes; the
// result types built on it; and the text of operating-system and library
// error codes, used wherever one is reported.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "tidemark/os_error.hpp"
#include "tidemark/result.hpp"

namespace tidemark::translator {

// A message with the chain of underlying causes, outermost first. Each layer
// that adds meaning wraps the lower error with `context`.
class service_error : public std::exception {
 public:
  explicit service_error(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // A new error whose message is `outer` and whose causes are this error's
  // message followed by its causes.
  service_error context(std::string outer) const {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    causes.push_back(message_);
    causes.insert(causes.end(), causes_.begin(), causes_.end());
    return service_error(std::move(outer), std::move(causes));
  }

  const std::string& message() const noexcept { return message_; }
  const std::vector<std::string>& causes() const noexcept { return causes_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // The start-up report: "Error: <message>", then, when there are causes, a
  // blank line, "Caused by:" and each cause indented by four spaces (numbered
  // from 0 when there are several). Ends with a line feed.
  std::string report() const {
    std::string out = "Error: " + message_ + "\n";
    if (causes_.empty()) return out;
    out += "\nCaused by:\n";
    for (std::size_t i = 0; i < causes_.size(); ++i) {
      out += "    ";
      if (causes_.size() > 1) out += std::to_string(i) + ": ";
      out += causes_[i];
      out += "\n";
    }
    return out;
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// An operating-system error as "No such file or directory (os error 2)";
// any other error code (TLS, HTTP, end of stream) as its own message.
inline std::string error_code_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}
inline std::string error_code_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

// What a long-running task body ends with: success ("task returned Ok"), or
// the error that ended it. An exception escaping a body is a panic.
using task_result = result<void, service_error>;

// The text of an exception that escaped a coroutine: its what(), or
// "unknown exception" for anything not derived from std::exception.
inline std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tidemark::translator
