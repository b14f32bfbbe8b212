#include "tui/view/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "tui/widgets/text.hpp"

namespace depthscope::tui {

namespace {
// Text of a non-finite value, or empty for a finite one.
const char* non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return "";
}
}  // namespace

std::string fixed(double v, int decimals) {
  if (!std::isfinite(v)) return non_finite(v);
  // Up to 309 integer digits plus sign, point and decimals.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

std::string price_text(double price) { return fixed(price, price < 1.0 ? 4 : 2); }

std::string shortest(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string volume_text(double v) {
  if (v >= 1'000'000.0) return fixed(v / 1'000'000.0, 1) + "M";
  if (v >= 1000.0) return shortest(v / 1000.0) + "K";
  return shortest(v);
}

std::string fit_number(std::string text, double v, std::size_t width) {
  if (!std::isfinite(v)) return std::string(kNoNumber);
  if (text.size() <= width) return text;
  char buf[64];
  // The shortest form that reads back as v, then fewer and fewer digits.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (r.ec == std::errc() && static_cast<std::size_t>(r.ptr - buf) <= width) {
    return std::string(buf, r.ptr);
  }
  for (int digits = 16; digits >= 0; --digits) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits);
    if (r.ec == std::errc() && static_cast<std::size_t>(r.ptr - buf) <= width) {
      return std::string(buf, r.ptr);
    }
  }
  return std::string(kNoNumber);
}

std::string fit_price(double price, std::size_t width) {
  std::string text = price_text(price);
  // A real price one or two digits too wide (a share of several hundred thousand dollars)
  // reads better with fewer decimals than in scientific form; only what has no room even
  // without decimals goes on to the scientific form.
  for (int decimals = price < 1.0 ? 3 : 1;
       text.size() > width && decimals >= 0 && std::isfinite(price) && std::abs(price) < 1e15;
       --decimals) {
    text = fixed(price, decimals);
  }
  return fit_number(std::move(text), price, width);
}

std::string fit_size(std::int64_t size, std::size_t width) {
  return fit_number(std::string(int_text(size).view()), static_cast<double>(size), width);
}

std::string fit_volume(double v, std::size_t width) { return fit_number(volume_text(v), v, width); }

std::string signed_fixed(double v, int decimals) {
  // Adding +0.0 turns a negative zero into +0.0, which would otherwise print as "+-0.0".
  return concat({v >= 0.0 ? "+" : "", fixed(v + 0.0, decimals)});
}

std::string align_right(std::string s, std::size_t width) {
  const std::size_t w = text_width(s);
  if (w < width) s.insert(0, width - w, ' ');
  return s;
}

std::string align_left(std::string s, std::size_t width) {
  const std::size_t w = text_width(s);
  if (w < width) s.append(width - w, ' ');
  return s;
}

std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const auto piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const auto piece : pieces) out.append(piece);
  return out;
}

ShortText duration_text(std::int64_t seconds) {
  const std::int64_t s = seconds < 0 ? 0 : seconds;
  ShortText t;
  int n = 0;
  if (s < 60) {
    n = std::snprintf(t.data, sizeof t.data, "%lld s", static_cast<long long>(s));
  } else if (s < 3600) {
    n = std::snprintf(t.data, sizeof t.data, "%lld min", static_cast<long long>(s / 60));
  } else {
    n = std::snprintf(t.data, sizeof t.data, "%lld h %02lld min", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60));
  }
  t.size = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof t.data - 1) : 0;
  return t;
}

ShortText compact_count(std::uint64_t n) {
  ShortText t;
  int len = 0;
  if (n < 1000) {
    len = std::snprintf(t.data, sizeof t.data, "%u", static_cast<unsigned>(n));
  } else {
    static constexpr const char* kUnits[] = {"K", "M", "G", "T", "P", "E"};
    double v = static_cast<double>(n) / 1000.0;
    std::size_t unit = 0;
    // One decimal below 100 of a unit (rounded down so that 999.95K never shows as 1000.0K).
    while (v >= 999.95 && unit + 1 < std::size(kUnits)) {
      v /= 1000.0;
      ++unit;
    }
    len = v < 99.95 ? std::snprintf(t.data, sizeof t.data, "%.1f%s", v, kUnits[unit])
                    : std::snprintf(t.data, sizeof t.data, "%.0f%s", v, kUnits[unit]);
  }
  t.size = len > 0 ? static_cast<std::size_t>(len) : 0;
  return t;
}

ShortText time_of_day_text(std::int64_t seconds) {
  constexpr std::int64_t kDay = 86'400;
  const std::int64_t s = ((seconds % kDay) + kDay) % kDay;
  ShortText t;
  const int n = std::snprintf(t.data, sizeof t.data, "%02d:%02d:%02d", static_cast<int>(s / 3600),
                              static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  t.size = n > 0 ? static_cast<std::size_t>(n) : 0;
  return t;
}

}  // namespace depthscope::tui
