/*
 * Checks how saved settings are read from JSON, written back, laid over command-line options, and
 * kept in a file under HOME. The parse, serialize and apply_to tests work purely in memory. The
 * others use a fixture that points HOME at a temporary directory, put something at the settings
 * path, call load or save, and inspect what comes back and what is on disk. HOME, the umask and
 * the working directory belong to the whole process, so these tests must not run in parallel
 * threads of one process.
 */
#include "config/settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace depthscope::config {
namespace {

namespace fs = std::filesystem;

// Runs each test with HOME pointing at a fresh temporary directory (restored afterwards).
class SettingsFileTest : public ::testing::Test {
 protected:
  // Spells the path out from dir_ instead of asking config_path, so it can serve as the expected
  // value and stays the same when a test changes HOME.
  fs::path file() const { return dir_ / ".config" / "brindlebay" / "depthscope-tui.json"; }

  void write(const std::string& text) const { depthscope::testing::write_file(file(), text); }

  std::string read() const { return depthscope::testing::read_file(file()); }

  // The order of these three members matters. dir_ is initialised from tmp_ and home_ from dir_,
  // and destruction runs in reverse, so HOME is restored before the temporary directory object
  // goes away.
  depthscope::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
  depthscope::testing::ScopedHome home_{dir_};
};

// Builds settings in the order host, port, key. nullopt means the field is absent, which differs
// from an empty string or port 0.
SavedSettings make(std::optional<std::string> host, std::optional<std::uint16_t> port,
                   std::optional<std::string> key) {
  return SavedSettings{std::move(host), port, std::move(key)};
}

// Two levels of absence meet here: an empty want means the text is refused, while SavedSettings{}
// means it was accepted but set nothing, as for "{}".
struct ParseCase {
  const char* label;
  std::string text;
  std::optional<SavedSettings> want;  // nothing: the whole file is unusable
};

TEST(SettingsParseTest, AcceptedAndRejectedForms) {
  // Parsing is all or nothing: one bad member spoils the file even if the others are good. The
  // port must be written as an integer from 0 to 65535, so 4002.0 and 4e3 are refused although
  // their values are whole. Unknown members are ignored, yet a repeated one is still an error. The
  // array form is positional and needs exactly three elements. In the raw strings the backslash
  // escapes reach the JSON parser undecoded.
  const std::vector<ParseCase> cases = {
      {"all members", R"({"host": "10.0.0.1", "port": 4002, "api_key": "k"})",
       make("10.0.0.1", 4002, "k")},
      {"any order and whitespace", "\n\t{ \"api_key\":\"k\" ,\"port\" :0,\"host\":\"h\"}  \n ",
       make("h", 0, "k")},
      {"null members are absent", R"({"host": null, "port": null, "api_key": null})",
       make(std::nullopt, std::nullopt, std::nullopt)},
      {"missing members are absent", R"({"port": 65535})", make(std::nullopt, 65535, std::nullopt)},
      {"empty object", "{}", SavedSettings{}},
      {"other members ignored", R"({"theme": {"dark": true}, "host": "h"})",
       make("h", std::nullopt, std::nullopt)},
      {"empty host is present", R"({"host": ""})", make("", std::nullopt, std::nullopt)},
      {"escapes decoded", R"({"api_key": "a\"b\\c\u00e9"})",
       make(std::nullopt, std::nullopt, "a\"b\\c\u00e9")},
      {"array form", R"(["h", 4002, "k"])", make("h", 4002, "k")},
      {"array form with nulls", "[null, null, null]", SavedSettings{}},
      {"port as string", R"({"host": "h", "port": "4002"})", std::nullopt},
      {"port too large", R"({"port": 65536})", std::nullopt},
      {"negative port", R"({"port": -1})", std::nullopt},
      {"port with fraction", R"({"port": 4002.5})", std::nullopt},
      {"port in float form", R"({"port": 4002.0})", std::nullopt},
      {"port in exponent form", R"({"port": 4e3})", std::nullopt},
      {"huge port", R"({"port": 123456789012345678901234567890})", std::nullopt},
      {"number as host", R"({"host": 1})", std::nullopt},
      {"bool as key", R"({"api_key": true})", std::nullopt},
      {"member twice", R"({"port": 4002, "port": 4003})", std::nullopt},
      {"unknown member twice", R"({"theme": 1, "theme": 2})", std::nullopt},
      {"text after the object", R"({"port": 4002} x)", std::nullopt},
      {"second object", R"({} {})", std::nullopt},
      {"malformed", R"({"port": 4002,})", std::nullopt},
      {"comment", "{/* c */}", std::nullopt},
      {"empty text", "", std::nullopt},
      {"top-level string", R"("h")", std::nullopt},
      {"array of two", R"(["h", 4002])", std::nullopt},
      {"array of four", R"(["h", 4002, "k", 1])", std::nullopt},
      {"array with wrong types", R"([4002, "h", "k"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SavedSettings::parse(c.text), c.want);
  }
}

TEST(SettingsParseTest, WrittenFormIsFiveLinesWithEveryKey) {
  // Quotes and newlines inside a value are escaped, so the text stays at five lines, one for each
  // brace and each member. There is no newline after the closing brace.
  EXPECT_EQ(make("10.0.0.1", 4002, "se\"cret\n").serialize(),
            "{\n  \"host\": \"10.0.0.1\",\n  \"port\": 4002,\n  \"api_key\": \"se\\\"cret\\n\"\n}");
  // Absent fields are written as null, not left out, and null reads back as absent, so an empty
  // object survives a round trip.
  EXPECT_EQ(SavedSettings{}.serialize(),
            "{\n  \"host\": null,\n  \"port\": null,\n  \"api_key\": null\n}");
  EXPECT_EQ(make("h\u00e9\x01", 0, "").serialize(),
            "{\n  \"host\": \"h\u00e9\\u0001\",\n  \"port\": 0,\n  \"api_key\": \"\"\n}");
  // Text that is not UTF-8 cannot be written as JSON, and serialize reports this by throwing,
  // unlike save, which returns an error code.
  EXPECT_THROW(make("\xff", std::nullopt, std::nullopt).serialize(), std::system_error);
}

TEST(SettingsApplyTest, PresentFieldsWinAbsentFieldsLeaveOptions) {
  Args args;
  args.host = "cli-host";
  args.port = 7497;
  args.api_key = "cli-key";

  // Each block works on its own copy of args, so one overlay cannot affect the next check.
  Args a = args;
  make(std::nullopt, 4002, std::nullopt).apply_to(a);
  EXPECT_EQ(a.port, 4002);
  EXPECT_EQ(a.host, "cli-host");
  EXPECT_EQ(a.api_key, "cli-key");

  Args b = args;
  // An empty host in the file is a present value and replaces "cli-host"; only nullopt leaves the
  // option alone.
  make("", std::nullopt, "file-key").apply_to(b);
  EXPECT_EQ(b.host, "");
  EXPECT_EQ(b.port, 7497);
  EXPECT_EQ(b.api_key, "file-key");

  Args c = args;
  SavedSettings{}.apply_to(c);
  EXPECT_EQ(c, args);

  Args d;  // no key on the command line
  make(std::nullopt, std::nullopt, "").apply_to(d);
  EXPECT_EQ(d.api_key, "");
}

TEST_F(SettingsFileTest, PathIsUnderHome) {
  EXPECT_EQ(SavedSettings::config_path(), file());
  ::setenv("HOME", "", 1);
  // An empty HOME is not treated like an unset one: it gives a path relative to the working
  // directory, without a leading slash.
  EXPECT_EQ(SavedSettings::config_path(), fs::path(".config/brindlebay/depthscope-tui.json"));
  ::setenv("HOME", "/bad\xff", 1);
  // A HOME that is not valid UTF-8 gives no path at all, the same answer as an unset HOME.
  EXPECT_EQ(SavedSettings::config_path(), std::nullopt);
  ::unsetenv("HOME");
  EXPECT_EQ(SavedSettings::config_path(), std::nullopt);
}

TEST_F(SettingsFileTest, SaveThenLoadRoundTripsWithOwnerOnlyMode) {
  const mode_t old_umask = ::umask(0);  // the file must be 0600 whatever the umask
  const auto saved = make("127.0.0.1", 4002, "secret");
  // The result is kept so that the umask can be put back before the first ASSERT, which could
  // otherwise end the test with the process still at umask 0.
  const std::error_code ec = saved.save();
  ::umask(old_umask);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(SavedSettings::load(), saved);
  EXPECT_EQ(read(), saved.serialize());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so none of those
  // may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing but the settings file is left in the directory (no temporary file).
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"depthscope-tui.json"});
}

TEST_F(SettingsFileTest, SaveReplacesAnExistingFileAndTightensItsMode) {
  // The old content is over 1000 bytes, far longer than the new text, so overwriting without
  // shortening the file would leave a tail that the comparison below detects.
  write(std::string(1000, ' ') + "{\"port\": 1}");
  fs::permissions(file(), fs::perms(0644));
  ASSERT_FALSE(make(std::nullopt, std::nullopt, std::nullopt).save());
  EXPECT_EQ(read(), SavedSettings{}.serialize());
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms(0600));
  // Saving nothing then loading changes nothing.
  Args args;
  args.api_key = "cli";
  Args before = args;
  // The saved file holds three nulls, so loading and applying it must leave even the key "cli" in
  // place.
  SavedSettings::load().apply_to(args);
  EXPECT_EQ(args, before);
}

TEST_F(SettingsFileTest, LoadFallsBackToDefaultsOnAnyProblem) {
  // load has no error result: a failure looks the same as an empty file, so a caller can apply
  // what it gets without checking.
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});  // no file
  write(R"({"host": "h", "port": "4002"})");
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});  // bad port type hides the host too
  write("{\"host\": \"\xff\"}");
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});  // not UTF-8
  // The file has to go first, because a directory of the same name cannot be created while it
  // exists.
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});  // unreadable (a directory)
  ::unsetenv("HOME");
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});
}

TEST_F(SettingsFileTest, LoadReadsOnlyARegularFileOfAtMost64KiB) {
  const std::string valid = R"({"port": 4002})";
  const SavedSettings want = make(std::nullopt, 4002, std::nullopt);
  const fs::path real = dir_ / "real.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before load reads it through the link.
  std::ofstream(real) << valid;
  // place is a function because each row needs a different kind of object at the path. It runs
  // inside the loop, after the previous row's object has been removed.
  struct Case {
    const char* label;
    std::function<void()> place;  // puts something at the settings path
    SavedSettings want;
  };
  const std::vector<Case> cases = {
      // A FIFO with no writer: opening and reading must not wait for one.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, SavedSettings{}},
      {"link to an endless device", [&] { fs::create_symlink("/dev/zero", file()); },
       SavedSettings{}},
      {"100 MB file that begins with a valid object",
       [&] {
         // The first bytes are a complete object, so a reader that took only the beginning of the
         // file would wrongly accept it.
         write(valid);
         fs::resize_file(file(), 100'000'000);  // sparse: no disk space needed
       },
       SavedSettings{}},
      {"one byte over the limit",
       [&] { write(valid + std::string(SavedSettings::kMaxFileBytes + 1 - valid.size(), ' ')); },
       SavedSettings{}},
      {"exactly at the limit",
       [&] { write(valid + std::string(SavedSettings::kMaxFileBytes - valid.size(), ' ')); }, want},
      {"link to a regular file is followed", [&] { fs::create_symlink(real, file()); }, want},
  };
  EXPECT_EQ(SavedSettings::kMaxFileBytes, 65536u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // remove_all deletes a symbolic link itself and not what it points to, so real.json and the
    // device are untouched between rows.
    fs::remove_all(file());
    fs::create_directories(file().parent_path());
    c.place();
    EXPECT_EQ(SavedSettings::load(), c.want);
  }
}

// Dotfile managers keep the settings file elsewhere and leave a link at the usual path.
TEST_F(SettingsFileTest, SaveWritesThroughASymbolicLinkAndKeepsIt) {
  const fs::path dotfiles = dir_ / "dotfiles";
  struct Case {
    const char* label;
    fs::path link_text;  // what the link at the settings path holds
    fs::path target;     // the file that must receive the new content
    bool target_exists;
  };
  // The relative link is resolved from the directory that holds it, so two steps up from
  // .config/brindlebay lead back to dir_ and then into dotfiles. In the chain, the settings path
  // points to hop and hop points to end.json, and the content must reach the last one.
  const std::vector<Case> cases = {
      {"absolute link", dotfiles / "ds.json", dotfiles / "ds.json", true},
      {"relative link", "../../dotfiles/ds.json", dotfiles / "ds.json", true},
      {"dangling link: the target is created", dotfiles / "new.json", dotfiles / "new.json", false},
      {"chain of links", dotfiles / "hop", dotfiles / "end.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dotfiles);
    fs::remove_all(file().parent_path());
    fs::create_directories(dotfiles);
    fs::create_directories(file().parent_path());
    if (c.target_exists) {
      // Old content and mode 0644 make both later checks meaningful: the text must be replaced and
      // the mode narrowed to 0600.
      std::ofstream(c.target) << R"({"host": "old"})";
      fs::permissions(c.target, fs::perms(0644));
    }
    if (c.link_text.filename() == "hop") fs::create_symlink("end.json", dotfiles / "hop");
    fs::create_symlink(c.link_text, file());

    const auto saved = make("127.0.0.1", 4002, "secret");
    const std::error_code ec = saved.save();
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(fs::is_symlink(file()));
    // read_symlink follows one level only, so this shows the link still holds its original text,
    // relative or absolute, and was not rewritten to the resolved target.
    EXPECT_EQ(fs::read_symlink(file()), c.link_text);
    EXPECT_EQ(depthscope::testing::read_file(c.target), saved.serialize());
    EXPECT_EQ(fs::status(c.target).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(SavedSettings::load(), saved);
    // No temporary file is left beside the target or beside the link.
    for (const fs::path& d : {dotfiles, file().parent_path()}) {
      for (const auto& e : fs::directory_iterator(d)) {
        // A leading dot is how a leftover temporary file is recognised. Both directories are
        // searched because the temporary could have been made next to the link or next to its
        // target.
        EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
      }
    }
  }
}

TEST_F(SettingsFileTest, SaveThroughALinkLoopFailsAndWritesNothing) {
  fs::create_directories(file().parent_path());
  const fs::path other = file().parent_path() / "other";
  // A symbolic link may be created before its target exists, which is what allows the two links to
  // point at each other.
  fs::create_symlink(other, file());
  fs::create_symlink(file(), other);
  // Comparing two error_code values also compares their categories, so save must return this error
  // in the generic category, not just the same number.
  EXPECT_EQ(make("h", 1, "k").save(),
            std::make_error_code(std::errc::too_many_symbolic_link_levels));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path()))
    names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"depthscope-tui.json", "other"}));
}

TEST_F(SettingsFileTest, EmptyHomeUsesThePathRelativeToTheWorkingDirectory) {
  // The working directory is restored before any assertion below; an early exit would otherwise
  // leave later tests running inside a temporary directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  ::setenv("HOME", "", 1);
  const auto saved = make("h", 1, std::nullopt);
  const auto ec = saved.save();
  const auto loaded = SavedSettings::load();
  fs::current_path(cwd);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(loaded, saved);
  // The relative path was used while dir_ was the working directory, so the file must be where
  // file() expects it.
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(SettingsFileTest, SaveReportsErrorsAndDoesNothingWithoutHome) {
  // HOME is a regular file: the directory cannot be created.
  const fs::path not_dir = dir_ / "plain";
  std::ofstream(not_dir) << "x";
  ::setenv("HOME", not_dir.c_str(), 1);
  // An error_code converts to true when it holds an error, so this expects save to fail.
  EXPECT_TRUE(make("h", 1, "k").save());

  ::unsetenv("HOME");
  // Without HOME there is no path to write to, and save returns a clear error code, so a caller
  // cannot tell from it that nothing was stored.
  EXPECT_FALSE(make("h", 1, "k").save());
}

}  // namespace
}  // namespace depthscope::config
