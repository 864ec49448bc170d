// Test support: tidemark-traffic's realistic_stream under the tidemark::testing names that the
// service's tests use.
#pragma once

#include "tidemark/traffic/realistic_stream.hpp"

namespace tidemark::testing {
using namespace tidemark::traffic;
}  // namespace tidemark::testing
