// Whether a text can be one line of tidemark-tail's NDJSON output, for the
// entries it reads from Redis: the service adds only event JSON there, but
// anyone may add to the stream, and one line that is not JSON would break
// every NDJSON reader downstream.
#pragma once

#include <string>
#include <string_view>

namespace tidemark::tail {

// Empty when `text` is exactly one JSON value (strict: no comments, no
// trailing commas, valid UTF-8) on one line, otherwise what is wrong with it.
std::string ndjson_line_error(std::string_view text);

}  // namespace tidemark::tail
