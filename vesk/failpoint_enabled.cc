// The test build: failpoints read VESK_FAILPOINT (see failpoint.h).
#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "failpoint.h"

namespace vesk {

namespace {

// True when VESK_FAILPOINT names `name` with the action `action` ("" for stop).
bool armed(const char* name, const char* action) {
  const char* setting = std::getenv("VESK_FAILPOINT");
  if (setting == nullptr) {
    return false;
  }
  std::size_t length = std::strlen(name);
  if (std::strncmp(setting, name, length) != 0) {
    return false;
  }
  const char* rest = setting + length;
  if (*action == '\0') {
    return *rest == '\0';
  }
  return *rest == ':' && std::strcmp(rest + 1, action) == 0;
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
