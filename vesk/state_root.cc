#include "state_root.h"

#include <cstdlib>

#include "user_error.h"

namespace vesk {

namespace {

bool is_set(const char* value) {
  return value != nullptr && value[0] != '\0';
}

}  // namespace

std::filesystem::path state_root_from(const char* nbx_home, const char* home) {
  // Made absolute so that a later chdir or a relative setting cannot make two
  // commands of one session disagree about where the perches live.
  if (is_set(nbx_home)) {
    return std::filesystem::absolute(nbx_home).lexically_normal();
  }
  if (is_set(home)) {
    return (std::filesystem::absolute(home) / ".nbx").lexically_normal();
  }
  throw UserError("cannot find the state directory: set NBX_HOME or HOME");
}

std::filesystem::path state_root() {
  return state_root_from(std::getenv("NBX_HOME"), std::getenv("HOME"));
}

std::filesystem::path veskery_dir(const std::filesystem::path& root) {
  return root / "veskery";
}

}  // namespace vesk
