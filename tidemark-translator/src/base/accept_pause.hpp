// How a listener rides out accepts that failed for lack of descriptors,
// buffers or memory: it warns once per episode, pauses before each new try,
// and the next accepted connection ends the episode.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "accept_errors.hpp"
#include "logging.hpp"
#include "service_error.hpp"

namespace tidemark::translator {

class accept_pause {
 public:
  // `warning` is logged under `target`, with the error as `err`, at the first
  // failure of each episode.
  accept_pause(boost::asio::any_io_executor executor, std::string_view target,
               std::string_view warning)
      : timer_(std::move(executor)), target_(target), warning_(warning) {}

  // Waits `resource_exhaustion_pause` after the failed accept `ec`; the
  // connection it could not take waits in the backlog meanwhile.
  boost::asio::awaitable<void> after(const boost::system::error_code& ec) {
    if (!in_episode_) {
      log_warn(target_, warning_, {display_field("err", error_code_text(ec))});
      in_episode_ = true;
    }
    timer_.expires_after(resource_exhaustion_pause);
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // An accept succeeded: the next failure starts a new episode.
  void accepted() { in_episode_ = false; }

 private:
  boost::asio::steady_timer timer_;
  std::string_view target_;
  std::string warning_;
  bool in_episode_ = false;
};

}  // namespace tidemark::translator
