// Whole-file reads: the errno of a failed open, and the size limit that keeps a
// wrong file from being read whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "file_io.hpp"
#include "support/temp_dir.hpp"

namespace {

using tidemark::translator::read_file;
using tidemark::translator::read_to_end;

TEST(FileIo, ReadsWholeFilesAndReportsTheErrnoOfWhatFailed) {
  tidemark::translator::testing::temp_dir dir;
  const std::string path = (dir / "text").string();
  const std::string content(40000, 'x');  // more than one read's buffer
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read back.
  std::ofstream(path) << content;

  const auto read = read_file(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, content);

  const auto missing = read_file((dir / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);

  // On Linux a directory opens read-only without error and read() is what fails with EISDIR, so
  // this case covers a failure after the open.
  const auto directory = read_file(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), EISDIR);
}

TEST(FileIo, MoreThanTheLimitFailsWithEfbig) {
  tidemark::translator::testing::temp_dir dir;
  const std::string path = (dir / "big").string();
  std::ofstream(path) << std::string(100, 'x');
  // The limit is inclusive: 100 bytes pass a limit of 100, while 99 gives an error rather than the
  // first 99 bytes.
  for (const auto& [limit, fits] : {std::pair{100u, true}, std::pair{99u, false}}) {
    // Each limit gets a fresh descriptor, because reading moves the file offset.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto read = read_to_end(fd, limit);
    ::close(fd);
    EXPECT_EQ(read.has_value(), fits) << limit;
    if (!fits) {
      EXPECT_EQ(read.error(), EFBIG);
    }
  }
}

}  // namespace
