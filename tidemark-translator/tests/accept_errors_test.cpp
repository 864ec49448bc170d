// The one classification of failed accepts that both listeners follow.
#include "accept_errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace tidemark::translator {
namespace {

// Checks classify_accept_error against a table of error codes: connections that failed on the
// peer's side are skipped, exhausted descriptors or memory call for waiting, and the remaining
// codes are unexpected. Both the number and the category of a code decide the outcome, and each
// row's reason is printed when its check fails.
TEST(AcceptErrors, ClassifiesEachFailure) {
  // Builds a code in the system category, where the number is read as an errno of the platform.
  const auto system = [](int err) {
    return boost::system::error_code(err, boost::system::system_category());
  };
  struct row {
    boost::system::error_code ec;
    accept_failure expected;
    const char* why;
  };
  // The last two rows pin the category rule: ENFILE from the generic category still counts as an
  // errno, while the number of ECONNRESET in asio's misc category must not be mistaken for a reset
  // connection.
  const row rows[] = {
      {system(ECONNABORTED), accept_failure::skip, "the peer gave up while queued"},
      {system(ECONNRESET), accept_failure::skip, "the peer reset its connection"},
      {system(ECONNREFUSED), accept_failure::skip, "the peer's connection was refused"},
      {system(EMFILE), accept_failure::wait_for_resources, "the process is out of descriptors"},
      {system(ENFILE), accept_failure::wait_for_resources, "the system is out of descriptors"},
      {system(ENOBUFS), accept_failure::wait_for_resources, "out of socket buffers"},
      {system(ENOMEM), accept_failure::wait_for_resources, "out of memory"},
      {system(EPROTO), accept_failure::unexpected, "not among the known failures"},
      {system(EINVAL), accept_failure::unexpected, "the socket is not listening"},
      {system(EBADF), accept_failure::unexpected, "the listener's descriptor is gone"},
      {boost::asio::error::operation_aborted, accept_failure::unexpected,
       "the acceptor was closed under the listener"},
      {boost::system::error_code(ENFILE, boost::system::generic_category()),
       accept_failure::wait_for_resources, "an errno in the portable category"},
      {boost::system::error_code(ECONNRESET, boost::asio::error::get_misc_category()),
       accept_failure::unexpected, "another category's value is not an errno"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(classify_accept_error(r.ec), r.expected);
  }
}

}  // namespace
}  // namespace tidemark::translator
