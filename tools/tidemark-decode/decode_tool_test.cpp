// tidemark-decode through a real process: one summary line per frame, the
// events' exact JSON texts, error lines for frames that fail, and exit 1 for
// a capture that ends inside a frame.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "capture_file.hpp"
#include "tidemark/testing/frame_builder.hpp"

namespace {

namespace fs = std::filesystem;
namespace testing = tidemark::testing;

struct run_result {
  int status;
  std::string out;
};

// Runs the tool on `capture`, or with the capture piped to its standard input.
run_result run_decode(const fs::path& capture, bool piped = false) {
  const auto tool = fs::canonical("/proc/self/exe").parent_path() / "tidemark-decode";
  const std::string command =
      piped ? "cat " + capture.string() + " | " + tool.string() + " --now-us 7 - 2>&1"
            : tool.string() + " --now-us 7 " + capture.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  const int status = ::pclose(pipe);
  return {WEXITSTATUS(status), out};
}

class decode_tool : public ::testing::Test {
 protected:
  fs::path path_ = fs::temp_directory_path() /
                   ("tidemark-decode-test-" + std::to_string(::getpid()) + ".capture");
  void TearDown() override { fs::remove(path_); }
};

TEST_F(decode_tool, prints_a_summary_and_the_events_of_each_frame) {
  {
    tidemark::capture::capture_writer out(path_);
    out.append(testing::account_frame(5, "did:plc:a", false, "takendown"));
    out.append(testing::error_frame("FutureCursor", "cursor \"ahead\""));
    out.append(testing::info_frame("OutdatedCursor", "too old"));
    out.flush();
  }
  const auto result = run_decode(path_);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "{\"frame\":0,\"kind\":\"account\",\"seq\":5,\"event_time_us\":1704164645123000,"
            "\"events\":1}\n"
            "{\"did\":\"did:plc:a\",\"time_us\":7,\"kind\":\"account\",\"account\":{\"seq\":5,"
            "\"did\":\"did:plc:a\",\"time\":\"2024-01-02T03:04:05.123Z\",\"active\":false,"
            "\"status\":\"takendown\"}}\n"
            "{\"frame\":1,\"error\":\"upstream_error\",\"debug\":\"UpstreamError { error: "
            "\\\"FutureCursor\\\", message: \\\"cursor \\\\\\\"ahead\\\\\\\"\\\" }\"}\n"
            "{\"frame\":2,\"kind\":\"info\",\"seq\":null,\"event_time_us\":null,\"events\":0}\n");
}

// Frames larger than the tool's read block and frames that straddle block boundaries come out
// whole and in order, whether the capture is a file or a pipe that delivers it in pieces.
TEST_F(decode_tool, frames_across_read_blocks_and_larger_than_one_block_decode_in_order) {
  constexpr int small_frames = 3000;
  std::string expected;
  {
    tidemark::capture::capture_writer out(path_);
    int index = 0;
    const auto info = [&](std::size_t size) {
      out.append(testing::info_frame("Big", std::string(size, 'x')));
      expected += "{\"frame\":" + std::to_string(index++) +
                  ",\"kind\":\"info\",\"seq\":null,\"event_time_us\":null,\"events\":0}\n";
    };
    const auto sync = [&](int seq) {
      out.append(testing::sync_frame(seq, "did:plc:a"));
      expected += "{\"frame\":" + std::to_string(index++) +
                  ",\"kind\":\"sync\",\"seq\":" + std::to_string(seq) +
                  ",\"event_time_us\":1704164645123000,\"events\":0}\n";
    };
    info(700 * 1024);
    for (int i = 0; i < small_frames; ++i) sync(i);
    info(3 * 1024 * 1024 + 17);
    sync(small_frames);
    out.flush();
  }
  for (const bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "piped" : "file");
    const auto result = run_decode(path_, piped);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out == expected) << result.out.substr(0, 400);
  }
}

TEST_F(decode_tool, a_frame_longer_than_the_capture_is_an_error) {
  std::ofstream(path_, std::ios::binary).write("\x10\x00\x00\x00{}", 6);
  const auto result = run_decode(path_);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("frame 0 claims 16 bytes but the capture ends first"),
            std::string::npos)
      << result.out;
}

}  // namespace
