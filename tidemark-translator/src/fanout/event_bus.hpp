// The in-process broadcast channel between the upstream session (publisher)
// and the IPC subscriber tasks (receivers): a ring of slots, publish (one
// value or several at once) that never waits for a receiver, per-receiver
// positions, lag notices, a bound in events and one in bytes, and close on
// the last sender.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "event_frame.hpp"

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

// Bytes of event data a bus holds at most when no budget is given.
inline constexpr std::uint64_t default_bus_byte_budget = std::uint64_t{256} << 20;

// The slots of a bus could not be allocated; the message says how many.
class bus_allocation_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a value counts against a bus's byte budget, by default its own size.
// `minimum` is a lower bound of every weight; the bus sizes its ring by it.
template <typename T>
struct fixed_weight {
  static constexpr std::uint64_t minimum = sizeof(T);
  std::uint64_t operator()(const T&) const noexcept { return sizeof(T); }
};

namespace detail {

// The capacity in events for a requested capacity: the next power of two.
// Throws std::invalid_argument for 0 and for anything above half the size
// range.
std::size_t bus_slot_count(std::size_t requested_capacity);

// The slots a bus of `capacity` events (a power of two) needs: no more than
// the events `byte_budget` can hold when none weighs less than `min_weight`,
// rounded up to a power of two, and never more than the capacity. A large
// capacity with a modest budget so costs only what the budget can fill.
std::size_t bus_ring_size(std::size_t capacity, std::uint64_t byte_budget,
                          std::uint64_t min_weight) noexcept;

// Zeroed memory for `count` slots of `size` bytes, released with std::free.
// Pages the ring has not used yet are not touched. Throws
// bus_allocation_error when the memory cannot be had.
void* allocate_slots(std::size_t count, std::size_t size);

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

// A bounded multi-producer, multi-consumer broadcast channel. Every receiver
// sees every value published after it subscribed, in publish order, unless it
// falls behind what the bus holds: then it is told how many it lost and goes
// on with the oldest value still held.
//
// What the bus holds is bounded twice. In values: the capacity S, the
// requested capacity rounded up to a power of two; a publish drops the value
// published S positions earlier. In bytes: when a publish would make the
// values held weigh more than the byte budget (weights come from `Weigh`),
// the oldest held values are dropped first, as if overwritten, until the new
// one fits; a single value heavier than the budget is held alone. A receiver
// behind a dropped value gets the same lag notice either way.
//
// Thread safety: sender and receiver handles may be used from any thread; one
// handle must not be used by two threads at once. All shared state sits
// behind one mutex held only for a few steps (never while a value is copied
// out or visited), so publishing never waits for a receiver's work.
template <typename T, typename Weigh = fixed_weight<T>>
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

    // Publishes `values` in order in one step: a receiver sees all of them
    // or, if it falls behind, is told how many it lost, exactly as for one
    // publish after another; but a waiting receiver is woken once for the
    // lot rather than once per value. The values are moved from. Never waits
    // for a receiver. Returns the number of receivers that will see them;
    // with none (or nothing to publish) 0, and the values are dropped.
    std::size_t publish_all(std::span<T> values);

    // A receiver positioned at the next publish position.
    receiver subscribe();

    // How many receivers exist now.
    std::size_t receiver_count() const {
      std::lock_guard lock(state_->lock);
      return state_->receivers;
    }

    // The capacity in values (a power of two) and the slots actually kept.
    std::uint64_t capacity() const noexcept { return state_->capacity; }
    std::uint64_t slot_count() const noexcept { return state_->mask + 1; }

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
    // without any lock held and the event stays alive while it runs, even if
    // the bus drops it meanwhile; it must not keep a plain reference, but a
    // visitor taking a `held` reference may keep that. When it throws the
    // event is not taken.
    template <typename F>
    boost::asio::awaitable<visit_outcome> receive_in_place(F visit);

    // Like receive_in_place, but gives nothing instead of waiting.
    template <typename F>
    std::optional<visit_outcome> try_receive_in_place(F&& visit) {
      return poll(visit, false);
    }

    // Like receive_in_place, but gives nothing once `interrupt` was called
    // (before or during the wait). The owner of a receiver stops waiting this
    // way for a reason of its own, such as its peer hanging up, without
    // cancelling the wait: a cancellation would race the publisher's wake-up
    // on another thread.
    template <typename F>
    boost::asio::awaitable<std::optional<visit_outcome>> receive_in_place_or_interrupt(F visit);

    // Makes the current or next receive_in_place_or_interrupt give nothing.
    // Call it from the executor the receiving coroutine runs on.
    void interrupt() noexcept {
      self_->interrupted = true;
      self_->waker.notify();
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

  // A bus with room for `capacity` values (rounded up to a power of two) and
  // at most `byte_budget` bytes of them, its first sender handle and a first
  // receiver. Throws std::invalid_argument for a capacity of 0 or above half
  // the size range, and bus_allocation_error when its slots cannot be had.
  static std::pair<sender, receiver> create(std::size_t capacity,
                                            std::uint64_t byte_budget = default_bus_byte_budget);

 private:
  // A published value, shared by its slot and by the receivers reading it
  // out; the last reference deletes it.
  struct box {
    explicit box(T v) : weight(std::max(Weigh::minimum, Weigh{}(v))), value(std::move(v)) {}
    std::atomic<std::size_t> refs{1};
    box* next = nullptr;         // link in a drop_list or a box_chain
    const std::uint64_t weight;  // what the value counts against the budget
    T value;
  };

  static void unref(box* b) noexcept {
    if (b != nullptr && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
  }

  // One counted reference to a box.
  class box_ref {
   public:
    box_ref() = default;
    explicit box_ref(box* b) noexcept : box_(b) {}
    box_ref(box_ref&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
    box_ref& operator=(box_ref&& other) noexcept {
      std::swap(box_, other.box_);
      return *this;
    }
    ~box_ref() { unref(box_); }
    // A further reference to a box a slot holds.
    static box_ref share(box* b) noexcept {
      b->refs.fetch_add(1, std::memory_order_relaxed);
      return box_ref(b);
    }
    box* get() const noexcept { return box_; }
    box* release() noexcept { return std::exchange(box_, nullptr); }

   private:
    box* box_ = nullptr;
  };

 public:
  // A counted reference to a published value, handed out by an in-place
  // receive whose visitor takes one: the value stays alive, readable from
  // any thread, for as long as the reference, even after the bus dropped it.
  class held {
   public:
    const T& operator*() const noexcept { return ref_.get()->value; }
    const T* operator->() const noexcept { return &ref_.get()->value; }

   private:
    friend class broadcast_bus;
    explicit held(box_ref ref) noexcept : ref_(std::move(ref)) {}
    box_ref ref_;
  };

 private:
  // The slot references let go while the bus lock is held, released once it
  // is not, so that no value is destroyed under the lock. Linked through the
  // boxes themselves: collecting never allocates.
  class drop_list {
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
  class box_chain {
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
  struct slot {
    std::uint64_t pos;        // the position whose value the slot holds
    std::uint64_t weight;     // what that value counts against the budget
    std::uint64_t remaining;  // receivers yet to take it
    box* value;               // the slot's reference, or null
  };
  static_assert(std::is_trivially_default_constructible_v<slot> &&
                std::is_trivially_destructible_v<slot>);

  struct free_slots {
    void operator()(slot* s) const noexcept { std::free(s); }
  };

  // Positions [first_kept, next_pos) are the window a receiver may still
  // take from. Of those, the slots hold the values some receiver has yet to
  // take; a value everyone took has already left its slot. Every held value
  // lies in the window, and the ring is large enough that a publish never
  // reuses the slot of a value still held (the drops for the capacity and
  // for the budget come first).
  struct shared_state {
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
    std::vector<receiver_state*> waiters;  // receivers suspended in receive
  };

  struct receiver_state {
    std::uint64_t next = 0;
    bool waiting = false;      // listed in `waiters`; guarded by the bus lock
    bool interrupted = false;  // set and read on the receiving coroutine's executor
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
};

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
typename broadcast_bus<T, Weigh>::publish_result broadcast_bus<T, Weigh>::sender::publish(T value) {
  shared_state& s = *state_;
  box_ref fresh(new box(std::move(value)));
  drop_list dropped;  // destroyed after the lock is released
  std::size_t receivers;
  {
    std::lock_guard lock(s.lock);
    receivers = s.receivers;
    if (receivers == 0) return {0, std::move(fresh.get()->value)};
    s.append(fresh.release(), dropped);
    wake_all(s);
  }
  return {receivers, std::nullopt};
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
broadcast_bus<T, Weigh>::receiver::receiver(std::shared_ptr<shared_state> state, std::uint64_t next)
    : state_(std::move(state)), self_(std::make_unique<receiver_state>()) {
  self_->next = next;
}

template <typename T, typename Weigh>
template <typename F>
std::optional<typename broadcast_bus<T, Weigh>::visit_outcome>
broadcast_bus<T, Weigh>::receiver::poll(F& visit, bool register_waiter) {
  // A visitor that cannot throw takes the event in the same locked step that
  // finds it; one that can is run first, and the event is taken afterwards
  // only if it returned. A visitor that takes a `held` reference gets one.
  constexpr bool wants_held = std::is_invocable_v<F&, held>;
  constexpr bool take_at_once = wants_held ? std::is_nothrow_invocable_v<F&, held>
                                           : std::is_nothrow_invocable_v<F&, const T&>;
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
    if constexpr (take_at_once) s.taken(me, pos, dropped);
  }
  if constexpr (wants_held) {
    visit(held(std::move(event)));
  } else {
    visit(std::as_const(event.get()->value));
  }
  if constexpr (!take_at_once) {
    std::lock_guard lock(s.lock);
    s.taken(me, pos, dropped);
  }
  return visit_outcome(bus_taken{});
}

template <typename T, typename Weigh>
template <typename F>
boost::asio::awaitable<typename broadcast_bus<T, Weigh>::visit_outcome>
broadcast_bus<T, Weigh>::receiver::receive_in_place(F visit) {
  for (;;) {
    if (auto r = co_await receive_in_place_or_interrupt(visit)) co_return std::move(*r);
  }
}

template <typename T, typename Weigh>
template <typename F>
boost::asio::awaitable<std::optional<typename broadcast_bus<T, Weigh>::visit_outcome>>
broadcast_bus<T, Weigh>::receiver::receive_in_place_or_interrupt(F visit) {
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
boost::asio::awaitable<typename broadcast_bus<T, Weigh>::received>
broadcast_bus<T, Weigh>::receiver::receive() {
  std::optional<T> value;
  auto outcome = co_await receive_in_place([&value](const T& v) { value.emplace(v); });
  co_return to_received(std::move(outcome), value);
}

template <typename T, typename Weigh>
std::optional<typename broadcast_bus<T, Weigh>::received>
broadcast_bus<T, Weigh>::receiver::try_receive() {
  std::optional<T> value;
  auto copy = [&value](const T& v) { value.emplace(v); };
  auto outcome = poll(copy, false);
  if (!outcome) return std::nullopt;
  return to_received(std::move(*outcome), value);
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

// The bus of this service: each event's frame, from the upstream session to
// the IPC subscribers, its byte budget weighed by the frame's size.
using EventBus = broadcast_bus<event_frame, event_frame_weight>;

}  // namespace tidemark::translator
