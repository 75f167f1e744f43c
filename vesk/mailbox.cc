#include "mailbox.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include "failpoint.h"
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

std::vector<PendingEntry> list_messages(int dir_fd, const std::filesystem::path& path) {
  std::vector<PendingEntry> entries;
  for (std::string& file_name : directory_entries(dir_fd, path)) {
    if (auto name = parse_message_name(file_name)) {
      entries.push_back({std::move(file_name), std::move(*name)});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const PendingEntry& a, const PendingEntry& b) { return a.file_name < b.file_name; });
  return entries;
}

std::vector<PendingEntry> list_messages(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      return {};
    }
    throw_errno("read", dir, errno);
  }
  return list_messages(fd.get(), dir);
}

namespace {

// Messages in the perch's subdirectory `name`; none when it does not exist.
std::vector<PendingEntry> messages_in(const PerchDir& dir, const std::string& name) {
  Fd sub = open_directory_at(dir.fd(), name, dir.perch().dir() / name);
  if (!sub.valid()) {
    return {};
  }
  return list_messages(sub.get(), dir.perch().dir() / name);
}

}  // namespace

std::size_t count_pending(const PerchDir& dir) {
  return messages_in(dir, "inbox").size() + messages_in(dir, "claim").size();
}

std::size_t count_pending(const Perch& perch) {
  std::optional<PerchDir> dir = PerchDir::open(perch);
  return dir ? count_pending(*dir) : 0;
}

}  // namespace vesk

namespace vesk {

namespace {

constexpr std::string_view kMagicLine = "vesk-message 1\n";

// The inbox and claim/ of a perch, open, for the moves between them.
struct MessageDirs {
  Fd inbox;
  Fd claim;
};

// Moves `from` in `from_dir` to `to` in `to_dir` unless `to` exists. Returns
// false on EEXIST; `to_path` names the destination in errors.
bool move_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to,
                     const std::filesystem::path& to_path) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) {
    return false;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    throw_errno("move", to_path, errno);
  }
  // File systems without RENAME_NOREPLACE: link() refuses to replace too. A
  // crash between link and unlink leaves twins, which claim and restore
  // recognise as one message.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) {
    if (errno == EEXIST) {
      return false;
    }
    throw_errno("move", to_path, errno);
  }
  ::unlinkat(from_dir, from.c_str(), 0);
  return true;
}

// True when `name` in `a` and in `b` hold the same message: one file under
// two names, or two files with equal bytes.
bool are_twins(int a, int b, const std::string& name, const std::filesystem::path& path) {
  struct stat st_a;
  struct stat st_b;
  if (::fstatat(a, name.c_str(), &st_a, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstatat(b, name.c_str(), &st_b, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (st_a.st_dev == st_b.st_dev && st_a.st_ino == st_b.st_ino) {
    return true;
  }
  if (!S_ISREG(st_a.st_mode) || !S_ISREG(st_b.st_mode) || st_a.st_size != st_b.st_size) {
    return false;
  }
  try {
    return read_regular_file_at(a, name, path) == read_regular_file_at(b, name, path);
  } catch (const std::system_error&) {
    return false;
  }
}

// Hands out sequence numbers under mailbox.lock, in constant time whatever
// the backlog, and never the same number twice, crash or no crash.
//
// The truth is a marker in the inbox, ".sequence-<last number handed out>",
// renamed to the new number before the message is renamed in beside it:
// both are entries of one directory, made durable by the one sync that
// precedes the sender's acknowledgement, in the order they were made. A
// hint file, `sequence` in the perch, says which marker name to look for;
// when that marker is not there (first use, an old perch, a hint the crash
// left behind) the number is rebuilt from the inbox and claim/ once.
class Sequence {
 public:
  Sequence(const PerchDir& dir, int inbox, int claim)
      : perch_(dir.perch()),
        inbox_(inbox),
        claim_(claim),
        hint_(open_file_at(dir.fd(), "sequence", O_RDWR | O_CREAT, perch_.dir() / "sequence")) {}
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  // A number above every one handed out so far; the marker already names it.
  std::uint64_t take() {
    if (!last_) {
      last_ = read_hint();
      if (!last_ || !exists_at(inbox_, marker(*last_))) {
        last_ = rebuild();
      }
    }
    std::uint64_t next = *last_ + 1;
    if (::renameat(inbox_, marker(*last_).c_str(), inbox_, marker(next).c_str()) != 0) {
      throw_errno("move", perch_.inbox_dir() / marker(next), errno);
    }
    last_ = next;
    write_hint(next);
    return next;
  }

 private:
  static constexpr std::string_view kMarkerPrefix = ".sequence-";

  static std::string padded(std::uint64_t number) {
    std::string digits = std::to_string(number);
    return std::string(kSequenceDigits - digits.size(), '0') + digits;
  }

  static std::string marker(std::uint64_t number) {
    return std::string(kMarkerPrefix) + padded(number);
  }

  static std::optional<std::uint64_t> parse_number(std::string_view digits) {
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.size() != kSequenceDigits || error != std::errc() ||
        end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return number;
  }

  std::optional<std::uint64_t> read_hint() const {
    char text[kSequenceDigits];
    if (!hint_.valid() || ::pread(hint_.get(), text, sizeof text, 0) != kSequenceDigits) {
      return std::nullopt;
    }
    return parse_number(std::string_view(text, sizeof text));
  }

  void write_hint(std::uint64_t number) const {
    std::string text = padded(number) + "\n";  // fixed width: one write replaces it
    if (hint_.valid() &&
        ::pwrite(hint_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      ::ftruncate(hint_.get(), 0);  // a hint that cannot be read is rebuilt, never trusted
    }
  }

  // The highest number in either directory, markers included, left as the
  // one marker in the inbox.
  std::uint64_t rebuild() const {
    std::uint64_t highest = 0;
    std::vector<std::string> markers;
    for (int dir : {inbox_, claim_}) {
      if (dir < 0) {
        continue;
      }
      for (std::string& name : directory_entries(dir, perch_.dir())) {
        if (std::optional<MessageName> message = parse_message_name(name)) {
          highest = std::max(highest, message->sequence);
        } else if (dir == inbox_ && name.compare(0, kMarkerPrefix.size(), kMarkerPrefix) == 0) {
          if (std::optional<std::uint64_t> number =
                  parse_number(std::string_view(name).substr(kMarkerPrefix.size()))) {
            highest = std::max(highest, *number);
          }
          markers.push_back(std::move(name));
        }
      }
    }
    for (const std::string& name : markers) {
      if (name != marker(highest)) {
        ::unlinkat(inbox_, name.c_str(), 0);
      }
    }
    Fd created = open_file_at(inbox_, marker(highest), O_WRONLY | O_CREAT,
                              perch_.inbox_dir() / marker(highest));
    return highest;
  }

  const Perch& perch_;
  int inbox_;
  int claim_;
  Fd hint_;
  std::optional<std::uint64_t> last_;
};

// Moves message `name` between the directories under mailbox.lock. When the
// name is taken at the destination, the twin of the same message is dropped;
// a different message there makes this one move under the next sequence
// number, so both stay. Returns the name it has at the destination.
std::string move_message(const Perch& perch, const MessageDirs& dirs, Sequence& sequence,
                         bool to_claim, const std::string& name) {
  int from = to_claim ? dirs.inbox.get() : dirs.claim.get();
  int to = to_claim ? dirs.claim.get() : dirs.inbox.get();
  std::filesystem::path to_dir = to_claim ? perch.claim_dir() : perch.inbox_dir();
  if (move_no_replace(from, name, to, name, to_dir / name)) {
    return name;
  }
  if (are_twins(from, to, name, to_dir / name)) {
    if (::unlinkat(from, name.c_str(), 0) != 0 && errno != ENOENT) {
      throw_errno("remove", to_dir / name, errno);
    }
    return name;
  }
  MessageName renamed = *parse_message_name(name);
  do {
    renamed.sequence = sequence.take();
  } while (!move_no_replace(from, name, to, format_message_name(renamed),
                            to_dir / format_message_name(renamed)));
  return format_message_name(renamed);
}

// A temp file for a new message in tmp/, locked for as long as this process
// lives so that clean-up can tell a live writer from a dead one.
struct TempFile {
  std::string name;
  Fd fd;
};

TempFile create_locked_temp_file(const Perch& perch, int temp_dir, int mailbox_lock) {
  // Shared hold of mailbox.lock spans create-and-lock, so clean-up, which
  // holds it exclusively, never sees a temp file that is not yet locked.
  lock_fd(mailbox_lock, LOCK_SH, perch.mailbox_lock_file());
  TempFile temp;
  int error = EEXIST;
  for (int attempt = 0; attempt < 8 && !temp.fd.valid() && error == EEXIST; ++attempt) {
    temp.name = random_suffix() + ".tmp";
    temp.fd = Fd(::openat(temp_dir, temp.name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    error = temp.fd.valid() ? 0 : errno;
  }
  if (temp.fd.valid()) {
    lock_fd(temp.fd.get(), LOCK_EX, perch.temp_dir() / temp.name);
  }
  ::flock(mailbox_lock, LOCK_UN);
  if (!temp.fd.valid()) {
    throw_errno("create", perch.temp_dir() / temp.name, error);
  }
  return temp;
}

// Publishes the complete temp file under the next sequence number.
void publish(const PerchDir& dir, int mailbox_lock, int temp_dir, const std::string& temp_name,
             const MessageDirs& dirs, const Message& message) {
  const Perch& perch = dir.perch();
  lock_fd(mailbox_lock, LOCK_EX, perch.mailbox_lock_file());
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{mailbox_lock};
  if (!dir.is_set_up()) {
    throw_no_perch(perch);  // stopped while the message was being written
  }
  Sequence sequence(dir, dirs.inbox.get(), dirs.claim.get());
  MessageName name{0, message.deferred, message.sender};
  do {
    name.sequence = sequence.take();  // more than once only for a name placed by hand
  } while (!move_no_replace(temp_dir, temp_name, dirs.inbox.get(), format_message_name(name),
                            perch.inbox_dir() / format_message_name(name)));
}

void deliver_into(const PerchDir& dir, const Message& message) {
  const Perch& perch = dir.perch();
  failpoint("deliver-before-temp");
  MessageDirs dirs{dir.subdirectory("inbox", /*create=*/true),
                   open_directory_at(dir.fd(), "claim", perch.claim_dir())};
  Fd temp_dir = dir.subdirectory("tmp", /*create=*/true);
  Fd mailbox_lock = dir.lock_file("mailbox.lock");
  TempFile temp = create_locked_temp_file(perch, temp_dir.get(), mailbox_lock.get());
  try {
    write_all(temp.fd.get(), encode_message(message), perch.temp_dir() / temp.name);
    fsync_fd(temp.fd.get(), perch.temp_dir() / temp.name);
    failpoint("deliver-before-publish");
    publish(dir, mailbox_lock.get(), temp_dir.get(), temp.name, dirs, message);
  } catch (...) {
    ::unlinkat(temp_dir.get(), temp.name.c_str(), 0);
    throw;
  }
  fsync_fd(dirs.inbox.get(), perch.inbox_dir());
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

std::string frame_header(const Message& message, bool held_at_start) {
  std::string text = held_at_start ? "__REPLY_TO__:" : "__FROM__:";
  text += message.sender + " " + std::to_string(message.body.size());
  text += message.deferred ? " deferred\n" : "\n";
  return text;
}

bool frame_ends_with_line_feed_of_its_own(const Message& message) {
  return message.body.empty() || message.body.back() != '\n';
}

std::string frame_for_output(const Message& message, bool held_at_start) {
  std::string text = frame_header(message, held_at_start) + message.body;
  if (frame_ends_with_line_feed_of_its_own(message)) {
    text += '\n';
  }
  return text;
}

void require_set_up(const Perch& perch) {
  open_set_up_perch(perch);
}

void deliver(const Perch& perch, const Message& message) {
  PerchDir dir = open_set_up_perch(perch);
  try {
    deliver_into(dir, message);
  } catch (const std::system_error&) {
    if (!dir.is_set_up()) {
      throw_no_perch(perch);  // stopped meanwhile: the message was not published
    }
    throw;
  }
}

std::vector<ClaimedMessage> claim_all(const PerchDir& dir) {
  const Perch& perch = dir.perch();
  MessageDirs dirs{dir.subdirectory("inbox", /*create=*/false),
                   dir.subdirectory("claim", /*create=*/true)};
  if (!dirs.inbox.valid()) {
    throw_no_perch(perch);
  }
  Fd mailbox_lock = dir.lock_file("mailbox.lock");
  lock_fd(mailbox_lock.get(), LOCK_EX, perch.mailbox_lock_file());
  Sequence sequence(dir, dirs.inbox.get(), dirs.claim.get());  // for name clashes only
  std::vector<ClaimedMessage> claimed;
  for (PendingEntry& entry : list_messages(dirs.inbox.get(), perch.inbox_dir())) {
    std::string name = move_message(perch, dirs, sequence, /*to_claim=*/true, entry.file_name);
    claimed.push_back({name, *parse_message_name(name)});
  }
  // No fsync here: after a crash a message is either still in the inbox or in
  // claim/, from where restore_claimed() puts it back, so syncing would only
  // delay the hand-over.
  return claimed;
}

std::size_t restore_claimed(const PerchDir& dir) {
  const Perch& perch = dir.perch();
  Fd claim = open_directory_at(dir.fd(), "claim", perch.claim_dir());
  if (!claim.valid() || list_messages(claim.get(), perch.claim_dir()).empty()) {
    return 0;
  }
  MessageDirs dirs{dir.subdirectory("inbox", /*create=*/true), std::move(claim)};
  Fd mailbox_lock = dir.lock_file("mailbox.lock");
  lock_fd(mailbox_lock.get(), LOCK_EX, perch.mailbox_lock_file());
  Sequence sequence(dir, dirs.inbox.get(), dirs.claim.get());  // for name clashes only
  std::size_t moved = 0;
  for (const PendingEntry& entry : list_messages(dirs.claim.get(), perch.claim_dir())) {
    move_message(perch, dirs, sequence, /*to_claim=*/false, entry.file_name);
    ++moved;
  }
  ::flock(mailbox_lock.get(), LOCK_UN);
  fsync_fd(dirs.inbox.get(), perch.inbox_dir());
  return moved;
}

void delete_claimed(const PerchDir& dir, const std::vector<ClaimedMessage>& claimed) {
  const Perch& perch = dir.perch();
  Fd claim = open_directory_at(dir.fd(), "claim", perch.claim_dir());
  if (!claim.valid()) {
    return;  // stopped meanwhile: the stop discarded them
  }
  for (const ClaimedMessage& message : claimed) {
    if (::unlinkat(claim.get(), message.file_name.c_str(), 0) != 0 && errno != ENOENT) {
      throw_errno("remove", perch.claim_dir() / message.file_name, errno);
    }
  }
  if (!claimed.empty()) {
    fsync_fd(claim.get(), perch.claim_dir());
  }
}

std::size_t remove_orphaned_temp_files(const PerchDir& dir) {
  const Perch& perch = dir.perch();
  Fd mailbox_lock = dir.lock_file("mailbox.lock");
  lock_fd(mailbox_lock.get(), LOCK_EX, perch.mailbox_lock_file());
  // Record writers hold mailbox.lock shared, so under the exclusive hold
  // every info.json temp file is an orphan; the lock check is belt and braces.
  std::size_t removed = remove_orphaned_at(dir.fd(), "info.json.tmp-", "");
  Fd temp_dir = open_directory_at(dir.fd(), "tmp", perch.temp_dir());
  if (temp_dir.valid()) {
    removed += remove_orphaned_at(temp_dir.get(), "", ".tmp");
  }
  return removed;
}

void record_sender(const PerchDir& dir, const std::string& sender) {
  Fd senders = dir.subdirectory("senders", /*create=*/true);
  std::filesystem::path path = dir.perch().senders_dir() / sender;
  if (!open_file_at(senders.get(), sender, O_WRONLY | O_CREAT, path).valid()) {
    throw_no_perch(dir.perch());
  }
}

bool has_heard_from(const Perch& perch, const std::string& sender) {
  std::optional<PerchDir> dir = PerchDir::open(perch);
  if (!dir) {
    return false;
  }
  Fd senders = open_directory_at(dir->fd(), "senders", perch.senders_dir());
  if (senders.valid() && exists_at(senders.get(), sender)) {
    return true;
  }
  for (const char* name : {"inbox", "claim"}) {
    for (const PendingEntry& entry : messages_in(*dir, name)) {
      if (entry.name.sender == sender) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace vesk
