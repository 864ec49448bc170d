// The directive filter of the logger: which lines, by level and target, are
// written; read from `logging.level` or the TIDEMARK_LOG variable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_line.hpp"

namespace tidemark::translator {

// A directive filter: each directive names a level and optionally a target;
// a target directive covers that target and the targets below it in the `::`
// path. The most specific matching directive decides; among directives with
// the same target the last one given wins. An event no directive matches is
// not written. A filter without any directive lets ERROR lines through.
class log_filter {
 public:
  // Parses comma-separated directives, skipping empty pieces. Returns nothing
  // when any piece is invalid or no directive is given.
  static std::optional<log_filter> parse_strict(std::string_view text);

  // Parses comma-separated directives, keeping the valid ones; each invalid
  // piece adds one "ignoring `piece`: reason" line to `complaints`.
  static log_filter parse_lossy(std::string_view text, std::vector<std::string>& complaints);

  bool enabled(log_level level, std::string_view target) const;

 private:
  struct directive {
    std::string target;  // empty: every target
    int threshold;       // lowest level written; above error means off
  };
  void add(directive d);
  void finish();

  std::vector<directive> directives_;  // most specific first
  int min_threshold_ = 0;              // nothing below it passes, whatever the target
};

// The filter from the TIDEMARK_LOG value (`env`, may be null) when it is a
// non-empty, valid UTF-8, wholly valid filter; else from `level`, with one
// complaint per invalid piece.
log_filter choose_log_filter(const char* env, std::string_view level,
                             std::vector<std::string>& complaints);

}  // namespace tidemark::translator
