// libFuzzer target for the log filter variable: any list of directives builds a filter without
// a crash, an item that does not parse is reported once with its reason and changes nothing,
// and the filter holds what a plain model of the syntax holds ("target=level" or "level",
// blanks around each part ignored, a later directive for the same target replacing the
// earlier one), deciding every target by its longest matching prefix.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace {

using namespace depthscope::log;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<Level> model_level(std::string_view word) {
  static constexpr std::string_view kWords[] = {"off", "error", "warn", "info", "debug", "trace"};
  static constexpr Level kLevels[] = {Level::off,  Level::err,   Level::warn,
                                      Level::info, Level::debug, Level::trace};
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '5') return kLevels[word[0] - '0'];
  for (int i = 0; i < 6; ++i) {
    if (word.size() != kWords[i].size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < word.size(); ++k) {
      same = same && std::tolower(static_cast<unsigned char>(word[k])) == kWords[i][k];
    }
    if (same) return kLevels[i];
  }
  return std::nullopt;
}

std::optional<Directive> model_directive(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  std::string_view target;
  std::string_view level = text;
  if (const auto eq = text.find('='); eq != std::string_view::npos) {
    target = trimmed(text.substr(0, eq));
    level = trimmed(text.substr(eq + 1));
    if (target.empty()) return std::nullopt;
  }
  const auto l = model_level(level);
  if (!l) return std::nullopt;
  return Directive{std::string(target), *l};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view list(reinterpret_cast<const char*>(data), size);

  // One directive alone.
  const auto want = model_directive(list);
  try {
    const Directive d = Directive::parse(list);
    if (!want || d.target != want->target || d.level != want->level) std::abort();
  } catch (const DirectiveError& e) {
    if (want || std::string_view(e.what()).empty()) std::abort();
  }

  // The whole list.
  Filter filter;
  std::vector<std::string> reported;
  filter.add_list(list, [&](std::string_view item, std::string_view reason) {
    if (reason.empty()) std::abort();
    reported.emplace_back(item);
  });
  std::vector<Directive> model;
  std::vector<std::string> failed;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string_view item =
        list.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (!trimmed(item).empty()) {
      if (auto d = model_directive(item)) {
        bool replaced = false;
        for (auto& m : model) {
          if (m.target == d->target) {
            m.level = d->level;
            replaced = true;
          }
        }
        if (!replaced) model.push_back(std::move(*d));
      } else {
        failed.emplace_back(item);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (reported != failed) std::abort();
  const auto& got = filter.directives();
  if (got.size() != model.size()) std::abort();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].target != model[i].target || got[i].level != model[i].level) std::abort();
  }

  // Every target decides by its longest prefix among the directives.
  for (const auto& probe : model) {
    for (const std::string& target : {probe.target, probe.target + "::x", std::string("z")}) {
      const Directive* best = nullptr;
      for (const auto& m : model) {
        if (target.starts_with(m.target) && (!best || m.target.size() > best->target.size())) {
          best = &m;
        }
      }
      const Level level = best ? best->level : Level::off;
      if (filter.level_for(target) != level) std::abort();
      if (filter.enabled(target, Level::err) != (level != Level::off && Level::err >= level)) {
        std::abort();
      }
    }
  }
  return 0;
}
