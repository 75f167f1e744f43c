// drain_floor PERCH_DIR
// drain_floor --remove-only PERCH_DIR
//
// The least a durable drain can do, for vesk poll to be measured against.
// It makes the same steps and the same syncs as the tool's hand-over of a
// backlog, in the same order, and nothing else: no locks, no order, no
// parsing, no checks of who owns what.
//   1. What the last drain handed over, in PERCH_DIR/handed-over, is set
//      aside: renamed to spent/, after what an earlier drain set aside
//      there is removed (as --remove-only removes it). claim/ is made, if
//      missing, and PERCH_DIR synced.
//   2. inbox/ and the empty claim/ exchange places in one rename, and
//      PERCH_DIR is synced.
//   3. Each file now in claim/ is read and written to standard output, in
//      batches of 64 KiB.
//   4. claim/ is renamed to handed-over/: the commit, with no sync after it.
// --remove-only does what an idle poll does instead: it removes spent/, then
// handed-over/ by way of spent/, each emptied directory synced and then
// renamed to claim/, or removed when claim/ exists. Static and libc only.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "floor_io.h"

namespace {

constexpr size_t kBatchBytes = 64 * 1024;
char batch[kBatchBytes];
size_t batched = 0;

using floor_io::fail;
using floor_io::write_all;

bool flush() {
  bool written = write_all(1, batch, batched);
  batched = 0;
  return written;
}

// Adds the file's bytes to the batch, writing out each full one.
bool print_file(int file) {
  for (;;) {
    ssize_t got = read(file, batch + batched, kBatchBytes - batched);
    if (got <= 0) {
      return got == 0;
    }
    batched += static_cast<size_t>(got);
    if (batched == kBatchBytes && !flush()) {
      return false;
    }
  }
}

// Calls `each` with every name in `dir` but . and ..; false on the first
// failure.
template <typename Each>
bool for_each_entry(int dir, Each each) {
  DIR* listing = fdopendir(dup(dir));
  if (listing == nullptr) {
    return false;
  }
  bool ok = true;
  for (dirent* entry; ok && (entry = readdir(listing)) != nullptr;) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
      ok = each(name);
    }
  }
  closedir(listing);
  return ok;
}

int open_directory(int at, const char* name) {
  return openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Empties `name` and takes it back as claim/, or removes it when there is one.
bool remove_pile(int perch, const char* name) {
  int pile = open_directory(perch, name);
  if (pile < 0) {
    return errno == ENOENT;
  }
  // Removing from the directory being read is safe: each entry is listed
  // once or, removed before it was reached, not at all.
  bool ok = for_each_entry(pile, [&](const char* entry) { return unlinkat(pile, entry, 0) == 0; });
  ok = ok && fsync(pile) == 0;
  close(pile);
  if (!ok) {
    return false;
  }
  if (renameat2(perch, name, perch, "claim", RENAME_NOREPLACE) == 0) {
    return true;
  }
  return errno == EEXIST && unlinkat(perch, name, AT_REMOVEDIR) == 0;
}

// --remove-only: what the last drains left, removed.
bool remove_handed_over(int perch) {
  if (!remove_pile(perch, "spent")) {
    return false;
  }
  if (renameat2(perch, "handed-over", perch, "spent", RENAME_NOREPLACE) != 0) {
    return errno == ENOENT;
  }
  return remove_pile(perch, "spent");
}

// Step 1: the last hand-over set aside, and an empty claim/.
bool set_aside_handed_over(int perch) {
  if (renameat2(perch, "handed-over", perch, "spent", RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) {
      if (!remove_pile(perch, "spent") ||
          renameat2(perch, "handed-over", perch, "spent", RENAME_NOREPLACE) != 0) {
        return false;
      }
    } else if (errno != ENOENT) {
      return false;
    }
  }
  // As the tool: an existing claim/ is taken as it is, a new one synced.
  if (mkdirat(perch, "claim", 0700) != 0) {
    return errno == EEXIST;
  }
  return fsync(perch) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool remove_only = argc == 3 && strcmp(argv[1], "--remove-only") == 0;
  if (argc != 2 && !remove_only) {
    fputs("usage: drain_floor [--remove-only] PERCH_DIR > OUTPUT\n", stderr);
    return 2;
  }
  const char* path = argv[argc - 1];
  int perch = open_directory(AT_FDCWD, path);
  if (perch < 0) {
    return fail(path);
  }
  if (remove_only) {
    return remove_handed_over(perch) ? 0 : fail("handed-over");
  }
  if (!set_aside_handed_over(perch)) {
    return fail("handed-over");
  }
  if (renameat2(perch, "inbox", perch, "claim", RENAME_EXCHANGE) != 0 || fsync(perch) != 0) {
    return fail("exchange");
  }
  int claim = open_directory(perch, "claim");
  if (claim < 0) {
    return fail("claim");
  }
  bool printed = for_each_entry(claim, [&](const char* name) {
    int file = openat(claim, name, O_RDONLY | O_CLOEXEC);
    bool ok = file >= 0 && print_file(file);
    return close(file) == 0 && ok;
  });
  if (!printed || !flush()) {
    return fail("print");
  }
  if (renameat2(perch, "claim", perch, "handed-over", RENAME_NOREPLACE) != 0) {
    return fail("commit");
  }
  return 0;
}
