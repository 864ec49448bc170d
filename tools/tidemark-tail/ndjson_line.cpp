// Boost.JSON's parser, compiled here from its header-only sources: the one
// judge of what tidemark-tail takes for JSON.
#include "ndjson_line.hpp"

#include <boost/json/src.hpp>

#include "tidemark/cbor_value.hpp"

namespace tidemark::tail {

std::string ndjson_line_error(std::string_view text) {
  // The default depth limit of 32 is below what a valid record may nest to.
  boost::json::parse_options options;
  options.max_depth = decode::max_nesting_depth + 16;
  boost::json::error_code ec;
  boost::json::parse(text, ec, {}, options);
  if (ec) return ec.message();
  // JSON may put line breaks between its tokens; a string cannot hold one raw.
  if (text.find_first_of("\r\n") != std::string_view::npos) return "it spans several lines";
  return {};
}

}  // namespace tidemark::tail
