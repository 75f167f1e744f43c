// The shipped build: every failpoint is a no-op.
#include "failpoint.h"

namespace vesk {

void failpoint(const char*) {}

bool failpoint_fails(const char*) {
  return false;
}

}  // namespace vesk
