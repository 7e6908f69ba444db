#include "version.hpp"

namespace tandrel::updates {

namespace {

std::optional<std::uint64_t> parse_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v{};
  std::size_t count = 0;
  while (true) {
    const auto dot = text.find('.');
    auto n = parse_piece(text.substr(0, dot));
    if (!n || count == 3) return std::nullopt;
    v[count++] = *n;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != 3) return std::nullopt;
  return v;
}

}  // namespace tandrel::updates
