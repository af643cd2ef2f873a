#include "settings/user_id.h"

#include <random>

namespace quor {

std::string GenerateUserId(std::uint32_t seed) {
  std::mt19937 random(seed);
  constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  // Each digit takes one draw: its top four bits.
  const auto digits = [&](int count) {
    for (int i = 0; i < count; ++i) id += kHex[random() >> 28];
  };
  digits(8);
  id += '-';
  digits(4);
  id += "-4";
  digits(3);
  id += '-';
  id += kHex[8 + (random() >> 30)];  // the variant: 8, 9, a or b
  digits(3);
  id += '-';
  digits(12);
  return id;
}

std::string GenerateUserId() {
  std::random_device source;
  return GenerateUserId(static_cast<std::uint32_t>(source()));
}

}  // namespace quor
