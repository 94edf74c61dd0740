// The console update flow: manifest, decision, download, verification, apply, asset bundle, launch.
#pragma once

#include <filesystem>
#include <string>

#include "error.hpp"
#include "state/update_state.hpp"

namespace bm {

enum class Launch { No, Yes };
enum class Output { Human, Json };
// What the flow installs. An update takes the channel's version when it differs from the installed
// one. A repair distrusts the installed files: it reinstalls the channel's version from its full
// package even when that version is installed already, and never builds files from them.
enum class Purpose { Update, Repair };

[[nodiscard]] Result<void> run_update(const std::string& channel,
                                      const std::filesystem::path& install_dir, UpdateState& state,
                                      const std::filesystem::path& state_file, Launch launch,
                                      Output output, Purpose purpose = Purpose::Update);

}  // namespace bm
