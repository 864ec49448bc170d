// What a session published on the bus, read back as the JSON texts a
// subscriber would receive.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "event_bus.hpp"
#include "event_bus_testing.hpp"
#include "event_frame.hpp"
#include "tidemark/ipc_frame.hpp"

namespace tidemark::translator::testing {

// The JSON texts of the frames published so far, each checked to be one
// whole frame whose header states its length.
inline std::vector<std::string> drain(EventBus::receiver& receiver) {
  std::vector<std::string> payloads;
  while (auto r = try_receive(receiver)) {
    if (auto* frame = std::get_if<event_frame>(&*r)) {
      auto parsed = ipc::parse_frame(frame->wire());
      EXPECT_TRUE(parsed && *parsed && (*parsed)->frame_size == frame->wire().size());
      if (parsed && *parsed) payloads.emplace_back((*parsed)->payload);
    }
  }
  return payloads;
}

inline bool has(const std::string& json, std::string_view part) {
  return json.find(part) != std::string::npos;
}

}  // namespace tidemark::translator::testing
