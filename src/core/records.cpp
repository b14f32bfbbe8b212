#include "core/records.hpp"

#include <cmath>
#include <limits>

namespace depthscope::core {

DepthOperation operation_from_code(std::int64_t code) noexcept {
  switch (code) {
    case 0:
      return DepthOperation::Insert;
    case 2:
      return DepthOperation::Delete;
    default:
      return DepthOperation::Update;
  }
}

BookSide side_from_tws(std::int64_t side) noexcept {
  return side == 1 ? BookSide::Bid : BookSide::Ask;
}

BookSide side_from_text(std::string_view side) noexcept {
  return side == "bid" ? BookSide::Bid : BookSide::Ask;
}

std::int64_t size_from_double(double size) noexcept {
  using Limits = std::numeric_limits<std::int64_t>;
  if (std::isnan(size)) return 0;
  // 2^63 is exactly representable; every double below it and at or above -2^63 truncates
  // to a value inside the i64 range.
  constexpr double kTwoPow63 = 9223372036854775808.0;
  if (size >= kTwoPow63) return Limits::max();
  if (size < -kTwoPow63) return Limits::min();
  return static_cast<std::int64_t>(size);  // conversion truncates toward zero
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Overflow only happens when both operands have the same sign.
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  // Overflow only happens when the operands have opposite signs.
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

}  // namespace depthscope::core
