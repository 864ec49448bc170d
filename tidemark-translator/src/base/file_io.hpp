// Whole-file reads and best-effort writes on descriptors, the loops the shell,
// the logger, the supervisor, the configuration and the cursor store share.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "tidemark/result.hpp"

namespace tidemark::translator {

// Everything `fd` yields up to its end, or the errno that stopped the read.
// More than `limit` bytes fails with EFBIG once the limit is passed, so a
// file that is not what it should be is never read whole into memory.
result<std::string, int> read_to_end(int fd,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max());

// The whole file at `path`, or the errno of the open or the read.
result<std::string, int> read_file(const std::string& path);

// Writes all of `text`, retrying interrupted and short writes. Best effort:
// stops at the first error, for output (standard error) that has nowhere to
// report its own failure.
void write_all(int fd, std::string_view text);

}  // namespace tidemark::translator
