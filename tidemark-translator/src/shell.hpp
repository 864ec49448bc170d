// The service shell: start-up in its fixed order, supervision of the three
// long-running tasks, and the stop on a signal or on the end of a task.
#pragma once

namespace tidemark::translator {

// Runs the service and returns the process exit status: 0 after a signal or
// the end of a task (also help and version), 1 for a start-up error, 2 for an
// invalid command line.
int run_service(int argc, char** argv);

}  // namespace tidemark::translator
