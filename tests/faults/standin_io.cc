/*
 * Loops over the raw system calls so that an interrupting signal or a partial transfer does not
 * cut a read, a write or a pause short, and makes chance draws from a seed built anew on each
 * call.
 */
#include "faults/standin_io.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace standin {

std::string read_all(int fd) {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

void discard_input(int fd) {
  read_all(fd);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

void say(std::string_view line) {
  write_all(STDERR_FILENO, std::string(line) + "\n");
}

void pause_for(std::chrono::milliseconds length) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length);
  // The nanosecond field must stay below one second, hence the split: 1500 ms becomes 1 s and
  // 500000000 ns.
  timespec left{static_cast<time_t>(seconds.count()),
                static_cast<long>(std::chrono::nanoseconds(length - seconds).count())};
  // nanosleep puts the time not yet slept back into left, so after a signal the pause resumes and
  // does not start over.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool one_in(unsigned n) {
  // Pid and time: runs started in the same instant still draw apart.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::seed_seq seeds{static_cast<unsigned>(::getpid()), static_cast<unsigned>(now.tv_sec),
                      static_cast<unsigned>(now.tv_nsec)};
  std::mt19937 draw(seeds);
  // n must be at least 1, since 0 would wrap n - 1 to the largest unsigned value; with 1 the draw
  // can only be 0, so the answer is true.
  return std::uniform_int_distribution<unsigned>(0, n - 1)(draw) == 0;
}

}  // namespace standin
