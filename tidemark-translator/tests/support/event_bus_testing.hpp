// Conveniences for tests of the event bus and of its users: publishing one
// value, and receiving a copy of the next value instead of visiting it in
// place. The service itself publishes in batches and visits in place. This
// header also brings the bus's member bodies, so a test may run the bus with
// value types of its own.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "event_bus.hpp"
#include "event_bus_impl.hpp"

namespace tidemark::translator::testing {

// The next value (a copy), a lag notice, or the closed outcome.
template <typename T>
using received = std::variant<T, bus_lagged, bus_closed>;

// What a single publish did: the number of receivers that will see the
// value, or, when there was none, the value handed back in `unsent`.
template <typename T>
struct publish_result {
  std::size_t receivers = 0;
  std::optional<T> unsent;
};

// Publishes one value. With no receiver the value is handed back rather than
// dropped, provided no receiver comes or goes meanwhile.
template <typename Sender>
publish_result<typename Sender::value_type> publish(Sender& tx, typename Sender::value_type value) {
  if (tx.receiver_count() == 0) return {0, std::move(value)};
  return {tx.publish_all(std::span(&value, 1)), std::nullopt};
}

template <typename T, typename Outcome>
received<T> to_received(const Outcome& outcome, std::optional<T>& value) {
  if (std::holds_alternative<bus_taken>(outcome)) {
    return received<T>(std::in_place_index<0>, std::move(*value));
  }
  if (auto* lag = std::get_if<bus_lagged>(&outcome)) return received<T>(*lag);
  return received<T>(bus_closed{});
}

// Like the receiver's in-place receive, but copies the value out.
template <typename Receiver>
boost::asio::awaitable<received<typename Receiver::value_type>> receive(Receiver& rx) {
  using T = typename Receiver::value_type;
  std::optional<T> value;
  const auto outcome = co_await rx.receive_in_place([&value](const T& v) { value.emplace(v); });
  co_return to_received(outcome, value);
}

// Like receive, but gives nothing instead of waiting.
template <typename Receiver>
std::optional<received<typename Receiver::value_type>> try_receive(Receiver& rx) {
  using T = typename Receiver::value_type;
  std::optional<T> value;
  const auto outcome = rx.try_receive_in_place([&value](const T& v) { value.emplace(v); });
  if (!outcome) return std::nullopt;
  return to_received(*outcome, value);
}

}  // namespace tidemark::translator::testing
