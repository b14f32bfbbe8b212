// Number texts shared by the panels.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace depthscope::tui {

// An integer's decimal text in a stack array, for frames that must not allocate.
struct IntText {
  char data[24];  // the longest 64-bit value with its sign
  std::size_t size = 0;
  std::string_view view() const { return {data, size}; }
};

template <std::integral T>
IntText int_text(T v) {
  IntText t;
  t.size = static_cast<std::size_t>(std::to_chars(t.data, t.data + sizeof t.data, v).ptr - t.data);
  return t;
}

// A short text in a stack array, for frames that must not allocate.
struct ShortText {
  char data[48];
  std::size_t size = 0;
  std::string_view view() const { return {data, size}; }
};

// A whole number of seconds (negative counts as 0) as the header shows a duration: "12 s" below
// a minute, "3 min" below an hour (whole minutes), then "1 h 04 min".
ShortText duration_text(std::int64_t seconds);

// A count in at most five characters: "950", "12.3K", "1.2M", "3.4G".
ShortText compact_count(std::uint64_t n);

// A time of day given in seconds since midnight (any value, taken modulo a day): "14:32:07".
ShortText time_of_day_text(std::int64_t seconds);

// `v` with exactly `decimals` decimals ("NaN", "inf", "-inf" for non-finite values).
std::string fixed(double v, int decimals);

// Price text: 4 decimals below 1.0, else 2.
std::string price_text(double price);

// The shortest decimal text that reads back as the same double, never in exponent form
// (2.0 -> "2", 12.345 -> "12.345", 1e-5 -> "0.00001").
std::string shortest(double v);

// Volume text: "{:.1}M" of v/1e6 from 1,000,000, "{shortest}K" of v/1000 from 1000, else the
// shortest form of v (999 -> "999", 1500 -> "1.5K", 2000 -> "2K", 2e6 -> "2.0M").
std::string volume_text(double v);

// Numbers from the network may be of any size; on screen each keeps to its place. A number
// shown in a fixed column gets that column's width; one shown inside a line of text (the
// header's spread, volume, VWAP, LULD bands, chart labels) at most kFreeNumberWidth cells.
inline constexpr std::size_t kFreeNumberWidth = 12;
// What a number that cannot be shown shows instead.
inline constexpr std::string_view kNoNumber = "—";

// `text` (the usual text of `v`) when it fits `width` cells; otherwise `v` in scientific form
// with as many digits as fit ("1.1e+81"); kNoNumber when not even "1e+81" fits or `v` is NaN or
// infinite.
std::string fit_number(std::string text, double v, std::size_t width);
// price_text(price), fitted to `width`.
std::string fit_price(double price, std::size_t width);
// A size's decimal text, fitted to `width`.
std::string fit_size(std::int64_t size, std::size_t width);
// volume_text(v), fitted to `width` (the scientific form is that of v itself, without suffix).
std::string fit_volume(double v, std::size_t width);

// "+" for values >= 0 followed by `decimals` decimals (the minus sign comes from the number).
std::string signed_fixed(double v, int decimals);

// `s` padded with spaces on the left (right-aligned) or right (left-aligned) to `width` cells of
// display width; longer texts are kept whole.
std::string align_right(std::string s, std::size_t width);
std::string align_left(std::string s, std::size_t width);

// The pieces joined into one text, sized once. Used instead of `"x" + std::string`, for which
// GCC 12 at -O3 reports a false -Wrestrict inside libstdc++.
std::string concat(std::initializer_list<std::string_view> pieces);

}  // namespace depthscope::tui
