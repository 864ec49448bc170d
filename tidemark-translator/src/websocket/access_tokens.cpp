// Access tokens: digests of the file's lines, compared with CRYPTO_memcmp
// against every one of them.
#include "access_tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>

#include "file_io.hpp"
#include "tidemark/os_error.hpp"

namespace tidemark::translator {

namespace {

// A tokens file is a few lines; a larger one is not one.
constexpr std::size_t max_tokens_file_bytes = 1 << 20;

std::string_view trimmed(std::string_view line) {
  constexpr std::string_view blank = " \t\r";
  const auto first = line.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(blank) - first + 1);
}

}  // namespace

access_tokens::digest access_tokens::digest_of(std::string_view token) noexcept {
  digest out{};
  unsigned int size = 0;
  // SHA-256 cannot fail on memory input; a zero digest would match nothing
  // the file holds but another failed one, which cannot happen either.
  (void)EVP_Digest(token.data(), token.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

result<access_tokens, std::string> access_tokens::of_text(std::string_view text) {
  access_tokens tokens;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (!line.empty()) tokens.digests_.push_back(digest_of(line));
  }
  if (tokens.digests_.empty()) return fail(std::string("the file holds no token"));
  return tokens;
}

result<access_tokens, std::string> access_tokens::load(const std::filesystem::path& path) {
  auto text = read_file(path.native());
  if (!text) return fail(os_error_text(text.error()));
  if (text->size() > max_tokens_file_bytes) {
    return fail("the file holds more than " + std::to_string(max_tokens_file_bytes) + " bytes");
  }
  return of_text(*text);
}

bool access_tokens::accepts(std::string_view token) const noexcept {
  // Digests have one length whatever the token's, and every one is compared.
  const digest presented = digest_of(token);
  unsigned char matched = 0;
  for (const digest& d : digests_) {
    matched |= static_cast<unsigned char>(CRYPTO_memcmp(presented.data(), d.data(), d.size()) == 0);
  }
  return matched != 0;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) noexcept {
  constexpr std::string_view scheme = "bearer";
  if (authorization.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = authorization[i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != scheme[i]) return std::nullopt;
  }
  std::string_view rest = authorization.substr(scheme.size());
  if (rest.front() != ' ') return std::nullopt;
  rest.remove_prefix(rest.find_first_not_of(' ') == std::string_view::npos
                         ? rest.size()
                         : rest.find_first_not_of(' '));
  if (rest.empty()) return std::nullopt;
  return rest;
}

}  // namespace tidemark::translator
