// What both floor programs need besides the system calls they measure.
// Header-only and libc only, so each stays one small static program.
#pragma once

#include <stdio.h>
#include <unistd.h>

namespace floor_io {

inline int fail(const char* what) {
  perror(what);
  return 1;
}

inline bool write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, bytes, length);
    if (written < 0) {
      return false;
    }
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace floor_io
