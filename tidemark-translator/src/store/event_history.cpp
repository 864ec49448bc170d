// The texts of the gap reasons.
#include "event_history.hpp"

namespace tidemark::translator {

std::string_view label(gap_reason reason) noexcept {
  switch (reason) {
    case gap_reason::retention:
      return "retention";
    case gap_reason::lag:
      return "lag";
    case gap_reason::log_write:
      break;
  }
  return "log_write";
}

}  // namespace tidemark::translator
