// An event history held in memory for the session tests, with the log's
// contract: events become readable only once settled, settling can lag
// behind publishing, ranges can be lost into recorded gaps, and retention
// can drop the oldest events. Any thread may use it.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "event_history.hpp"

namespace tidemark::translator::testing {

class memory_history final : public event_history {
 public:
  // An event that will be published; not readable before it is settled.
  void add(event_position p, std::string frame) {
    std::lock_guard lock(mutex_);
    pending_.emplace(p, std::move(frame));
  }

  // Holds every pending event up to `p` and settles through it.
  void settle_through(event_position p) {
    std::lock_guard lock(mutex_);
    auto end = pending_.upper_bound(p);
    held_.insert(pending_.begin(), end);
    pending_.erase(pending_.begin(), end);
    if (!settled_ || *settled_ < p) settled_ = p;
  }

  // Pending events from `from` to `to` are lost to a recorded gap.
  void lose(event_position from, event_position to, gap_reason reason = gap_reason::log_write) {
    std::lock_guard lock(mutex_);
    pending_.erase(pending_.lower_bound(from), pending_.upper_bound(to));
    gaps_.push_back({from, to, reason});
  }

  // Retention: drops the held events before `p`.
  void trim_before(event_position p) {
    std::lock_guard lock(mutex_);
    held_.erase(held_.begin(), held_.lower_bound(p));
  }

  std::optional<event_position> oldest() const override {
    std::lock_guard lock(mutex_);
    if (held_.empty()) return std::nullopt;
    return held_.begin()->first;
  }

  std::optional<event_position> settled_through() const override {
    std::lock_guard lock(mutex_);
    return settled_;
  }

  result<history_batch, std::string> read(event_position from,
                                          std::optional<event_position> until,
                                          std::size_t max_events,
                                          std::size_t max_bytes) const override {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (fail_reads_ > 0) {
      --fail_reads_;
      return fail(std::string("read the event log: injected failure"));
    }
    history_batch out;
    std::optional<event_position> stopped_at;
    std::size_t bytes = 0;
    for (auto it = held_.lower_bound(from); it != held_.end(); ++it) {
      if (until && it->first >= *until) break;
      if (out.entries.size() >= std::max<std::size_t>(max_events, 1) ||
          (!out.entries.empty() && bytes + it->second.size() > max_bytes)) {
        stopped_at = it->first;
        break;
      }
      bytes += it->second.size();
      out.entries.push_back({it->first, it->second});
    }
    out.complete = !stopped_at;
    const auto end = stopped_at ? stopped_at : until;
    for (const auto& g : gaps_) {
      if (g.to >= from && (!end || g.from < *end)) out.gaps.push_back(g);
    }
    return out;
  }

  void fail_next_reads(int n) {
    std::lock_guard lock(mutex_);
    fail_reads_ = n;
  }
  std::size_t reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<event_position, std::string> pending_;
  std::map<event_position, std::string> held_;
  std::vector<history_gap> gaps_;
  std::optional<event_position> settled_;
  mutable int fail_reads_ = 0;
  mutable std::size_t reads_ = 0;
};

}  // namespace tidemark::translator::testing
