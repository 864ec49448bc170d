// The non-template parts of the event bus: capacity checking and the
// receivers' wake-up signal, kept here so the channel machinery is compiled
// once rather than in every file that publishes or receives.
#include "event_bus.hpp"

#include <bit>
#include <limits>
#include <stdexcept>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tidemark::translator {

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
