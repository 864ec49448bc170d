// Test support: tidemark-traffic's frame_builder under the tidemark::testing names that the
// service's tests use.
#pragma once

#include "tidemark/traffic/frame_builder.hpp"

namespace tidemark::testing {
using namespace tidemark::traffic;
}  // namespace tidemark::testing
