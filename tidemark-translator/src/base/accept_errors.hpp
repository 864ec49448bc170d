// Accept failures shared by both listeners (the IPC socket and the metrics
// endpoint): which ones mean the process or the system ran out of a resource
// and must only pause the listener, never end it.
#pragma once

#include <cerrno>
#include <chrono>

#include <boost/system/error_code.hpp>

namespace tidemark::translator {

// Pause after an accept that failed for lack of descriptors, buffers or
// memory, before the listener tries again.
inline constexpr std::chrono::milliseconds resource_exhaustion_pause{100};

// True for EMFILE, ENFILE, ENOBUFS and ENOMEM: the listener waits
// `resource_exhaustion_pause` and keeps accepting, warning once per episode
// (until an accept succeeds again).
inline bool is_resource_exhaustion(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace tidemark::translator
