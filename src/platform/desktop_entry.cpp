// The desktop entry that registers an installation with the user's application menus, and the
// request to the desktop to refresh its application database afterwards.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.hpp"
#include "fs_util.hpp"
#include "logging.hpp"
#include "platform/linux.hpp"
#include "platform/process.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDesktopFileName = "brindlemar.desktop";
constexpr std::string_view kDatabaseProgram = "update-desktop-database";
// Where a program is looked for when PATH is not set, as the C library does.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

fs::path applications_folder() { return home_dir() / ".local" / "share" / "applications"; }

// The Exec value is one quoted argument. Inside the quotes `"`, `` ` ``, `$` and `\` take a
// backslash; the value is also a string whose own escape rule reads `\\` as `\`, so each of those
// backslashes is doubled again. A literal `%` is written `%%`, or a launcher would take it for a
// field code. So no directory name can end the argument or add one; ordinary ones pass unchanged.
std::string exec_quoted_text(std::string_view text) {
  std::string escaped;
  for (char character : text) {
    if (character == '"' || character == '`' || character == '$') escaped += "\\\\";
    if (character == '\\') escaped += "\\\\\\";
    if (character == '%') escaped += '%';
    escaped += character;
  }
  return escaped;
}

std::string desktop_entry_text(const fs::path& install_dir) {
  const std::string& directory = install_dir.native();
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Brindlemar\n"
      "Comment=Brindlemar MMORPG\n"
      "Exec=\"{}/Brindlemar\"\n"
      "Path={}\n"
      "Icon={}/icon.png\n"
      "Terminal=false\n"
      "Categories=Game;\n",
      exec_quoted_text(directory), directory, directory);
}

// Creates the file or replaces its whole content, in place.
Result<void> write_whole_file(const fs::path& path, std::string_view text) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(errno_error(errno));
  if (auto written = write_all(fd.get(), text); !written) return written;
  return fd.close();
}

// The program as the shell would find it through PATH.
std::optional<fs::path> find_in_search_path(std::string_view program) {
  const char* variable = std::getenv("PATH");
  std::string_view search_path = variable != nullptr ? variable : kDefaultSearchPath;
  while (true) {
    std::size_t end = std::min(search_path.find(':'), search_path.size());
    std::string_view folder = search_path.substr(0, end);
    fs::path candidate = fs::path(folder.empty() ? "." : folder) / program;
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == search_path.size()) return std::nullopt;
    search_path.remove_prefix(end + 1);
  }
}

void refresh_desktop_database(const fs::path& folder) {
  // Not waited for and not reported: the refresh is a courtesy to the desktop.
  if (auto program = find_in_search_path(kDatabaseProgram)) {
    start_detached({program->string(), {std::string(kDatabaseProgram), folder.string()}, {}});
  }
}

}  // namespace

Result<void> check_desktop_entry_directory(const fs::path& install_dir) {
  if (install_dir.native().find_first_of("\r\n") == std::string::npos) return {};
  return fail("Installation directory contains a line break, which a desktop entry cannot hold: {:?}",
              install_dir.native());
}

Result<void> create_desktop_entry(const fs::path& install_dir) {
  if (auto checked = check_desktop_entry_directory(install_dir); !checked) return checked;
  fs::path folder = applications_folder();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(error_from(error));
  fs::path file = folder / kDesktopFileName;
  if (auto written = write_whole_file(file, desktop_entry_text(install_dir)); !written) {
    return fail_with("Failed to write .desktop file", std::move(written.error()));
  }
  // Executable, as desktops expect of a launcher they are to trust.
  if (::chmod(file.c_str(), 0755) != 0) return std::unexpected(errno_error(errno));
  log::info(log::kPlatform, "Created desktop entry: {}", file.string());
  refresh_desktop_database(folder);
  return {};
}

}  // namespace bm
