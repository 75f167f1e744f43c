/*
 * Fills closed standard descriptors with /dev/null and keeps one flag for stdout, which reads
 * false until the guard has run.
 */
#include "streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace vesk {

namespace {

bool g_stdout_was_closed = false;

}  // namespace

void guard_standard_streams() {
  // Ascending order matters: with 0 and 2 closed, 0 is filled before 2 is tried.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) {
      continue;
    }
    if (fd == STDOUT_FILENO) {
      g_stdout_was_closed = true;
    }
    // open() returns the lowest free descriptor: this one.
    ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

bool standard_output_was_closed() {
  return g_stdout_was_closed;
}

void print_status(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vesk
