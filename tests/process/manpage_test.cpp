// Each manual page documents every option that its program's --help lists.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "process/process_helpers.hpp"

namespace {

// Every "--name" token in a text (letters, digits and hyphens after the two hyphens).
std::set<std::string> long_options(const std::string& text) {
  std::set<std::string> out;
  for (std::size_t i = text.find("--"); i != std::string::npos; i = text.find("--", i + 2)) {
    std::size_t end = i + 2;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                 text[end] == '-'))
      ++end;
    if (end > i + 2 && std::isalpha(static_cast<unsigned char>(text[i + 2])))
      out.insert(text.substr(i, end - i));
  }
  return out;
}

// The page's text with troff's escaped hyphens ("\-") and font changes ("\fB") undone.
std::string plain_man_text(const std::string& troff) {
  std::string out;
  for (std::size_t i = 0; i < troff.size(); ++i) {
    if (troff[i] == '\\' && i + 1 < troff.size()) {
      if (troff[i + 1] == '-') {
        out.push_back('-');
        ++i;
        continue;
      }
      if (troff[i + 1] == 'f' && i + 2 < troff.size()) {
        i += 2;
        continue;
      }
    }
    out.push_back(troff[i]);
  }
  return out;
}

TEST(ManPageTest, EveryOptionOfTheHelpIsDocumented) {
  struct Page {
    const char* binary;
    const char* page;
    std::size_t min_options;  // the help itself must have been read
  };
  const Page pages[] = {
      {DS_TUI_BINARY, "depthscope-tui.1", 15},
      {DS_RELAY_SIM_BINARY, "depthscope-relay-sim.1", 10},
      {DS_GATEWAY_SIM_BINARY, "depthscope-gateway-sim.1", 10},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.page);
    const auto help = ds_test::run_program(p.binary, {"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    const auto options = long_options(help.out);
    ASSERT_GE(options.size(), p.min_options) << help.out;

    std::ifstream in(std::string(DS_SOURCE_DIR) + "/doc/" + p.page);
    ASSERT_TRUE(in) << "doc/" << p.page << " missing";
    std::stringstream page;
    page << in.rdbuf();
    const auto documented = long_options(plain_man_text(page.str()));
    for (const auto& option : options) {
      EXPECT_TRUE(documented.contains(option)) << option << " is not in the man page";
    }
  }
}

}  // namespace
