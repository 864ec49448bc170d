// Accept failures, classified once for both listeners (the IPC socket and the
// metrics endpoint): which ones one peer caused, which ones mean the process
// or the system ran out of a resource and must only pause the listener, and
// which ones are unexpected.
#pragma once

#include <cerrno>
#include <chrono>

#include <boost/system/error_code.hpp>

namespace tidemark::translator {

// Pause after an accept that failed for lack of descriptors, buffers or
// memory, before the listener tries again.
inline constexpr std::chrono::milliseconds resource_exhaustion_pause{100};

// What a listener does after a failed accept.
enum class accept_failure {
  // ECONNABORTED, ECONNRESET, ECONNREFUSED: one peer gave up on its
  // connection; the next accept follows at once.
  skip,
  // EMFILE, ENFILE, ENOBUFS, ENOMEM: the connection waits in the backlog; the
  // listener waits `resource_exhaustion_pause` and tries again, warning once
  // per episode (until an accept succeeds again).
  wait_for_resources,
  // Anything else, also an error of another category than errno's: the
  // listener itself may be broken. Each listener says what it does then.
  unexpected,
};

inline accept_failure classify_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category() &&
      ec.category() != boost::system::generic_category()) {
    return accept_failure::unexpected;
  }
  switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED:
      return accept_failure::skip;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return accept_failure::wait_for_resources;
    default:
      return accept_failure::unexpected;
  }
}

}  // namespace tidemark::translator
