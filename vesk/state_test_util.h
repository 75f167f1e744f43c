// State files as tests make and read them by path; the tool itself works
// through open directories (perch.h, mailbox.h).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"
#include "files.h"
#include "mailbox.h"
#include "message.h"
#include "perch.h"
#include "perch_record.h"

namespace vesk {

// Replaces `path` with `bytes` as the tool replaces its own files: readers
// see the old or the new content, never a mix.
inline void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    throw_errno("open", path.parent_path(), errno);
  }
  write_file_atomically_at(dir.get(), path.filename().string(), bytes, path);
}

// Messages waiting in the directory `dir`; empty when it does not exist.
inline std::vector<PendingEntry> list_messages(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      return {};
    }
    throw_errno("read", dir, errno);
  }
  return list_messages(fd.get(), dir);
}

// Messages the perch holds; 0 for a perch that does not exist.
inline std::size_t count_pending(const Perch& perch) {
  std::optional<PerchDir> dir = PerchDir::open(perch);
  return dir ? count_pending(*dir) : 0;
}

// One whole frame, as a poll writes it in pieces.
inline std::string frame_for_output(const Message& message, bool held_at_start) {
  std::string text = frame_header(message, held_at_start) + message.body;
  if (frame_ends_with_line_feed_of_its_own(message)) {
    text += '\n';
  }
  return text;
}

inline PerchRecord read_perch_record(const std::filesystem::path& path) {
  return parse_perch_record(read_file(path));
}

}  // namespace vesk
