// `install`: first-time installation. A package file already on disk is unpacked into the
// installation directory and the game is registered with the desktop. No server, no update state,
// no digest.
#include "commands/handlers.hpp"
#include "logging.hpp"
#include "platform/disk_space.hpp"
#include "platform/linux.hpp"
#include "state/fs_tree.hpp"
#include "state/layout.hpp"
#include "update/steps.hpp"

namespace bm {
namespace {

Result<void> install(const std::filesystem::path& package, const CommandContext& context) {
  const std::filesystem::path& install_dir = context.install_dir;
  log::info(log::kMain, "Installing from {}...", package.string());
  // Checked before anything is written, so a refused directory leaves no half installation; the
  // lock creates the directory, so it comes after.
  if (auto checked = check_desktop_entry_directory(install_dir); !checked) return checked;
  if (auto locked = hold_installation_lock(context); !locked) return locked;
  // A package that cannot be measured is reported by the extraction, which opens it.
  if (auto unpacked_size = extraction_size(package, std::nullopt)) {
    if (auto space = require_disk_space(install_dir, *unpacked_size); !space) return space;
  }
  // Files already in the directory that the package does not hold are left alone.
  if (auto extracted = extract_into_installation(package, install_dir); !extracted) return extracted;
  // "Installation complete" is a promise: the files are on disk before it is made.
  if (auto durable = make_installation_durable(install_dir); !durable) return durable;
  if (auto registered = create_desktop_entry(install_dir); !registered) return registered;
  log::info(log::kMain, "Installation complete at {}", install_dir.string());
  return {};
}

}  // namespace

int run_install(const InstallCommand& command, const CommandContext& context) {
  return exit_status(install(command.package, context), context.cli);
}

}  // namespace bm
