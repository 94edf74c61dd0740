// The console update flow: manifest, decision, download, verification, apply, asset bundle, launch.
#pragma once

#include <filesystem>
#include <string>

#include "error.hpp"
#include "state/update_state.hpp"

namespace bm {

enum class Launch { No, Yes };
enum class Output { Human, Json };

[[nodiscard]] Result<void> run_update(const std::string& channel,
                                      const std::filesystem::path& install_dir, UpdateState& state,
                                      const std::filesystem::path& state_file, Launch launch,
                                      Output output);

}  // namespace bm
