// The persisted cursor file, "<seq>\n": its format, how it is read before
// each connection attempt, and how it is replaced atomically. Plain file
// work, shared by the configuration check and the cursor store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tidemark/result.hpp"

namespace tidemark::translator {

// A cursor (or none), or the text saying why the file could not be used.
using cursor_read_result = result<std::optional<std::int64_t>, std::string>;

// Parses cursor file content: UTF-8 whose trimmed text (Unicode White_Space
// removed at both ends) is empty (no cursor) or a signed 64-bit decimal with
// an optional single sign. Anything else is an error with a short reason.
cursor_read_result parse_cursor_text(std::string_view content);

// Reads the cursor file. A missing file is no cursor, silently; an unreadable
// file, a directory, anything else that is not a regular file (a FIFO, a
// device, a socket) or content that does not parse is an error. Never blocks
// on the file: it is opened non-blocking and checked before it is read.
cursor_read_result read_cursor(const std::filesystem::path& path);

// Where the cursor is staged before the rename: "cursor.tmp" beside it, or
// "cursor.tmp.tmp" when the cursor file is itself called "cursor.tmp".
std::filesystem::path cursor_temp_path(const std::filesystem::path& path);

// Replaces the cursor file with "<seq>\n": creates missing parent directories
// (mode 0755), removes whatever stands at the temporary path, creates it anew
// as a regular file (mode 0644, never through a symbolic link), writes and
// fsyncs it, renames it onto `path` and fsyncs the directory. Returns the
// first failing step's operating-system error; on failure the temporary file
// is removed and the previous cursor file is untouched. Blocking.
std::error_code write_cursor(const std::filesystem::path& path, std::int64_t seq);

}  // namespace tidemark::translator
