/*
 * Upper-cases a symbol one UTF-8 character at a time. A decoded character is tried against the
 * expansion table first, then the ASCII range, then the locale's ctype facet, and the result is
 * appended as UTF-8. The facet is looked up once and shared by later calls.
 */
#include <locale>
#include <optional>

#include "config/args.hpp"
#include "core/utf8.hpp"

namespace depthscope::config {
namespace {

// Upper-case forms longer than one character (the Latin entries of Unicode's special casing).
struct Expansion {
  char32_t from;
  const char* to;
};
constexpr Expansion kExpansions[] = {
    {U'\u00DF', "SS"},  {U'\u0149', "\u02BCN"}, {U'\uFB00', "FF"},
    {U'\uFB01', "FI"},  {U'\uFB02', "FL"},      {U'\uFB03', "FFI"},
    {U'\uFB04', "FFL"}, {U'\uFB05', "ST"},      {U'\uFB06', "ST"},
};

const std::ctype<wchar_t>* unicode_ctype() {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      // Static because the facet belongs to the locale: the returned pointer stays valid only
      // while a locale holding it exists.
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (const std::runtime_error&) {
      return nullptr;  // no UTF-8 locale: ASCII only
    }
  }();
  return facet;
}

}  // namespace

std::string to_upper_symbol(std::string_view symbol) {
  const std::ctype<wchar_t>* ctype = unicode_ctype();
  std::string out;
  out.reserve(symbol.size());
  std::size_t i = 0;
  while (i < symbol.size()) {
    const auto cp = core::utf8::decode(symbol, i);
    if (!cp) {
      out.push_back(symbol[i++]);
      continue;
    }
    bool expanded = false;
    // Goes before the facet, whose toupper returns a single character and so cannot give "SS".
    for (const auto& e : kExpansions) {
      if (e.from == *cp) {
        out += e.to;
        expanded = true;
        break;
      }
    }
    if (expanded) continue;
    char32_t upper = *cp;
    if (upper >= U'a' && upper <= U'z') {
      upper -= 0x20;
    } else if (upper >= 0x80 && ctype != nullptr) {
      upper = static_cast<char32_t>(ctype->toupper(static_cast<wchar_t>(upper)));
    }
    core::utf8::append(out, upper);
  }
  return out;
}

}  // namespace depthscope::config
