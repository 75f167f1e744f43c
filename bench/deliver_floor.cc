// deliver_floor INBOX_DIR TMP_DIR
//
// The least a durable delivery can do, for vesk deliver to be measured
// against: the body from standard input goes with a short header into a new
// temp file (O_EXCL), which is synced, renamed into INBOX_DIR under a name of
// its own, and the inbox synced. Nothing else: no locks, no sequence, no
// checks. Static and libc only, so its start costs no more than it must.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "floor_io.h"

namespace {

// vesk refuses bodies over 1 MiB; one more byte shows the input was larger.
constexpr size_t kBodyLimit = 1024 * 1024 + 1;
// The header goes right in front of the body, so that one write stores both.
constexpr size_t kHeaderRoom = 128;
char message[kHeaderRoom + kBodyLimit];

using floor_io::fail;
using floor_io::write_all;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: deliver_floor INBOX_DIR TMP_DIR < BODY\n", stderr);
    return 2;
  }
  char* body = message + kHeaderRoom;
  size_t length = 0;
  for (ssize_t got; length < kBodyLimit && (got = read(0, body + length, kBodyLimit - length));) {
    if (got < 0) {
      return fail("read");
    }
    length += static_cast<size_t>(got);
  }
  if (length == kBodyLimit) {
    fputs("deliver_floor: body too large\n", stderr);
    return 1;
  }

  // Unique among deliveries: the clock and our pid.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char name[64];
  snprintf(name, sizeof name, "%lld.%09ld.%d", static_cast<long long>(now.tv_sec), now.tv_nsec,
           static_cast<int>(getpid()));
  char temp_path[4096];
  char final_path[4096];
  snprintf(temp_path, sizeof temp_path, "%s/%s.tmp", argv[2], name);
  snprintf(final_path, sizeof final_path, "%s/%s", argv[1], name);

  char header[kHeaderRoom];
  int header_length = snprintf(header, sizeof header, "from: floor\nlength: %zu\n\n", length);
  char* start = body - header_length;
  memcpy(start, header, static_cast<size_t>(header_length));

  int file = open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file < 0) {
    return fail(temp_path);
  }
  if (!write_all(file, start, static_cast<size_t>(header_length) + length) || fsync(file) != 0 ||
      close(file) != 0) {
    return fail(temp_path);
  }
  if (rename(temp_path, final_path) != 0) {
    return fail(final_path);
  }
  int inbox = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (inbox < 0 || fsync(inbox) != 0) {
    return fail(argv[1]);
  }
  return 0;
}
