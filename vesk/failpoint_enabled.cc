// The test build: failpoints read VESK_FAILPOINT (see failpoint.h).
#include <signal.h>

#include <cstdlib>
#include <algorithm>
#include <string_view>

#include "failpoint.h"

namespace vesk {

namespace {

// True when VESK_FAILPOINT, a comma-separated list, names `name` with the
// action `action` ("" for stop).
bool armed(const char* name, const char* action) {
  const char* setting = std::getenv("VESK_FAILPOINT");
  if (setting == nullptr) {
    return false;
  }
  std::string_view wanted = name;
  std::string_view rest = setting;
  while (!rest.empty()) {
    std::string_view entry = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    if (entry.substr(0, wanted.size()) != wanted) {
      continue;
    }
    std::string_view tail = entry.substr(wanted.size());
    if (*action == '\0' ? tail.empty() : tail.size() > 1 && tail[0] == ':' && tail.substr(1) == action) {
      return true;
    }
  }
  return false;
}

}  // namespace

void failpoint(const char* name) {
  if (armed(name, "")) {
    ::raise(SIGSTOP);
  }
}

bool failpoint_fails(const char* name) {
  return armed(name, "fail");
}

}  // namespace vesk
