// A delivery's body, read whole from standard input by a stand-in that must
// look at it, and handed on to the real tool as if never read.
#pragma once

#include <sys/types.h>
#include <string>

#include "faults/standin_fd.h"

namespace standin {

class Body {
 public:
  static Body read_from_standard_input();

  const std::string& bytes() const { return bytes_; }
  // A descriptor that reads as the whole body from its start: standard input
  // itself, rewound, when it can seek, else an in-memory copy. -1 when
  // neither can be had.
  int rewound();

 private:
  std::string bytes_;
  off_t start_ = -1;  // where standard input began; -1: it cannot seek
  OwnedFd copy_;
};

}  // namespace standin
