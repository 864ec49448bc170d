// Tests of the IPC frame format over real Unix stream sockets: exact bytes,
// size limits checked before writing, vanished peers, and the reader side.
#include "tidemark/ipc_frame.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using tidemark::ipc::frame_error;
using tidemark::ipc::MAX_FRAME_BYTES;

// A connected pair of Unix stream sockets, closed at the end of the test.
struct socket_pair {
  int writer = -1;
  int reader = -1;
  socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    writer = fds[0];
    reader = fds[1];
  }
  ~socket_pair() {
    close_writer();
    close_reader();
  }
  void close_writer() {
    if (writer >= 0) ::close(writer);
    writer = -1;
  }
  void close_reader() {
    if (reader >= 0) ::close(reader);
    reader = -1;
  }
  // Whatever is buffered for the reader right now.
  std::string available() const {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(reader, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

TEST(IpcFrame, FramesAreLengthPrefixedBackToBack) {
  socket_pair s;
  ASSERT_FALSE(tidemark::ipc::write_frame(s.writer, "hello"));
  ASSERT_FALSE(tidemark::ipc::write_frame(s.writer, ""));
  ASSERT_FALSE(tidemark::ipc::write_frame(s.writer, "{}"));
  EXPECT_EQ(s.available(), std::string("\x05\0\0\0hello\0\0\0\0\x02\0\0\0{}", 4 + 5 + 4 + 4 + 2));
}

TEST(IpcFrame, PayloadLimits) {
  struct row {
    std::size_t len;
    const char* error;  // nullptr: accepted
  };
  const row rows[] = {
      {0, nullptr},
      {MAX_FRAME_BYTES, nullptr},
      {MAX_FRAME_BYTES + 1, "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304"},
      {std::size_t{0xffffffff}, "frame 4294967295 bytes exceeds MAX_FRAME_BYTES=4194304"},
      {std::size_t{1} << 32, "frame exceeds u32"},  // the 32-bit test comes first
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.len);
    auto e = tidemark::ipc::check_frame_payload(r.len);
    if (!r.error) {
      EXPECT_FALSE(e);
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, frame_error::kind::invalid_input);
    EXPECT_EQ(e->message, r.error);
  }
}

// The largest frame goes through a non-blocking socket whose buffer is much
// smaller, so the writer has to wait for the reader; one byte more is refused
// with nothing written.
TEST(IpcFrame, LargestFrameAndOneByteMore) {
  socket_pair s;
  ASSERT_EQ(::fcntl(s.writer, F_SETFL, O_NONBLOCK), 0);
  const std::string big(MAX_FRAME_BYTES, 'x');
  std::string got;
  std::thread reader([&] {
    auto r = tidemark::ipc::read_frame(s.reader, got);
    EXPECT_TRUE(r && *r);
  });
  auto e = tidemark::ipc::write_frame(s.writer, big);
  reader.join();
  EXPECT_FALSE(e);
  EXPECT_EQ(got, big);

  const std::string too_big(MAX_FRAME_BYTES + 1, 'x');
  auto refused = tidemark::ipc::write_frame(s.writer, too_big);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304");
  EXPECT_EQ(s.available(), "");
}

TEST(IpcFrame, HeaderBytes) {
  EXPECT_EQ(tidemark::ipc::encode_frame_header(4194304),
            (std::array<unsigned char, 4>{0x00, 0x00, 0x40, 0x00}));
  const unsigned char h[] = {0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(tidemark::ipc::decode_frame_header(h), 0x12345678u);
}

// No SIGPIPE: the default action would end this test process.
TEST(IpcFrame, WriteToAClosedPeerIsAnErrorNotASignal) {
  socket_pair s;
  s.close_reader();
  auto e = tidemark::ipc::write_frame(s.writer, "event");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, frame_error::kind::os);
  EXPECT_TRUE(e->os_errno == EPIPE || e->os_errno == ECONNRESET) << e->message;
  if (e->os_errno == EPIPE) {
    EXPECT_EQ(e->message, "Broken pipe (os error 32)");
  }
}

TEST(IpcFrame, ReadFrameEnds) {
  struct row {
    std::string bytes;
    const char* error;  // nullptr: a clean end after the frames
  };
  const row rows[] = {
      {"", nullptr},
      {std::string("\x02\0\0\0ab", 6), nullptr},
      {std::string("\x02\0", 2), "failed to fill whole buffer"},        // inside the header
      {std::string("\x03\0\0\0ab", 6), "failed to fill whole buffer"},  // inside the payload
      {std::string("\x01\0\x40\0", 4), "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bytes.size());
    socket_pair s;
    ASSERT_EQ(::write(s.writer, r.bytes.data(), r.bytes.size()),
              static_cast<ssize_t>(r.bytes.size()));
    s.close_writer();
    std::string payload;
    for (;;) {
      auto res = tidemark::ipc::read_frame(s.reader, payload);
      if (!res) {
        ASSERT_TRUE(r.error);
        EXPECT_EQ(res.error().message, r.error);
        break;
      }
      if (!*res) {
        EXPECT_FALSE(r.error);
        break;
      }
      EXPECT_EQ(payload, "ab");
    }
  }
}

TEST(IpcFrame, ParseFrameFromBuffer) {
  const std::string two("\x02\0\0\0ab\x00\0\0\0", 10);
  auto first = tidemark::ipc::parse_frame(two);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->payload, "ab");
  EXPECT_EQ((*first)->frame_size, 6u);
  auto second = tidemark::ipc::parse_frame(std::string_view(two).substr(6));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->payload, "");

  for (std::size_t cut = 0; cut < 6; ++cut) {
    SCOPED_TRACE(cut);
    auto partial = tidemark::ipc::parse_frame(std::string_view(two).substr(0, cut));
    ASSERT_TRUE(partial);
    EXPECT_FALSE(*partial);
  }
  const std::string oversized_header("\x01\0\x40\0", 4);
  auto oversized = tidemark::ipc::parse_frame(oversized_header);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().type, frame_error::kind::invalid_data);
}

}  // namespace
