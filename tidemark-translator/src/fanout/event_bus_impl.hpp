// The bodies of the broadcast bus's members. event_bus.cpp includes them to
// compile the service's EventBus once; a test that runs the bus with value
// types of its own includes them through its support header. Nothing else
// includes this file.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "event_bus.hpp"

namespace tidemark::translator {

// The slot references let go while the bus lock is held, released once it
// is not, so that no value is destroyed under the lock. Linked through the
// boxes themselves: collecting never allocates.
template <typename T, typename Weigh>
class broadcast_bus<T, Weigh>::drop_list {
 public:
  drop_list() = default;
  drop_list(const drop_list&) = delete;
  drop_list& operator=(const drop_list&) = delete;
  ~drop_list() {
    while (head_ != nullptr) unref(std::exchange(head_, head_->next));
  }
  void add(box* b) noexcept {
    b->next = head_;
    head_ = b;
  }

 private:
  box* head_ = nullptr;
};

// The boxes of a publish_all in publish order, made before the bus lock is
// taken and linked through the boxes themselves. Those not handed to slots
// are released with the chain, after the lock.
template <typename T, typename Weigh>
class broadcast_bus<T, Weigh>::box_chain {
 public:
  box_chain() = default;
  box_chain(const box_chain&) = delete;
  box_chain& operator=(const box_chain&) = delete;
  ~box_chain() {
    while (head_ != nullptr) unref(std::exchange(head_, head_->next));
  }
  void push_back(box* b) noexcept {
    (tail_ != nullptr ? tail_->next : head_) = b;
    tail_ = b;
  }
  // The first box, now owned by the caller; null when none is left.
  box* pop_front() noexcept {
    box* b = head_;
    if (b != nullptr) {
      head_ = std::exchange(b->next, nullptr);
      if (head_ == nullptr) tail_ = nullptr;
    }
    return b;
  }

 private:
  box* head_ = nullptr;
  box* tail_ = nullptr;
};

// All zero bytes is an empty slot, so the ring can come from zeroed memory
// that the system commits only once a slot is first written.
template <typename T, typename Weigh>
struct broadcast_bus<T, Weigh>::slot {
  std::uint64_t pos;        // the position whose value the slot holds
  std::uint64_t weight;     // what that value counts against the budget
  std::uint64_t remaining;  // receivers yet to take it
  box* value;               // the slot's reference, or null
};

template <typename T, typename Weigh>
struct broadcast_bus<T, Weigh>::free_slots {
  void operator()(slot* s) const noexcept { std::free(s); }
};

// Positions [first_kept, next_pos) are the window a receiver may still
// take from. Of those, the slots hold the values some receiver has yet to
// take; a value everyone took has already left its slot. Every held value
// lies in the window, and the ring is large enough that a publish never
// reuses the slot of a value still held (the drops for the capacity and
// for the budget come first).
template <typename T, typename Weigh>
struct broadcast_bus<T, Weigh>::shared_state {
  static_assert(std::is_trivially_default_constructible_v<slot> &&
                std::is_trivially_destructible_v<slot>);

  shared_state(std::uint64_t capacity_, std::size_t ring, std::uint64_t byte_budget)
      : slots(static_cast<slot*>(detail::allocate_slots(ring, sizeof(slot)))),
        mask(ring - 1),
        capacity(capacity_),
        budget(byte_budget) {}
  ~shared_state() {
    for (std::uint64_t i = 0; i <= mask; ++i) unref(slots[i].value);
  }

  slot& slot_at(std::uint64_t pos) noexcept { return slots[pos & mask]; }
  // Whether `pos` lies before the window (all arithmetic modulo 2^64).
  bool before_window(std::uint64_t pos) const noexcept {
    return next_pos - pos > next_pos - first_kept;
  }
  // Lets the slot's value go; the reference goes to `dropped`, so that the
  // value is destroyed after the lock is released.
  void empty_slot(slot& sl, drop_list& dropped) {
    held_bytes -= sl.weight;
    dropped.add(std::exchange(sl.value, nullptr));
  }
  // Moves the window's start past the oldest position, dropping its value
  // if a receiver had yet to take it.
  void drop_oldest(drop_list& dropped) {
    const std::uint64_t pos = first_kept++;
    slot& sl = slot_at(pos);
    if (sl.pos == pos && sl.value != nullptr) empty_slot(sl, dropped);
  }
  // The receiver took the value at `pos`: it moves on, and the value leaves
  // its slot once no receiver has it still to take.
  void taken(receiver_state& me, std::uint64_t pos, drop_list& dropped) {
    me.next = pos + 1;
    slot& sl = slot_at(pos);
    if (sl.pos == pos && sl.value != nullptr && --sl.remaining == 0) empty_slot(sl, dropped);
  }
  // Stores the box (taking its reference) at the next position for the
  // current receivers, after dropping what the budget and the capacity
  // require. The caller wakes the waiters.
  void append(box* b, drop_list& dropped) {
    const std::uint64_t pos = next_pos;
    const std::uint64_t weight = b->weight;
    // The budget: drop the oldest held values until this one fits.
    while (held_bytes != 0 && (held_bytes > budget || weight > budget - held_bytes))
      drop_oldest(dropped);
    // The capacity, and the slot this publish reuses: a ring smaller than
    // the capacity is sized so that the budget has already let that old a
    // value go.
    while (pos - first_kept > mask) drop_oldest(dropped);
    slot& sl = slot_at(pos);
    assert(sl.value == nullptr);
    sl.pos = pos;
    sl.weight = weight;
    sl.remaining = receivers;
    sl.value = b;
    held_bytes += weight;
    next_pos = pos + 1;
  }

  std::unique_ptr<slot[], free_slots> slots;
  const std::uint64_t mask;
  const std::uint64_t capacity;
  const std::uint64_t budget;

  std::mutex lock;
  std::uint64_t next_pos = 0;
  std::uint64_t first_kept = 0;
  std::uint64_t held_bytes = 0;
  std::size_t receivers = 0;
  std::size_t senders = 0;
  bool closed = false;
  std::vector<receiver_state*> waiters;  // receivers suspended in a receive
};

template <typename T, typename Weigh>
struct broadcast_bus<T, Weigh>::receiver_state {
  std::uint64_t next = 0;
  bool waiting = false;      // listed in `waiters`; guarded by the bus lock
  bool interrupted = false;  // set and read on the receiving coroutine's executor
  detail::bus_waker waker;
};

template <typename T, typename Weigh>
void broadcast_bus<T, Weigh>::wake_all(shared_state& s) noexcept {
  for (receiver_state* w : s.waiters) {
    w->waiting = false;
    w->waker.notify();
  }
  s.waiters.clear();
}

template <typename T, typename Weigh>
std::pair<typename broadcast_bus<T, Weigh>::sender, typename broadcast_bus<T, Weigh>::receiver>
broadcast_bus<T, Weigh>::create(std::size_t capacity, std::uint64_t byte_budget) {
  const std::size_t events = detail::bus_slot_count(capacity);
  const std::size_t ring = detail::bus_ring_size(events, byte_budget, Weigh::minimum);
  auto state = std::make_shared<shared_state>(events, ring, byte_budget);
  state->senders = 1;
  state->receivers = 1;
  return {sender(state), receiver(state, 0)};
}

// ---- sender ------------------------------------------------------------------

template <typename T, typename Weigh>
void broadcast_bus<T, Weigh>::sender::add_sender() {
  std::lock_guard lock(state_->lock);
  ++state_->senders;
}

template <typename T, typename Weigh>
void broadcast_bus<T, Weigh>::sender::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->lock);
    if (--state_->senders == 0) {
      state_->closed = true;
      wake_all(*state_);
    }
  }
  state_.reset();
}

template <typename T, typename Weigh>
std::size_t broadcast_bus<T, Weigh>::sender::publish_all(std::span<T> values) {
  shared_state& s = *state_;
  // Boxes are made, and values dropped below destroyed, outside the lock.
  box_chain fresh;
  for (T& value : values) fresh.push_back(new box(std::move(value)));
  drop_list dropped;
  std::size_t receivers;
  {
    std::lock_guard lock(s.lock);
    receivers = s.receivers;
    if (receivers == 0 || values.empty()) return 0;
    while (box* b = fresh.pop_front()) s.append(b, dropped);
    wake_all(s);
  }
  return receivers;
}

template <typename T, typename Weigh>
typename broadcast_bus<T, Weigh>::receiver broadcast_bus<T, Weigh>::sender::subscribe() {
  std::uint64_t next;
  {
    std::lock_guard lock(state_->lock);
    ++state_->receivers;
    next = state_->next_pos;
  }
  return receiver(state_, next);
}

template <typename T, typename Weigh>
std::size_t broadcast_bus<T, Weigh>::sender::receiver_count() const {
  std::lock_guard lock(state_->lock);
  return state_->receivers;
}

template <typename T, typename Weigh>
std::uint64_t broadcast_bus<T, Weigh>::sender::capacity() const noexcept {
  return state_->capacity;
}

template <typename T, typename Weigh>
std::uint64_t broadcast_bus<T, Weigh>::sender::slot_count() const noexcept {
  return state_->mask + 1;
}

// ---- receiver ----------------------------------------------------------------

template <typename T, typename Weigh>
broadcast_bus<T, Weigh>::receiver::receiver(std::shared_ptr<shared_state> state, std::uint64_t next)
    : state_(std::move(state)), self_(std::make_unique<receiver_state>()) {
  self_->next = next;
}

template <typename T, typename Weigh>
broadcast_bus<T, Weigh>::receiver::receiver(receiver&& other) noexcept = default;

template <typename T, typename Weigh>
typename broadcast_bus<T, Weigh>::receiver& broadcast_bus<T, Weigh>::receiver::operator=(
    receiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    self_ = std::move(other.self_);
  }
  return *this;
}

template <typename T, typename Weigh>
broadcast_bus<T, Weigh>::receiver::~receiver() {
  release();
}

template <typename T, typename Weigh>
void broadcast_bus<T, Weigh>::receiver::interrupt() noexcept {
  self_->interrupted = true;
  self_->waker.notify();
}

template <typename T, typename Weigh>
std::optional<typename broadcast_bus<T, Weigh>::visit_outcome>
broadcast_bus<T, Weigh>::receiver::poll(const erased_visitor& visit, bool register_waiter) {
  shared_state& s = *state_;
  receiver_state& me = *self_;
  drop_list dropped;
  box_ref event;
  std::uint64_t pos;
  {
    std::lock_guard lock(s.lock);
    pos = me.next;
    if (pos == s.next_pos) {
      if (s.closed) return visit_outcome(bus_closed{});
      if (register_waiter && !me.waiting) {
        me.waiting = true;
        s.waiters.push_back(&me);
      }
      return std::nullopt;
    }
    if (s.before_window(pos)) {
      // Dropped before it was taken: resume at the oldest position kept.
      const std::uint64_t missed = s.first_kept - pos;
      me.next = s.first_kept;
      return visit_outcome(bus_lagged{missed});
    }
    slot& sl = s.slot_at(pos);
    assert(sl.pos == pos && sl.value != nullptr);
    event = box_ref::share(sl.value);
    if (visit.take_at_once) s.taken(me, pos, dropped);
  }
  visit.call(visit.target, held(std::move(event)));
  if (!visit.take_at_once) {
    std::lock_guard lock(s.lock);
    s.taken(me, pos, dropped);
  }
  return visit_outcome(bus_taken{});
}

template <typename T, typename Weigh>
boost::asio::awaitable<std::optional<typename broadcast_bus<T, Weigh>::visit_outcome>>
broadcast_bus<T, Weigh>::receiver::wait_and_poll(erased_visitor visit) {
  if (!self_->waker.bound()) self_->waker.bind(co_await boost::asio::this_coro::executor);
  for (;;) {
    if (self_->interrupted) {
      self_->interrupted = false;
      co_return std::nullopt;
    }
    if (auto r = poll(visit, true)) co_return std::move(*r);
    try {
      co_await self_->waker.wait();
    } catch (...) {
      // Cancelled while waiting: leave the waiter list before the error
      // reaches the caller.
      std::lock_guard lock(state_->lock);
      if (self_->waiting) {
        self_->waiting = false;
        std::erase(state_->waiters, self_.get());
      }
      throw;
    }
  }
}

template <typename T, typename Weigh>
void broadcast_bus<T, Weigh>::receiver::release() noexcept {
  if (!state_) return;
  shared_state& s = *state_;
  drop_list dropped;
  {
    std::lock_guard lock(s.lock);
    --s.receivers;
    if (self_->waiting) std::erase(s.waiters, self_.get());
    // Publishes from now on no longer count this receiver; the held values
    // it has not taken stop waiting for it.
    std::uint64_t pos = s.before_window(self_->next) ? s.first_kept : self_->next;
    for (; pos != s.next_pos; ++pos) {
      slot& sl = s.slot_at(pos);
      if (sl.pos == pos && sl.value != nullptr && --sl.remaining == 0) s.empty_slot(sl, dropped);
    }
  }
  self_.reset();
  state_.reset();
}

}  // namespace tidemark::translator
