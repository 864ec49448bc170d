// What the fuzz targets share: a check that aborts (so libFuzzer keeps the input as a crash and
// the replay build fails), and an independent strict JSON parser for the texts the decoders write.
#pragma once

#include <cstdlib>
#include <string_view>

#define TIDEMARK_FUZZ_CHECK(cond) \
  do {                            \
    if (!(cond)) std::abort();    \
  } while (0)

namespace tidemark::fuzz {

// True when `text` is one complete JSON value with nothing after it, as a strict parser sees it:
// RFC 8259 grammar, strings of valid UTF-8. Deep nesting is allowed up to well past what the
// record decoder accepts, so only a real grammar fault fails.
bool valid_json(std::string_view text);

}  // namespace tidemark::fuzz
