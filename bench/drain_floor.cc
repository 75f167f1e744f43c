// drain_floor INBOX_DIR CLAIM_DIR
//
// The least a durable drain can do, for vesk poll to be measured against:
// each file in INBOX_DIR (dot files aside) is renamed into CLAIM_DIR, opened,
// read, written to standard output, closed and removed; CLAIM_DIR is synced
// once at the end. No locks, no order, no parsing. Static and libc only.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "floor_io.h"

namespace {

char buffer[65536];

using floor_io::fail;
using floor_io::write_all;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: drain_floor INBOX_DIR CLAIM_DIR > OUTPUT\n", stderr);
    return 2;
  }
  int inbox = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int claim = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = inbox < 0 ? nullptr : fdopendir(dup(inbox));
  if (listing == nullptr || claim < 0) {
    return fail("open");
  }
  // Renaming out of the directory being read is safe: each entry is either
  // listed once or, had it been renamed before it was reached, not at all.
  for (dirent* entry; (entry = readdir(listing)) != nullptr;) {
    const char* name = entry->d_name;
    if (name[0] == '.') {
      continue;
    }
    if (renameat(inbox, name, claim, name) != 0) {
      return fail(name);
    }
    int file = openat(claim, name, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
      return fail(name);
    }
    for (ssize_t got; (got = read(file, buffer, sizeof buffer)) != 0;) {
      if (got < 0 || !write_all(1, buffer, static_cast<size_t>(got))) {
        return fail(name);
      }
    }
    if (close(file) != 0 || unlinkat(claim, name, 0) != 0) {
      return fail(name);
    }
  }
  if (fsync(claim) != 0) {
    return fail(argv[2]);
  }
  return 0;
}
