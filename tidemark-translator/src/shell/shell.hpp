// The service shell: start-up in its fixed order, supervision of the three
// long-running tasks, and the stop on a signal or on the end of a task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "event_bus.hpp"

namespace tidemark::translator {

// Runs the service and returns the process exit status: 0 after a signal, a
// task that returned success, help or version; 1 for a start-up error and
// for a task that ended with an error or a panic; 2 for an invalid command
// line.
int run_service(int argc, char** argv);

// The service's event bus, its first receiver dropped. Throws service_error
// "create the event bus" with the reason (a capacity out of range, memory
// that cannot be had) as its cause.
EventBus::sender create_event_bus(std::size_t capacity, std::uint64_t byte_budget);

}  // namespace tidemark::translator
