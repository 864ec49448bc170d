// The service's error value: a top-level message with a chain of causes, and
// the operating-system error text used wherever an errno is reported.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

// "No such file or directory (os error 2)": the system's text and the number.
inline std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// What a long-running task body ends with: empty for success ("task returned
// Ok"), or the error that ended it. An exception escaping a body is a panic.
using task_result = std::optional<service_error>;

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
