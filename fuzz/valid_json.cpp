// Boost.JSON's parser, compiled into each fuzz executable from its header-only sources, as the
// independent judge of the JSON the decoders write.
#include <boost/json/src.hpp>

#include "fuzz_check.hpp"
#include "tidemark/cbor_value.hpp"

namespace tidemark::fuzz {

bool valid_json(std::string_view text) {
  // Default options otherwise (no comments, no trailing commas, no invalid UTF-8); the default
  // depth limit of 32 is below what a valid record may nest to, so it is raised past that.
  boost::json::parse_options options;
  options.max_depth = decode::max_nesting_depth + 16;
  boost::json::error_code ec;
  boost::json::parse(text, ec, {}, options);
  return !ec;
}

}  // namespace tidemark::fuzz
