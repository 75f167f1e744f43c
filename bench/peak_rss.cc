// peak_rss PROGRAM [ARG]...
//
// Runs PROGRAM with our standard input and its outputs dropped, then prints
// "<peak resident set in KiB> <exit code>". The kernel counts a spawned
// child's peak from the pages of the process that spawned it, so this one is
// linked statically and keeps to libc: its own few pages stay below any
// program worth measuring.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: peak_rss PROGRAM [ARG]...\n", stderr);
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int error = posix_spawn(&pid, argv[1], &actions, nullptr, argv + 1, environ);
  if (error != 0) {
    fprintf(stderr, "peak_rss: cannot start %s: %s\n", argv[1], strerror(error));
    return 1;
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      fprintf(stderr, "peak_rss: cannot wait for %s: %s\n", argv[1], strerror(errno));
      return 1;
    }
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%ld %d\n", usage.ru_maxrss, code);
  return 0;
}
