// The event bus compiled once: the service's EventBus instantiated here from the bodies in
// event_bus_impl.hpp, and the parts that are no template (capacity and ring sizing, the ring's
// memory and the receivers' wake-up signal), rather than in every file that publishes or
// receives.
#include "event_bus.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "event_bus_impl.hpp"

namespace tidemark::translator {

// Also instantiates the sender and the receiver, which are members.
template class broadcast_bus<event_frame, event_frame_weight>;

namespace detail {

std::size_t bus_slot_count(std::size_t requested_capacity) {
  constexpr std::size_t max_capacity = std::numeric_limits<std::size_t>::max() >> 1;
  if (requested_capacity == 0) {
    throw std::invalid_argument("event bus capacity must be at least 1");
  }
  if (requested_capacity > max_capacity) {
    throw std::invalid_argument("event bus capacity " + std::to_string(requested_capacity) +
                                " exceeds the maximum of " + std::to_string(max_capacity));
  }
  return std::bit_ceil(requested_capacity);
}

std::size_t bus_ring_size(std::size_t capacity, std::uint64_t byte_budget,
                          std::uint64_t min_weight) noexcept {
  // After a publish the values held weigh at most the budget, or there is
  // one alone; none weighs less than `min_weight`.
  const std::uint64_t held_at_most = std::max<std::uint64_t>(1, byte_budget / min_weight);
  if (held_at_most >= capacity) return capacity;
  return std::bit_ceil(static_cast<std::size_t>(held_at_most));
}

void* allocate_slots(std::size_t count, std::size_t size) {
  // The size is checked here rather than left to calloc, so an impossible
  // request is refused the same way in every build.
  void* slots = count <= std::numeric_limits<std::ptrdiff_t>::max() / size
                    ? std::calloc(count, size)
                    : nullptr;
  if (slots == nullptr) {
    throw bus_allocation_error(
        fmt::format("cannot allocate {} event slots of {} bytes: out of memory", count, size));
  }
  return slots;
}

// A channel holding at most one pending token: notifications that find one
// already pending merge into it, which is all a wake-up needs.
struct bus_waker::impl {
  explicit impl(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

bus_waker::bus_waker() = default;
bus_waker::~bus_waker() = default;

bool bus_waker::bound() const noexcept {
  return impl_ != nullptr;
}

void bus_waker::bind(const boost::asio::any_io_executor& executor) {
  impl_ = std::make_unique<impl>(executor);
}

void bus_waker::notify() noexcept {
  // A full channel already holds a wake-up; try_send then fails harmlessly.
  // The waiting coroutine's completion is posted, never run here.
  if (impl_) (void)impl_->channel.try_send(boost::system::error_code{});
}

boost::asio::awaitable<void> bus_waker::wait() {
  co_await impl_->channel.async_receive(boost::asio::use_awaitable);
}

}  // namespace detail

}  // namespace tidemark::translator
