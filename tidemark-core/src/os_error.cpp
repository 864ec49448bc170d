// The text of an operating-system error.
#include "tidemark/os_error.hpp"

#include <system_error>

namespace tidemark {

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace tidemark
