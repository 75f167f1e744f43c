#include "mailbox.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include "files.h"
#include "perch_id.h"
#include "user_error.h"

namespace vesk {

namespace {

constexpr int kSequenceDigits = 20;

}  // namespace

std::string format_message_name(const MessageName& name) {
  std::string digits = std::to_string(name.sequence);
  std::string padded(kSequenceDigits - std::min<std::size_t>(digits.size(), kSequenceDigits), '0');
  return padded + digits + (name.deferred ? ".d." : ".n.") + name.sender;
}

std::optional<MessageName> parse_message_name(std::string_view file_name) {
  if (file_name.size() < kSequenceDigits + 4 || file_name[kSequenceDigits] != '.' ||
      file_name[kSequenceDigits + 2] != '.') {
    return std::nullopt;
  }
  MessageName name;
  const char* first = file_name.data();
  const char* last = first + kSequenceDigits;
  auto [end, error] = std::from_chars(first, last, name.sequence);
  if (error != std::errc() || end != last) {
    return std::nullopt;
  }
  char kind = file_name[kSequenceDigits + 1];
  if (kind != 'n' && kind != 'd') {
    return std::nullopt;
  }
  name.deferred = kind == 'd';
  name.sender = std::string(file_name.substr(kSequenceDigits + 3));
  if (!is_valid_perch_id(name.sender)) {
    return std::nullopt;
  }
  return name;
}

std::vector<PendingEntry> list_messages(const std::filesystem::path& dir) {
  std::vector<PendingEntry> entries;
  std::error_code error;
  std::filesystem::directory_iterator iterator(dir, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) {
      return entries;
    }
    throw std::system_error(error, "cannot read " + dir.string());
  }
  for (const auto& entry : iterator) {
    std::string file_name = entry.path().filename().string();
    if (auto name = parse_message_name(file_name)) {
      entries.push_back({std::move(file_name), std::move(*name)});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const PendingEntry& a, const PendingEntry& b) { return a.file_name < b.file_name; });
  return entries;
}

std::size_t count_pending(const Perch& perch) {
  return list_messages(perch.inbox_dir()).size() + list_messages(perch.claim_dir()).size();
}

}  // namespace vesk

namespace vesk {

namespace {

constexpr std::string_view kMagicLine = "vesk-message 1\n";

void lock_file(int fd, int operation, const std::filesystem::path& path) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) {
      throw_errno("lock", path, errno);
    }
  }
}

[[noreturn]] void throw_no_perch(const Perch& perch) {
  throw UserError("NO_PERCH:" + perch.id() + " (no perch " + quoted_for_display(perch.id()) +
                  " is set up; create it with: vesk setup " + perch.id() + ")");
}

// Opens mailbox.lock, which serialises publishing, claiming and temp clean-up.
// Never creates the perch directory: a stopped perch stays stopped.
Fd open_mailbox_lock(const Perch& perch) {
  Fd fd(::open(perch.mailbox_lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      throw_no_perch(perch);
    }
    throw_errno("open", perch.mailbox_lock_file(), errno);
  }
  return fd;
}

// Creates a subdirectory of the perch on demand; a vanished perch is reported
// as not set up rather than recreated.
void ensure_subdirectory(const Perch& perch, const std::filesystem::path& dir) {
  try {
    make_private_directory(dir);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) {
      throw_no_perch(perch);
    }
    throw;
  }
}

std::uint64_t next_sequence(const Perch& perch) {
  std::uint64_t highest = 0;
  for (const auto& dir : {perch.inbox_dir(), perch.claim_dir()}) {
    for (const PendingEntry& entry : list_messages(dir)) {
      highest = std::max(highest, entry.name.sequence);
    }
  }
  return highest + 1;
}

// Moves `from` (relative to the open directory `from_dir`, or AT_FDCWD) to
// `to` (relative to `to_dir`) unless `to` exists. Returns false on EEXIST;
// `to_for_errors` names the destination in errors.
bool move_no_replace(int from_dir, const std::filesystem::path& from, int to_dir,
                     const std::filesystem::path& to, const std::filesystem::path& to_for_errors) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) {
    return false;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    throw_errno("move", to_for_errors, errno);
  }
  // File systems without RENAME_NOREPLACE: link() refuses to replace too. A
  // crash between link and unlink leaves a temp twin that clean-up removes.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) {
    if (errno == EEXIST) {
      return false;
    }
    throw_errno("move", to_for_errors, errno);
  }
  ::unlinkat(from_dir, from.c_str(), 0);
  return true;
}

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return move_no_replace(AT_FDCWD, from, AT_FDCWD, to, to);
}

// A temp file for a new message, locked for as long as this process lives so
// that clean-up can tell a live writer from a dead one.
struct TempFile {
  std::filesystem::path path;
  Fd fd;
};

TempFile create_locked_temp_file(const Perch& perch, int mailbox_lock) {
  ensure_subdirectory(perch, perch.temp_dir());
  // Shared hold of mailbox.lock spans create-and-lock, so clean-up, which
  // holds it exclusively, never sees a temp file that is not yet locked.
  lock_file(mailbox_lock, LOCK_SH, perch.mailbox_lock_file());
  TempFile temp;
  for (int attempt = 0; attempt < 8 && !temp.fd.valid(); ++attempt) {
    temp.path = perch.temp_dir() / (random_suffix() + ".tmp");
    temp.fd = Fd(::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!temp.fd.valid() && errno != EEXIST) {
      int error = errno;
      lock_file(mailbox_lock, LOCK_UN, perch.mailbox_lock_file());
      throw_errno("create", temp.path, error);
    }
  }
  if (temp.fd.valid()) {
    lock_file(temp.fd.get(), LOCK_EX, temp.path);
  }
  lock_file(mailbox_lock, LOCK_UN, perch.mailbox_lock_file());
  if (!temp.fd.valid()) {
    throw_errno("create", temp.path, EEXIST);
  }
  return temp;
}

// Publishes the complete temp file under the next sequence number.
void publish(const Perch& perch, int mailbox_lock, const TempFile& temp, const Message& message) {
  lock_file(mailbox_lock, LOCK_EX, perch.mailbox_lock_file());
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{mailbox_lock};
  if (!perch.is_set_up()) {
    throw_no_perch(perch);
  }
  MessageName name{next_sequence(perch), message.deferred, message.sender};
  while (!rename_no_replace(temp.path, perch.inbox_dir() / format_message_name(name))) {
    ++name.sequence;  // only a name placed by hand can be in the way
  }
}

}  // namespace

std::string read_message_body(int fd) {
  std::string body;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EBADF) {
        return body;
      }
      throw_errno("read", "standard input", errno);
    }
    if (got == 0) {
      return body;
    }
    body.append(buffer, static_cast<std::size_t>(got));
    if (body.size() > kMaxBodyBytes) {
      throw UserError("message too large: more than " + std::to_string(kMaxBodyBytes) +
                      " bytes; nothing was sent");
    }
  }
}

std::string encode_message(const Message& message) {
  std::string text(kMagicLine);
  text += "from: " + message.sender + "\n";
  text += "time: " + message.time + "\n";
  text += std::string("deferred: ") + (message.deferred ? "yes" : "no") + "\n";
  text += "length: " + std::to_string(message.body.size()) + "\n\n";
  return text + message.body;
}

Message decode_message(std::string_view bytes) {
  if (bytes.substr(0, kMagicLine.size()) != kMagicLine) {
    throw std::runtime_error("not a vesk message");
  }
  std::size_t header_end = bytes.find("\n\n");
  if (header_end == std::string_view::npos) {
    throw std::runtime_error("message header is not terminated");
  }
  Message message;
  std::optional<std::uint64_t> length;
  bool has_deferred = false;
  std::string_view header = bytes.substr(kMagicLine.size(), header_end + 1 - kMagicLine.size());
  while (!header.empty()) {
    std::size_t line_end = header.find('\n');
    std::string_view line = header.substr(0, line_end);
    header.remove_prefix(line_end + 1);
    std::size_t separator = line.find(": ");
    if (separator == std::string_view::npos) {
      throw std::runtime_error("malformed message header line");
    }
    std::string_view key = line.substr(0, separator);
    std::string_view value = line.substr(separator + 2);
    if (key == "from") {
      message.sender = std::string(value);
    } else if (key == "time") {
      message.time = std::string(value);
    } else if (key == "deferred") {
      message.deferred = value == "yes";
      has_deferred = value == "yes" || value == "no";
    } else if (key == "length") {
      std::uint64_t parsed = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (error == std::errc() && end == value.data() + value.size() && !value.empty()) {
        length = parsed;
      }
    }
  }
  std::string_view body = bytes.substr(header_end + 2);
  if (!is_valid_perch_id(message.sender) || !has_deferred || !length || *length != body.size()) {
    throw std::runtime_error("incomplete or inconsistent message");
  }
  message.body = std::string(body);
  return message;
}

std::string frame_for_output(const Message& message, bool held_at_start) {
  std::string text = held_at_start ? "__REPLY_TO__:" : "__FROM__:";
  text += message.sender + " " + std::to_string(message.body.size());
  text += message.deferred ? " deferred\n" : "\n";
  text += message.body;
  if (message.body.empty() || message.body.back() != '\n') {
    text += '\n';
  }
  return text;
}

void require_set_up(const Perch& perch) {
  if (!perch.is_set_up()) {
    throw_no_perch(perch);
  }
}

void deliver(const Perch& perch, const Message& message) {
  require_set_up(perch);
  ensure_subdirectory(perch, perch.inbox_dir());
  Fd mailbox_lock = open_mailbox_lock(perch);
  TempFile temp = create_locked_temp_file(perch, mailbox_lock.get());
  try {
    write_all(temp.fd.get(), encode_message(message), temp.path);
    if (::fsync(temp.fd.get()) != 0) {
      throw_errno("sync", temp.path, errno);
    }
    publish(perch, mailbox_lock.get(), temp, message);
  } catch (...) {
    ::unlink(temp.path.c_str());
    throw;
  }
  fsync_directory(perch.inbox_dir());
}

std::vector<ClaimedMessage> claim_all(const Perch& perch) {
  ensure_subdirectory(perch, perch.claim_dir());
  Fd mailbox_lock = open_mailbox_lock(perch);
  lock_file(mailbox_lock.get(), LOCK_EX, perch.mailbox_lock_file());
  std::vector<ClaimedMessage> claimed;
  // Moves relative to open directories: a drain may move thousands of files.
  Fd inbox(::open(perch.inbox_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!inbox.valid()) {
    if (errno == ENOENT) {
      throw_no_perch(perch);  // stopped meanwhile
    }
    throw_errno("open directory", perch.inbox_dir(), errno);
  }
  Fd claim = open_directory(perch.claim_dir());
  for (PendingEntry& entry : list_messages(perch.inbox_dir())) {
    if (!move_no_replace(inbox.get(), entry.file_name, claim.get(), entry.file_name,
                         perch.claim_dir() / entry.file_name)) {
      continue;  // sequence numbers span both directories, so this cannot clash
    }
    claimed.push_back({std::move(entry.file_name), std::move(entry.name)});
  }
  ::flock(mailbox_lock.get(), LOCK_UN);
  // No fsync here: after a crash a message is either still in the inbox or in
  // claim/, from where restore_claimed() puts it back, so syncing would only
  // delay the hand-over.
  return claimed;
}

std::size_t restore_claimed(const Perch& perch) {
  std::vector<PendingEntry> stranded = list_messages(perch.claim_dir());
  if (stranded.empty()) {
    return 0;
  }
  ensure_subdirectory(perch, perch.inbox_dir());
  Fd mailbox_lock = open_mailbox_lock(perch);
  lock_file(mailbox_lock.get(), LOCK_EX, perch.mailbox_lock_file());
  std::size_t moved = 0;
  for (const PendingEntry& entry : list_messages(perch.claim_dir())) {
    if (rename_no_replace(perch.claim_dir() / entry.file_name,
                          perch.inbox_dir() / entry.file_name)) {
      ++moved;
    }
  }
  ::flock(mailbox_lock.get(), LOCK_UN);
  fsync_directory(perch.inbox_dir());
  return moved;
}

void delete_claimed(const Perch& perch, const std::vector<ClaimedMessage>& claimed) {
  for (const ClaimedMessage& message : claimed) {
    std::filesystem::path path = perch.claim_dir() / message.file_name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw_errno("remove", path, errno);
    }
  }
  if (!claimed.empty()) {
    fsync_directory(perch.claim_dir());
  }
}

std::size_t remove_orphaned_temp_files(const Perch& perch) {
  if (!path_exists(perch.temp_dir())) {
    return 0;
  }
  Fd mailbox_lock = open_mailbox_lock(perch);
  lock_file(mailbox_lock.get(), LOCK_EX, perch.mailbox_lock_file());
  std::size_t removed = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(perch.temp_dir(), error)) {
    Fd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
      if (errno == ELOOP) {
        ::unlink(entry.path().c_str());  // a link has no business here
      }
      continue;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::unlink(entry.path().c_str()) == 0) {
      ++removed;
    }
  }
  ::flock(mailbox_lock.get(), LOCK_UN);
  return removed;
}

void record_sender(const Perch& perch, const std::string& sender) {
  ensure_subdirectory(perch, perch.senders_dir());
  std::filesystem::path path = perch.senders_dir() / sender;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    throw_errno("create", path, errno);
  }
}

bool has_heard_from(const Perch& perch, const std::string& sender) {
  if (path_exists(perch.senders_dir() / sender)) {
    return true;
  }
  for (const auto& dir : {perch.inbox_dir(), perch.claim_dir()}) {
    for (const PendingEntry& entry : list_messages(dir)) {
      if (entry.name.sender == sender) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace vesk
