// Where vesk keeps its state. Every command resolves this first, so one
// home's perches are never seen from another home.
#pragma once

#include <filesystem>

namespace vesk {

// $NBX_HOME when set and non-empty, else $HOME/.nbx. Arguments are the raw
// environment values (null when unset). Throws UserError when neither is usable.
std::filesystem::path state_root_from(const char* nbx_home, const char* home);

// state_root_from() applied to this process's environment.
std::filesystem::path state_root();

// The directory holding one subdirectory per perch.
std::filesystem::path veskery_dir(const std::filesystem::path& root);

}  // namespace vesk
