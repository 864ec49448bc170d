// The directive filter: parsing `level` and TIDEMARK_LOG directives, and the
// decision whether a line of a level and target is written.
#include "log_filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "log_line.hpp"
#include "tidemark/result.hpp"
#include "tidemark/utf8.hpp"

namespace tidemark::translator {

namespace {

// One above `log_level::error` (4), so no level reaches it and a directive set to `off` refuses
// every line.
constexpr int threshold_off = 5;

// ---- Directive parsing -----------------------------------------------------

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The index of the matching name is the threshold, so `names` must keep the order of `log_level`,
// with `off` last to land on `threshold_off`. ASCII case is ignored: `WARN` gives 3.
std::optional<int> parse_level(std::string_view s) {
  static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i) {
    if (s.size() == names[i].size() &&
        std::equal(s.begin(), s.end(), names[i].begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return i;
    }
  }
  return std::nullopt;
}

bool is_valid_target(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Refuses controls, spaces and the characters that directives use as syntax. Bytes from 0x80
    // up pass unchecked here, and `:` passes because targets are `::` paths.
    return c >= 0x80 || (c > 0x20 && c != 0x7F && c != ',' && c != '=' && c != '[' && c != ']' &&
                         c != '{' && c != '}' && c != '"');
  });
}

struct parsed_piece {
  std::optional<std::string> target;  // nothing: every target
  int threshold = 0;
  bool span_only = false;  // applies inside spans only, which this service never opens
};

// One directive, or the reason it is invalid.
result<parsed_piece, std::string> parse_piece(std::string_view piece) {
  parsed_piece out;
  std::string_view target = piece;
  std::optional<std::string_view> level;
  // Brackets are looked for before `=`, because an `=` may stand inside them: `a[b{c=d}]=info` has
  // target `a` and level `info`.
  if (const auto open = piece.find('['); open != std::string_view::npos) {
    const auto close = piece.rfind(']');
    if (close == std::string_view::npos || close < open) return fail(std::string("unclosed `[`"));
    const std::string_view rest = piece.substr(close + 1);
    if (!rest.empty() && rest.front() != '=') return fail(std::string("unexpected text after `]`"));
    if (!rest.empty()) level = rest.substr(1);
    target = piece.substr(0, open);
    out.span_only = true;
  } else if (const auto eq = piece.find('='); eq != std::string_view::npos) {
    target = piece.substr(0, eq);
    level = piece.substr(eq + 1);
    if (target.empty()) return fail(std::string("missing target before `=`"));
  } else if (const auto lvl = parse_level(piece)) {
    // A bare level applies to every target, so `target` stays unset. Any other bare word falls
    // through as a target with threshold 0, which lets all its lines through from trace up.
    out.threshold = *lvl;
    return out;
  }
  // A level that is present but empty, as in `a=`, matches no name and is refused; `a[b]` has none
  // at all and keeps threshold 0.
  if (level) {
    const auto lvl = parse_level(*level);
    if (!lvl) {
      return fail(fmt::format(
          "`{}` is not a level (expected trace, debug, info, warn, error or off)", *level));
    }
    out.threshold = *lvl;
  }
  if (!target.empty()) {
    if (!is_valid_target(target)) {
      return fail(
          fmt::format("`{}` is not a target (a module path such as tidemark_translator)", target));
    }
    out.target = std::string(target);
  }
  return out;
}

template <typename F>
void for_each_piece(std::string_view text, F&& f) {
  while (true) {
    const auto comma = text.find(',');
    // Without a comma left, `comma` is npos and `substr` takes the whole rest, so the last piece
    // is handled before the loop ends.
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) f(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

// ---- log_filter --------------------------------------------------------------

void log_filter::add(directive d) {
  // Dropping the earlier directive for the same target makes the last one win: `a=info,a=debug`
  // keeps only debug.
  std::erase_if(directives_, [&](const directive& e) { return e.target == d.target; });
  directives_.push_back(std::move(d));
}

// Must run after the last `add`, since `enabled` relies on both the sorted order and
// `min_threshold_`.
void log_filter::finish() {
  if (directives_.empty()) directives_.push_back({"", static_cast<int>(log_level::error)});
  // Longer targets are more specific; the catch-all (empty) target sorts last.
  std::stable_sort(
      directives_.begin(), directives_.end(),
      [](const directive& a, const directive& b) { return a.target.size() > b.target.size(); });
  // For `warn,a=debug` this ends at 1, so `enabled` can refuse trace lines without looking at any
  // target.
  int lowest = threshold_off;
  for (const auto& d : directives_) lowest = std::min(lowest, d.threshold);
  min_threshold_ = lowest;
}

std::optional<log_filter> log_filter::parse_strict(std::string_view text) {
  log_filter filter;
  bool valid = true, any = false;
  for_each_piece(text, [&](std::string_view piece) {
    any = true;
    const auto parsed = parse_piece(piece);
    if (!parsed) {
      valid = false;
    } else if (!parsed->span_only) {
      filter.add({parsed->target.value_or(""), parsed->threshold});
    }
  });
  // A valid span-only piece counts as given although it adds nothing, so a text made only of those
  // yields the error-level default from `finish`.
  if (!valid || !any) return std::nullopt;
  filter.finish();
  return filter;
}

log_filter log_filter::parse_lossy(std::string_view text, std::vector<std::string>& complaints) {
  log_filter filter;
  for_each_piece(text, [&](std::string_view piece) {
    const auto parsed = parse_piece(piece);
    if (!parsed) {
      std::string line = "ignoring `";
      append_escaped(line, piece, escape_mode::display);
      line += "`: ";
      // The reason can quote part of the piece, so it needs the same escaping.
      append_escaped(line, parsed.error(), escape_mode::display);
      complaints.push_back(std::move(line));
    } else if (!parsed->span_only) {
      filter.add({parsed->target.value_or(""), parsed->threshold});
    }
  });
  filter.finish();
  return filter;
}

bool log_filter::enabled(log_level level, std::string_view target) const {
  const int lvl = static_cast<int>(level);
  if (lvl < min_threshold_) return false;
  for (const directive& d : directives_) {
    const std::string_view t = d.target;
    // The `::` check keeps `a` from covering `ab` while it covers `a` and `a::b`. Longer targets
    // come first, so the first match is the most specific and decides alone.
    if (t.empty() || (target.starts_with(t) &&
                      (target.size() == t.size() || target.substr(t.size()).starts_with("::")))) {
      return lvl >= d.threshold;
    }
  }
  return false;
}

log_filter choose_log_filter(const char* env, std::string_view level,
                             std::vector<std::string>& complaints) {
  // UTF-8 is checked here because target parsing accepts any high byte.
  if (env != nullptr && *env != '\0' && utf8::is_valid(env)) {
    if (auto filter = log_filter::parse_strict(env)) return std::move(*filter);
  }
  return log_filter::parse_lossy(level, complaints);
}

}  // namespace tidemark::translator
