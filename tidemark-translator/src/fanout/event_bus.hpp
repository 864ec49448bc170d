// The in-process broadcast channel between the upstream session (publisher)
// and the IPC subscriber tasks (receivers): a ring of slots, publish (a
// batch of values in one step) that never waits for a receiver, per-receiver
// positions, lag notices, a bound in events and one in bytes, and close on
// the last sender. This header declares; event_bus_impl.hpp holds the bodies.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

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
// behind one mutex held only for a few steps (never while a value is visited),
// so publishing never waits for a receiver's work.
//
// The member bodies live in event_bus_impl.hpp and are compiled once, in
// event_bus.cpp, for the service's EventBus.
template <typename T, typename Weigh = fixed_weight<T>>
class broadcast_bus {
  struct shared_state;
  struct receiver_state;
  class drop_list;
  class box_chain;
  struct slot;
  struct free_slots;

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

  static void wake_all(shared_state& s) noexcept;

 public:
  using value_type = T;
  using visit_outcome = std::variant<bus_taken, bus_lagged, bus_closed>;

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

  class receiver;

  // A handle to publish and to subscribe. Copies are further handles; the bus
  // closes when the last handle is released.
  class sender {
   public:
    using value_type = T;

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
    std::size_t receiver_count() const;

    // The capacity in values (a power of two) and the slots actually kept.
    std::uint64_t capacity() const noexcept;
    std::uint64_t slot_count() const noexcept;

   private:
    friend class broadcast_bus;
    explicit sender(std::shared_ptr<shared_state> state) : state_(std::move(state)) {}
    void add_sender();
    void release() noexcept;

    std::shared_ptr<shared_state> state_;
  };

  // One subscriber's position in the stream. Releasing it means events it
  // has not taken no longer wait for it.
  //
  // A receive hands the next event to a visitor: one that takes a `held`
  // reference may keep it; one that takes `const T&` must not keep that
  // reference. The visitor runs without any lock held and the event stays
  // alive while it runs, even if the bus drops it meanwhile. When it throws
  // the event is not taken. The outcome is bus_taken after a visit, or a lag
  // notice or the closed outcome without one.
  class receiver {
   public:
    using value_type = T;

    receiver(receiver&& other) noexcept;
    receiver& operator=(receiver&& other) noexcept;
    ~receiver();

    // Waits inside the calling coroutine while nothing new is there.
    template <typename F>
    boost::asio::awaitable<visit_outcome> receive_in_place(F visit) {
      for (;;) {
        if (auto r = co_await wait_and_poll(erase(visit))) co_return std::move(*r);
      }
    }

    // Like receive_in_place, but gives nothing instead of waiting.
    template <typename F>
    std::optional<visit_outcome> try_receive_in_place(F&& visit) {
      return poll(erase(visit), false);
    }

    // Like receive_in_place, but gives nothing once `interrupt` was called
    // (before or during the wait). The owner of a receiver stops waiting this
    // way for a reason of its own, such as its peer hanging up, without
    // cancelling the wait: a cancellation would race the publisher's wake-up
    // on another thread.
    template <typename F>
    boost::asio::awaitable<std::optional<visit_outcome>> receive_in_place_or_interrupt(F visit) {
      co_return co_await wait_and_poll(erase(visit));
    }

    // Makes the current or next receive_in_place_or_interrupt give nothing.
    // Call it from the executor the receiving coroutine runs on.
    void interrupt() noexcept;

   private:
    friend class broadcast_bus;

    // A visitor with its type erased, so that receiving is compiled once per
    // bus rather than once per visitor.
    struct erased_visitor {
      void* target;
      void (*call)(void* target, held event);
      // The visitor cannot throw: the event is taken in the locked step that
      // finds it. Otherwise it is taken only after the visitor returned.
      bool take_at_once;
    };

    template <typename F>
    static erased_visitor erase(F& visit) noexcept {
      constexpr bool wants_held = std::is_invocable_v<F&, held>;
      constexpr bool nothrow = wants_held ? std::is_nothrow_invocable_v<F&, held>
                                          : std::is_nothrow_invocable_v<F&, const T&>;
      return {const_cast<void*>(static_cast<const void*>(std::addressof(visit))),
              [](void* target, held event) {
                F& f = *static_cast<F*>(target);
                if constexpr (wants_held) {
                  f(std::move(event));
                } else {
                  f(*event);
                }
              },
              nothrow};
    }

    receiver(std::shared_ptr<shared_state> state, std::uint64_t next);
    std::optional<visit_outcome> poll(const erased_visitor& visit, bool register_waiter);
    // Polls, waiting while nothing is there; nothing once interrupted.
    boost::asio::awaitable<std::optional<visit_outcome>> wait_and_poll(erased_visitor visit);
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
};

// The bus of this service: each event's frame, from the upstream session to
// the IPC subscribers, its byte budget weighed by the frame's size. Compiled
// once, in event_bus.cpp.
using EventBus = broadcast_bus<event_frame, event_frame_weight>;
extern template class broadcast_bus<event_frame, event_frame_weight>;

}  // namespace tidemark::translator
