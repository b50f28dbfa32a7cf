#pragma once
// SHA-256 of a text, for looking client keys up by their digest.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest Sha256(std::string_view bytes);

// The digest written as 64 hexadecimal digits (either case); nothing for any other text.
std::optional<Sha256Digest> ParseSha256Hex(std::string_view hex);

// 64 lower-case hexadecimal digits.
std::string Sha256Hex(const Sha256Digest& digest);

}  // namespace tavro
