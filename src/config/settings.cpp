#include "config/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "core/utf8.hpp"

namespace depthscope::config {
namespace {

using Json = nlohmann::json;

// A text member: a string, or null for absent. False when it is anything else.
bool read_text(const Json& value, std::optional<std::string>& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// The port member: an integer 0..65535 (no fraction, no exponent form), or null for absent.
bool read_port(const Json& value, std::optional<std::uint16_t>& out) {
  if (value.is_null()) return true;
  if (!value.is_number_unsigned()) return false;
  const auto n = value.get<std::uint64_t>();
  if (n > 65535) return false;
  out = static_cast<std::uint16_t>(n);
  return true;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The file a save must replace: `path` itself, or, when it is a symbolic link (as dotfile
// managers make them), the file the chain of links ends at, which need not exist yet. Relative
// link texts are taken from the link's own directory.
std::error_code resolve_links(std::filesystem::path& path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit for one lookup
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};  // a new file (or a dangling link's target)
      return last_error();
    }
    if (!S_ISLNK(st.st_mode)) return {};
    std::error_code ec;
    const std::filesystem::path link = std::filesystem::read_symlink(path, ec);
    if (ec) return ec;
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return std::make_error_code(std::errc::too_many_symbolic_link_levels);
}

// Writes `content` to `path` through a temporary file in the same directory: the temporary file
// is created with mode 0600 (O_EXCL, never readable by others at any moment), synced, then
// renamed over the target, so readers see the old or the new content, never a partial file.
// A symbolic link at `path` is written through: the file it leads to is replaced and the link
// stays.
std::error_code replace_file(std::filesystem::path path, std::string_view content) {
  if (std::error_code ec = resolve_links(path)) return ec;
  // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict for `"." + std::string`.
  std::string tmp_name(".");
  tmp_name += path.filename().string();
  tmp_name += ".XXXXXX";
  std::string tmp = (path.parent_path() / tmp_name).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
  if (fd < 0) return last_error();
  std::error_code ec = write_all(fd, content);
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  // Make the rename itself durable; failing to sync the directory does not undo the save.
  const std::string dir = path.parent_path().empty() ? "." : path.parent_path().string();
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Reads the settings file: only a regular file (links followed) of at most kMaxFileBytes. The
// open does not block, so a FIFO or a device at the path cannot stall start-up, and the read
// stops one byte past the limit, so a file that grows meanwhile cannot take memory either.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > SavedSettings::kMaxFileBytes) {
    return std::nullopt;
  }
  std::string text(SavedSettings::kMaxFileBytes + 1, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > SavedSettings::kMaxFileBytes) return std::nullopt;
  text.resize(size);
  return text;
}

std::string json_text(const std::optional<std::string>& text) {
  if (!text) return "null";
  // Strict UTF-8 handling: nlohmann throws type_error 316 on invalid bytes.
  try {
    return Json(*text).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                            "settings text is not valid UTF-8");
  }
}

}  // namespace

std::optional<std::filesystem::path> SavedSettings::config_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !core::utf8::valid(home)) return std::nullopt;
  return std::filesystem::path(home) / ".config" / "brindlebay" / "depthscope-tui.json";
}

SavedSettings SavedSettings::load() {
  try {
    const auto path = config_path();
    if (!path) return {};
    const auto text = read_file(*path);
    if (!text || !core::utf8::valid(*text)) return {};
    return parse(*text).value_or(SavedSettings{});
  } catch (...) {
    return {};
  }
}

std::optional<SavedSettings> SavedSettings::parse(std::string_view text) {
  bool duplicate = false;
  std::set<std::string> seen;
  Json doc;
  try {
    doc = Json::parse(
        text.begin(), text.end(),
        [&](int depth, Json::parse_event_t event, Json& parsed) {
          if (event == Json::parse_event_t::key && depth == 1 &&
              !seen.insert(parsed.get<std::string>()).second) {
            duplicate = true;
          }
          return true;
        },
        /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (duplicate) return std::nullopt;

  SavedSettings s;
  if (doc.is_object()) {
    if (auto it = doc.find("host"); it != doc.end() && !read_text(*it, s.host)) return std::nullopt;
    if (auto it = doc.find("port"); it != doc.end() && !read_port(*it, s.port)) return std::nullopt;
    if (auto it = doc.find("api_key"); it != doc.end() && !read_text(*it, s.api_key)) {
      return std::nullopt;
    }
    return s;
  }
  if (doc.is_array() && doc.size() == 3) {
    if (!read_text(doc[0], s.host) || !read_port(doc[1], s.port) || !read_text(doc[2], s.api_key)) {
      return std::nullopt;
    }
    return s;
  }
  return std::nullopt;
}

std::string SavedSettings::serialize() const {
  std::string out;
  out.reserve(128);
  out += "{\n  \"host\": ";
  out += json_text(host);
  out += ",\n  \"port\": ";
  out += port ? std::to_string(*port) : "null";
  out += ",\n  \"api_key\": ";
  out += json_text(api_key);
  out += "\n}";
  return out;
}

std::error_code SavedSettings::save() const {
  const auto path = config_path();
  if (!path) return {};
  std::error_code ec;
  if (path->has_parent_path()) {
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return ec;
  }
  std::string content;
  try {
    content = serialize();
  } catch (const std::system_error& e) {
    return e.code();
  }
  return replace_file(*path, content);
}

void SavedSettings::apply_to(Args& args) const {
  if (host) args.host = *host;
  if (port) args.port = *port;
  if (api_key) args.api_key = *api_key;
}

}  // namespace depthscope::config
