// The access tokens a WebSocket client may present: read from a file, one
// per line, kept only as digests, and checked in constant time.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tidemark/result.hpp"

namespace tidemark::translator {

class access_tokens {
 public:
  // The tokens of a file's text: one per line, with the spaces, tabs and
  // carriage return around it dropped; blank lines are skipped. Fails when
  // no token is left.
  static result<access_tokens, std::string> of_text(std::string_view text);

  // The tokens of the file at `path`. Fails with the reason the file cannot
  // be read, or with the reason of `of_text`.
  static result<access_tokens, std::string> load(const std::filesystem::path& path);

  // Whether `token` is one of the tokens. Takes the same time whichever
  // token matches, if any, and however much of one a wrong token shares.
  bool accepts(std::string_view token) const noexcept;

  std::size_t size() const noexcept { return digests_.size(); }

 private:
  using digest = std::array<unsigned char, 32>;
  static digest digest_of(std::string_view token) noexcept;

  std::vector<digest> digests_;
};

// The token of an `Authorization` header value "Bearer <token>" (the scheme
// in any case, one or more spaces after it), or none for any other value.
std::optional<std::string_view> bearer_token(std::string_view authorization) noexcept;

}  // namespace tidemark::translator
