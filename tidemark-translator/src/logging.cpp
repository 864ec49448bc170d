// Placeholder until the logger lands: nothing is written.
#include "logging.hpp"

namespace tidemark::translator {

bool log_enabled(log_level, std::string_view) { return false; }
void log_event(log_level, std::string_view, std::string_view, std::initializer_list<log_field>) {}

}  // namespace tidemark::translator
