/*
 * Keeps a body both as bytes to examine and as input that can be read again.
 */
#include "faults/standin_body.h"

#include <sys/mman.h>
#include <unistd.h>

#include "faults/standin_io.h"

namespace standin {

Body Body::read_from_standard_input() {
  Body body;
  // Taken before the read moves the offset; a pipe gives -1 here, which sends rewound() to the
  // copy.
  body.start_ = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
  body.bytes_ = read_all(STDIN_FILENO);
  return body;
}

int Body::rewound() {
  if (start_ >= 0 && ::lseek(STDIN_FILENO, start_, SEEK_SET) == start_) {
    return STDIN_FILENO;
  }
  copy_ = OwnedFd(::memfd_create("vesk-standin-body", MFD_CLOEXEC));
  if (!copy_.valid() || !write_all(copy_.get(), bytes_) || ::lseek(copy_.get(), 0, SEEK_SET) != 0) {
    return -1;
  }
  return copy_.get();
}

}  // namespace standin
