// libFuzzer target for the terminal's input side: the pairing of a lone Esc with the key that
// follows it at once (Alt-x) over any stream of raw reads, some of which find nothing waiting,
// and the colour depth chosen from COLORTERM and the terminal type's colour count.
//
// The pairing must lose, invent and reorder nothing: every decoded event comes out once, except
// that an Esc read first in a poll and followed at once by a character key comes out as that key
// with Alt. A poll reads at most twice, the second time without waiting, and gives nothing only
// when its first read found nothing.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tui/term/keys.hpp"
#include "tui/term/output.hpp"

namespace {

using namespace depthscope::tui;
using namespace depthscope::tui::term;

// One raw read: nothing waiting, or a raw key and what it decodes to (nothing for reads that
// carry no event, which the terminal treats as nothing read).
using Read = std::optional<std::pair<RawKey, Event>>;

bool is_esc(const Event& e) {
  const auto* k = std::get_if<KeyEvent>(&e);
  return k != nullptr && k->code == KeyCode::Esc;
}

void check_pairing(const std::uint8_t* data, std::size_t size) {
  std::deque<Read> reads;
  for (std::size_t i = 0; i < size;) {
    const std::uint8_t flag = data[i++];
    if (flag & 2) {
      reads.emplace_back(std::nullopt);
      continue;
    }
    RawKey raw;
    raw.function_key = (flag & 1) != 0;
    // Mostly Esc and printable ASCII, sometimes a wider value.
    if (flag & 4) {
      raw.value = 0x1B;
    } else if (i < size) {
      raw.value = data[i++];
      if ((flag & 8) && i + 1 < size) {
        raw.value = (raw.value << 16) | (std::uint32_t{data[i]} << 8) | data[i + 1];
        i += 2;
      }
    }
    const auto ev = decode_key(raw);
    if (ev) {
      reads.emplace_back(std::make_pair(raw, *ev));
    } else {
      reads.emplace_back(std::nullopt);
    }
  }

  // The model: walk the reads as polls would.
  std::vector<Event> want;
  {
    std::optional<Event> held;
    std::size_t at = 0;
    while (at < reads.size() || held) {
      if (held) {
        want.push_back(*held);
        held.reset();
        continue;
      }
      const Read first = reads[at++];
      if (!first) continue;
      if (!is_esc(first->second)) {
        want.push_back(first->second);
        continue;
      }
      if (at == reads.size() || !reads[at]) {
        want.push_back(first->second);
        if (at < reads.size()) ++at;  // the empty read that ended the pair
        continue;
      }
      const Read then = reads[at++];
      const auto* key = std::get_if<KeyEvent>(&then->second);
      if (key != nullptr && !then->first.function_key && key->code != KeyCode::Esc) {
        KeyEvent alt = *key;
        alt.modifiers = alt.modifiers | Modifiers::Alt;
        want.push_back(alt);
      } else {
        want.push_back(first->second);
        held = then->second;
      }
    }
  }

  EscPairing pairing;
  std::vector<Event> got;
  std::size_t served = 0;
  for (int polls = 0; served < reads.size() || pairing.holds_event(); ++polls) {
    if (polls > static_cast<int>(2 * reads.size() + 2)) std::abort();  // no progress
    int calls = 0;
    const auto read = [&](int ms) -> Read {
      ++calls;
      if (calls == 1 && ms != 250) std::abort();  // the first read waits as long as asked
      if (calls == 2 && ms != 0) std::abort();    // the second never waits
      if (calls > 2) std::abort();
      if (served == reads.size()) return std::nullopt;
      return reads[served++];
    };
    const bool held = pairing.holds_event();
    const std::size_t before = served;
    auto ev = pairing.next(read, 250);
    if (held && calls != 0) std::abort();  // a held event is given without reading
    if (!ev) {
      if (held || calls != 1 || (before < reads.size() && reads[before])) std::abort();
      continue;
    }
    got.push_back(*ev);
  }
  if (got != want) std::abort();
  // No Alt key appears from nowhere: every Alt key is one Esc fewer.
  std::size_t esc_in = 0, esc_out = 0, alt_out = 0;
  for (const Read& r : reads) esc_in += r && is_esc(r->second) ? 1 : 0;
  for (const Event& e : got) {
    esc_out += is_esc(e) ? 1 : 0;
    const auto* k = std::get_if<KeyEvent>(&e);
    alt_out += k != nullptr && (k->modifiers & Modifiers::Alt) != Modifiers::None ? 1 : 0;
  }
  if (esc_out + alt_out < esc_in) std::abort();
}

void check_color_depth(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const int colors = static_cast<int>(static_cast<std::int16_t>((data[0] << 8) | data[1]));
  const std::string colorterm(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string low;
  for (const char c : colorterm) {
    low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // A C string ends at its first NUL.
  low = low.substr(0, low.find('\0'));
  const bool truecolor = low == "truecolor" || low == "24bit";
  const ColorDepth want =
      truecolor ? ColorDepth::TrueColor : (colors >= 256 ? ColorDepth::Indexed256 : ColorDepth::Eight);
  if (detect_color_depth(colorterm.c_str(), colors) != want) std::abort();
  const ColorDepth unset = colors >= 256 ? ColorDepth::Indexed256 : ColorDepth::Eight;
  if (detect_color_depth(nullptr, colors) != unset) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_pairing(data, size);
  check_color_depth(data, size);
  return 0;
}
