// The in-process broadcast channel between the upstream session (publisher)
// and the IPC subscriber tasks (receivers): a fixed ring of slots, publish that
// never waits, per-receiver positions, lag notices, and close on last sender.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "tidemark/stream_event.hpp"

namespace tidemark::translator {

// The receiver fell behind and `missed` events were overwritten before it
// took them; the next receive yields the oldest event still held.
struct bus_lagged {
  std::uint64_t missed = 0;
};

// No sender handle is left and the receiver has taken everything meant for it.
struct bus_closed {};

// The next event was handed to the visitor of an in-place receive.
struct bus_taken {};

namespace detail {

// The ring size for a requested capacity: the next power of two. Throws
// std::invalid_argument for 0 and for anything above half the size range.
std::size_t bus_slot_count(std::size_t requested_capacity);

// One receiver's wake-up signal: a publish (from any thread) notifies it, and
// the receiver's coroutine suspends on it without blocking its thread. A
// notification that arrives before the wait is kept, so none is lost.
class bus_waker {
 public:
  bus_waker();
  ~bus_waker();
  bus_waker(const bus_waker&) = delete;
  bus_waker& operator=(const bus_waker&) = delete;

  // Binds the signal to the executor of the first coroutine that waits.
  bool bound() const noexcept;
  void bind(const boost::asio::any_io_executor& executor);

  // Never waits; callable from any thread once bound.
  void notify() noexcept;
  // Completes at the first notification not yet consumed. Cancellable.
  boost::asio::awaitable<void> wait();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace detail

// A bounded multi-producer, multi-consumer broadcast channel over a ring of S
// slots (S = requested capacity rounded up to a power of two). Every receiver
// sees every value published after it subscribed, in publish order, unless it
// falls more than S values behind: then it is told how many it lost and goes
// on with the oldest value still held.
//
// Thread safety: sender and receiver handles may be used from any thread; one
// handle must not be used by two threads at once. Shared state sits behind one
// mutex held only for a few steps; each slot has its own reader-writer lock,
// so receivers copy values out concurrently and publishing never waits for
// them.
template <typename T>
class broadcast_bus {
  struct shared_state;
  struct receiver_state;

 public:
  using received = std::variant<T, bus_lagged, bus_closed>;
  using visit_outcome = std::variant<bus_taken, bus_lagged, bus_closed>;

  // What publish did: the number of receivers that will see the value, or,
  // when there was none, the value handed back in `unsent`.
  struct publish_result {
    std::size_t receivers = 0;
    std::optional<T> unsent;
  };

  class receiver;

  // A handle to publish and to subscribe. Copies are further handles; the bus
  // closes when the last handle is released.
  class sender {
   public:
    sender(const sender& other) : state_(other.state_) { add_sender(); }
    sender(sender&& other) noexcept = default;
    sender& operator=(const sender& other) {
      if (this != &other) {
        release();
        state_ = other.state_;
        add_sender();
      }
      return *this;
    }
    sender& operator=(sender&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~sender() { release(); }

    // Stores the value for every current receiver and wakes those that wait.
    // Never waits for a receiver.
    publish_result publish(T value);

    // A receiver positioned at the next publish position.
    receiver subscribe();

    // How many receivers exist now.
    std::size_t receiver_count() const {
      std::lock_guard lock(state_->lock);
      return state_->receivers;
    }

   private:
    friend class broadcast_bus;
    explicit sender(std::shared_ptr<shared_state> state) : state_(std::move(state)) {}
    void add_sender();
    void release() noexcept;

    std::shared_ptr<shared_state> state_;
  };

  // One subscriber's position in the stream. Releasing it means events it
  // has not taken no longer wait for it.
  class receiver {
   public:
    receiver(receiver&&) noexcept = default;
    receiver& operator=(receiver&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        self_ = std::move(other.self_);
      }
      return *this;
    }
    ~receiver() { release(); }

    // The next event (a copy), a lag notice, or the closed outcome; waits
    // inside the calling coroutine while nothing new is there.
    boost::asio::awaitable<received> receive();

    // Like receive, but gives nothing instead of waiting.
    std::optional<received> try_receive();

    // Like receive, but instead of copying the event out, calls `visit` with
    // the one the bus holds (then bus_taken is the outcome). `visit` runs
    // with the slot's read lock held: it must be quick and must not keep the
    // reference. When it throws the event is not taken.
    template <typename F>
    boost::asio::awaitable<visit_outcome> receive_in_place(F visit);

    // Like receive_in_place, but gives nothing instead of waiting.
    template <typename F>
    std::optional<visit_outcome> try_receive_in_place(F&& visit) {
      return poll(visit, false);
    }

   private:
    friend class broadcast_bus;
    receiver(std::shared_ptr<shared_state> state, std::uint64_t next);
    template <typename F>
    std::optional<visit_outcome> poll(F& visit, bool register_waiter);
    void release() noexcept;

    std::shared_ptr<shared_state> state_;
    std::unique_ptr<receiver_state> self_;
  };

  // A bus with room for `capacity` values (rounded up to a power of two), its
  // first sender handle and a first receiver. Throws std::invalid_argument
  // for a capacity of 0 or above half the size range.
  static std::pair<sender, receiver> create(std::size_t capacity);

 private:
  struct slot {
    std::shared_mutex lock;
    std::uint64_t pos = 0;  // the position whose value the slot holds
    std::optional<T> value;
    std::atomic<std::size_t> remaining{0};  // receivers yet to take it
  };

  // Every slot write happens with `lock` held, so the bus lock alone is
  // enough to read a slot's position.
  struct shared_state {
    explicit shared_state(std::size_t slot_count)
        : slots(std::make_unique<slot[]>(slot_count)), mask(slot_count - 1) {
      // A slot that was never written reads as "nothing new" for the first
      // lap: its position is one lap behind.
      for (std::size_t i = 0; i < slot_count; ++i) slots[i].pos = i - std::uint64_t{slot_count};
    }
    std::uint64_t size() const noexcept { return mask + 1; }

    std::unique_ptr<slot[]> slots;
    const std::uint64_t mask;

    std::mutex lock;
    std::uint64_t next_pos = 0;
    std::size_t receivers = 0;
    std::size_t senders = 0;
    bool closed = false;
    std::vector<receiver_state*> waiters;  // receivers suspended in receive
  };

  struct receiver_state {
    std::uint64_t next = 0;
    bool waiting = false;  // listed in `waiters`; guarded by the bus lock
    detail::bus_waker waker;
  };

  static void wake_all(shared_state& s) noexcept {
    for (receiver_state* w : s.waiters) {
      w->waiting = false;
      w->waker.notify();
    }
    s.waiters.clear();
  }

  static received to_received(visit_outcome outcome, std::optional<T>& value) {
    if (std::holds_alternative<bus_taken>(outcome)) {
      return received(std::in_place_index<0>, std::move(*value));
    }
    if (auto* lag = std::get_if<bus_lagged>(&outcome)) return received(*lag);
    return received(bus_closed{});
  }

  // Moves the slot's value out so that it is destroyed after the locks are
  // released.
  static void take_value(slot& sl, std::optional<T>& out) {
    if (!sl.value) return;
    out.emplace(std::move(*sl.value));
    sl.value.reset();
  }

  // Lets the slot's value go once every receiver it waited for has taken it.
  static void release_value(slot& sl, std::uint64_t pos) noexcept {
    std::optional<T> dropped;
    {
      std::unique_lock write(sl.lock);
      if (sl.pos == pos && sl.remaining.load(std::memory_order_acquire) == 0)
        take_value(sl, dropped);
    }
  }
};

template <typename T>
std::pair<typename broadcast_bus<T>::sender, typename broadcast_bus<T>::receiver>
broadcast_bus<T>::create(std::size_t capacity) {
  auto state = std::make_shared<shared_state>(detail::bus_slot_count(capacity));
  state->senders = 1;
  state->receivers = 1;
  return {sender(state), receiver(state, 0)};
}

template <typename T>
void broadcast_bus<T>::sender::add_sender() {
  std::lock_guard lock(state_->lock);
  ++state_->senders;
}

template <typename T>
void broadcast_bus<T>::sender::release() noexcept {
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

template <typename T>
typename broadcast_bus<T>::publish_result broadcast_bus<T>::sender::publish(T value) {
  shared_state& s = *state_;
  std::optional<T> overwritten;  // destroyed after the locks are released
  std::size_t receivers;
  {
    std::lock_guard lock(s.lock);
    receivers = s.receivers;
    if (receivers == 0) return {0, std::move(value)};
    const std::uint64_t pos = s.next_pos++;
    slot& sl = s.slots[pos & s.mask];
    {
      std::unique_lock write(sl.lock);
      sl.pos = pos;
      sl.remaining.store(receivers, std::memory_order_relaxed);
      take_value(sl, overwritten);
      sl.value.emplace(std::move(value));
    }
    wake_all(s);
  }
  return {receivers, std::nullopt};
}

template <typename T>
typename broadcast_bus<T>::receiver broadcast_bus<T>::sender::subscribe() {
  std::uint64_t next;
  {
    std::lock_guard lock(state_->lock);
    ++state_->receivers;
    next = state_->next_pos;
  }
  return receiver(state_, next);
}

template <typename T>
broadcast_bus<T>::receiver::receiver(std::shared_ptr<shared_state> state, std::uint64_t next)
    : state_(std::move(state)), self_(std::make_unique<receiver_state>()) {
  self_->next = next;
}

template <typename T>
template <typename F>
std::optional<typename broadcast_bus<T>::visit_outcome> broadcast_bus<T>::receiver::poll(
    F& visit, bool register_waiter) {
  shared_state& s = *state_;
  receiver_state& me = *self_;
  for (;;) {
    const std::uint64_t pos = me.next;
    slot& sl = s.slots[pos & s.mask];
    {
      std::shared_lock read(sl.lock);
      if (sl.pos == pos) {
        visit(std::as_const(*sl.value));
        ++me.next;
        const bool last = sl.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1;
        read.unlock();
        if (last) release_value(sl, pos);
        return visit_outcome(bus_taken{});
      }
    }
    std::lock_guard lock(s.lock);
    // A publish may have filled the slot since it was read: go round again.
    if (sl.pos == pos) continue;
    if (sl.pos + s.size() == pos) {
      if (s.closed) return visit_outcome(bus_closed{});
      if (register_waiter && !me.waiting) {
        me.waiting = true;
        s.waiters.push_back(&me);
      }
      return std::nullopt;
    }
    // Overwritten: resume at the oldest position still held.
    const std::uint64_t oldest = s.next_pos - s.size();
    const std::uint64_t missed = oldest - pos;
    me.next = oldest;
    return visit_outcome(bus_lagged{missed});
  }
}

template <typename T>
template <typename F>
boost::asio::awaitable<typename broadcast_bus<T>::visit_outcome>
broadcast_bus<T>::receiver::receive_in_place(F visit) {
  if (!self_->waker.bound()) self_->waker.bind(co_await boost::asio::this_coro::executor);
  for (;;) {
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

template <typename T>
boost::asio::awaitable<typename broadcast_bus<T>::received> broadcast_bus<T>::receiver::receive() {
  std::optional<T> value;
  auto outcome = co_await receive_in_place([&value](const T& v) { value.emplace(v); });
  co_return to_received(std::move(outcome), value);
}

template <typename T>
std::optional<typename broadcast_bus<T>::received> broadcast_bus<T>::receiver::try_receive() {
  std::optional<T> value;
  auto copy = [&value](const T& v) { value.emplace(v); };
  auto outcome = poll(copy, false);
  if (!outcome) return std::nullopt;
  return to_received(std::move(*outcome), value);
}

template <typename T>
void broadcast_bus<T>::receiver::release() noexcept {
  if (!state_) return;
  shared_state& s = *state_;
  std::uint64_t until;
  {
    std::lock_guard lock(s.lock);
    --s.receivers;
    if (self_->waiting) std::erase(s.waiters, self_.get());
    until = s.next_pos;
  }
  // Publishes from now on no longer count this receiver; the held events it
  // has not taken stop waiting for it.
  std::uint64_t pos = self_->next;
  if (until - pos > s.size()) pos = until - s.size();
  for (; pos != until; ++pos) {
    slot& sl = s.slots[pos & s.mask];
    bool last = false;
    {
      std::shared_lock read(sl.lock);
      if (sl.pos == pos) last = sl.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
    if (last) release_value(sl, pos);
  }
  self_.reset();
  state_.reset();
}

// The bus of this service: upstream session to IPC subscribers.
using EventBus = broadcast_bus<tidemark::ipc::StreamEvent>;

}  // namespace tidemark::translator
