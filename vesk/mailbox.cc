#include "mailbox.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "failpoint.h"
#include "files.h"
#include "perch_id.h"
#include "sequence.h"
#include "state_root.h"
#include "user_error.h"

namespace vesk {

namespace {

// The order of the names themselves, whose sequence numbers have a fixed
// width, for the price of comparing numbers: a drain sorts thousands. Small
// keys are sorted and the entries then moved into place once, not swapped at
// every step, and without a second list of them.
template <typename Entry>
void sort_in_delivery_order(std::vector<Entry>& entries) {
  struct Key {
    std::uint64_t sequence;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (std::size_t index = 0; index < entries.size(); ++index) {
    keys.push_back({entries[index].name.sequence, index});
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.sequence != b.sequence) {
      return a.sequence < b.sequence;
    }
    return entries[a.index].file_name < entries[b.index].file_name;
  });
  // keys[place].index names the entry that belongs at `place`; each cycle of
  // that permutation is followed once, and a place done points to itself.
  for (std::size_t start = 0; start < keys.size(); ++start) {
    if (keys[start].index == start) {
      continue;
    }
    Entry first = std::move(entries[start]);
    std::size_t place = start;
    while (keys[place].index != start) {
      const std::size_t from = keys[place].index;
      entries[place] = std::move(entries[from]);
      keys[place].index = place;
      place = from;
    }
    entries[place] = std::move(first);
    keys[place].index = place;
  }
}

}  // namespace

std::vector<PendingEntry> list_messages(int dir_fd, const std::filesystem::path& path) {
  std::vector<std::string> names = directory_entries(dir_fd, path);
  std::vector<PendingEntry> entries;
  entries.reserve(names.size());
  for (std::string& file_name : names) {
    if (auto name = parse_message_name(file_name)) {
      entries.push_back({std::move(file_name), std::move(*name)});
    }
  }
  sort_in_delivery_order(entries);
  return entries;
}

namespace {

// Messages in the perch's subdirectory `name`; none when it does not exist.
std::vector<PendingEntry> messages_in(const PerchDir& dir, const std::string& name) {
  Fd sub = dir.existing_subdirectory(name);
  if (!sub.valid()) {
    return {};
  }
  return list_messages(sub.get(), dir.perch().dir() / name);
}

}  // namespace

PendingCount count_pending_messages(const PerchDir& dir) {
  // A twin left in both directories by a crash is one message.
  std::map<std::string, bool> deferred_by_name;
  for (const char* name : {"inbox", "claim"}) {
    for (PendingEntry& entry : messages_in(dir, name)) {
      deferred_by_name[std::move(entry.file_name)] = entry.name.deferred;
    }
  }
  PendingCount count;
  count.total = deferred_by_name.size();
  for (const auto& [name, deferred] : deferred_by_name) {
    count.deferred += deferred ? 1 : 0;
  }
  return count;
}

std::size_t count_pending(const PerchDir& dir) {
  return count_pending_messages(dir).total;
}

std::vector<std::string> pending_message_names(const PerchDir& dir) {
  Fd lock = dir.lock_file("mailbox.lock");
  lock_fd(lock.get(), LOCK_SH, dir.perch().mailbox_lock_file());
  std::vector<std::string> names;
  for (const char* where : {"claim", "inbox"}) {
    for (PendingEntry& entry : messages_in(dir, where)) {
      names.push_back(std::move(entry.file_name));
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace vesk

namespace vesk {

namespace {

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
// How a written message gets its name in the inbox.
enum class Placing { Placed, NameTaken, Impossible };
using Placer = std::function<Placing(int inbox, const std::string& name)>;

// Publishes the complete message under the next sequence number. Returns the
// inbox it was published in, opened under the lock: a poll's claim exchanges
// inbox/ and claim/ under the same lock, so an inbox opened before it could
// be claim/ by now. Empty when `place` found it impossible.
Fd publish(const PerchDir& dir, int mailbox_lock, const Message& message, const Placer& place) {
  const Perch& perch = dir.perch();
  lock_fd(mailbox_lock, LOCK_EX, perch.mailbox_lock_file());
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{mailbox_lock};
  if (!dir.is_set_up()) {
    throw_no_perch(perch);  // stopped while the message was being written
  }
  MessageDirs dirs{dir.subdirectory("inbox", /*create=*/true), Fd()};
  Sequence sequence(mailbox_lock, dirs.inbox.get(), -1, perch.inbox_dir(), dir.fd());
  MessageName name{0, message.deferred, message.sender};
  for (;;) {
    // A number can be taken already: after a power cut that kept a
    // message's link but not the marker's rename before it, or for a name
    // placed by hand. The next one is tried.
    name.sequence = sequence.take();
    switch (place(dirs.inbox.get(), format_message_name(name))) {
      case Placing::Placed:
        return std::move(dirs.inbox);
      case Placing::Impossible:
        return Fd();
      case Placing::NameTaken:
        break;
    }
  }
}

// The message as an unnamed file of the perch (O_TMPFILE), written and
// synced, then linked into the inbox: a delivery that dies before it
// publishes leaves nothing behind. Empty where the file system has no
// unnamed files, or /proc is missing to link one; the caller then writes a
// named temp file instead.
std::optional<Fd> deliver_unnamed(const PerchDir& dir, int mailbox_lock, const Message& message,
                                  const std::string& bytes) {
  Fd file(failpoint_fails("deliver-unnamed")
              ? -1
              : ::openat(dir.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!file.valid()) {
    if (failpoint_fails("deliver-unnamed") || errno == EOPNOTSUPP || errno == EISDIR ||
        errno == EINVAL) {
      return std::nullopt;
    }
    throw_errno("create a message file in", dir.perch().dir(), errno);
  }
  std::filesystem::path where = dir.perch().dir() / "(unnamed message)";
  write_all(file.get(), bytes, where);
  fsync_fd(file.get(), where);
  failpoint("deliver-before-publish");
  std::string through_proc = "/proc/self/fd/" + std::to_string(file.get());
  Fd inbox = publish(dir, mailbox_lock, message, [&](int inbox_fd, const std::string& name) {
    if (::linkat(AT_FDCWD, through_proc.c_str(), inbox_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return Placing::Placed;
    }
    if (errno == EEXIST) {
      return Placing::NameTaken;
    }
    if (errno == ENOENT) {
      return Placing::Impossible;  // no /proc
    }
    throw_errno("publish", dir.perch().inbox_dir() / name, errno);
  });
  if (!inbox.valid()) {
    return std::nullopt;
  }
  return inbox;
}

// The message as a temp file in tmp/, locked while it lives (see
// create_locked_temp_file), renamed into the inbox.
Fd deliver_named(const PerchDir& dir, int mailbox_lock, const Message& message,
                 const std::string& bytes) {
  const Perch& perch = dir.perch();
  Fd temp_dir = dir.subdirectory("tmp", /*create=*/true);
  TempFile temp = create_locked_temp_file(perch, temp_dir.get(), mailbox_lock);
  try {
    write_all(temp.fd.get(), bytes, perch.temp_dir() / temp.name);
    fsync_fd(temp.fd.get(), perch.temp_dir() / temp.name);
    failpoint("deliver-before-publish");
    Fd inbox = publish(dir, mailbox_lock, message, [&](int inbox_fd, const std::string& name) {
      return move_no_replace(temp_dir.get(), temp.name, inbox_fd, name, perch.inbox_dir() / name)
                 ? Placing::Placed
                 : Placing::NameTaken;
    });
    return inbox;
  } catch (...) {
    ::unlinkat(temp_dir.get(), temp.name.c_str(), 0);
    throw;
  }
}

Delivery deliver_into(const PerchDir& dir, const Message& message) {
  const Perch& perch = dir.perch();
  failpoint("deliver-before-temp");
  Fd mailbox_lock = dir.lock_file("mailbox.lock");
  const std::string bytes = encode_message(message);
  std::optional<Fd> unnamed = deliver_unnamed(dir, mailbox_lock.get(), message, bytes);
  Fd inbox = unnamed ? std::move(*unnamed) : deliver_named(dir, mailbox_lock.get(), message, bytes);
  // Published: from here on only the sync can fail, and a failure must not
  // read as "not sent", or a sender that retries makes a duplicate.
  Delivery delivery;
  // The directory the message went into, whatever it is called by now.
  if (failpoint_fails("deliver-sync") || ::fsync(inbox.get()) != 0) {
    int error = failpoint_fails("deliver-sync") ? EIO : errno;
    delivery.unsynced =
        "cannot sync " + perch.inbox_dir().string() + ": " + std::generic_category().message(error);
  }
  return delivery;
}

}  // namespace

void require_set_up(const Perch& perch) {
  open_set_up_perch(perch);
}

Delivery deliver(const Perch& perch, const Message& message) {
  return deliver(open_set_up_perch(perch), message);
}

Delivery deliver(PerchDir dir, const Message& message) {
  const Perch& perch = dir.perch();
  if (!dir.is_current()) {
    dir = open_set_up_perch(perch);  // stopped and set up again since it was opened
  }
  try {
    return deliver_into(dir, message);
  } catch (const std::system_error&) {
    if (!dir.is_set_up()) {
      throw_no_perch(perch);  // stopped meanwhile: the message was not published
    }
    throw;
  }
}

namespace {

// Moves what is no message out of claim/ back into the inbox: a sequence
// marker or a stray file that a crash left there would otherwise keep claim/
// from being empty, and the claim from taking one step, until the next
// commit. A name the inbox holds already stays where it is.
void return_leftovers(const Perch& perch, MessageDirs& dirs) {
  for (const std::string& name : directory_entries(dirs.claim.get(), perch.claim_dir())) {
    if (!parse_message_name(name) &&
        ::renameat2(dirs.claim.get(), name.c_str(), dirs.inbox.get(), name.c_str(),
                    RENAME_NOREPLACE) != 0 &&
        errno != EEXIST && errno != ENOENT) {
      throw_errno("move", perch.inbox_dir() / name, errno);
    }
  }
}

// Replaces the empty claim/ by a new directory. On overlayfs a directory of
// the image's lower layer cannot be renamed (EXDEV) while one made since can:
// the commit must be able to rename claim/. The new name is synced before any
// message goes in, or a power cut could bring back the old claim/ and orphan
// the new one with the messages in it.
void replace_claim_directory(const PerchDir& dir, MessageDirs& dirs) {
  const Perch& perch = dir.perch();
  if (::unlinkat(dir.fd(), "claim", AT_REMOVEDIR) != 0 && errno != ENOENT) {
    throw_errno("remove", perch.claim_dir(), errno);
  }
  dirs.claim = dir.subdirectory("claim", /*create=*/true);
  fsync_fd(dir.fd(), perch.dir());
}

// Claims every inbox message in one step: inbox/ and an empty claim/
// exchange places in one rename, then what is no message (the sequence
// marker) goes back. Empty when that cannot be done: claim/ holds something,
// or the file system cannot exchange these directories. A crash before the
// marker is back leaves it in claim/, from where the next claim returns it.
std::optional<std::vector<ClaimedMessage>> claim_in_one_step(const PerchDir& dir,
                                                             MessageDirs& dirs) {
  const Perch& perch = dir.perch();
  if (!directory_entries(dirs.claim.get(), perch.claim_dir()).empty()) {
    return std::nullopt;
  }
  std::vector<std::string> names = directory_entries(dirs.inbox.get(), perch.inbox_dir());
  std::vector<ClaimedMessage> claimed;
  claimed.reserve(names.size());
  std::vector<std::string> others;
  for (std::string& name : names) {
    if (std::optional<MessageName> message = parse_message_name(name)) {
      claimed.push_back({std::move(name), std::move(*message)});
    } else {
      others.push_back(std::move(name));
    }
  }
  if (claimed.empty()) {
    return claimed;
  }
  if (::renameat2(dir.fd(), "inbox", dir.fd(), "claim", RENAME_EXCHANGE) != 0) {
    if (errno == EXDEV) {
      // One of the two cannot move: when claim/ was the one, a new claim/
      // can; when the inbox is, messages go one at a time into a claim/
      // that the commit can rename.
      replace_claim_directory(dir, dirs);
      if (::renameat2(dir.fd(), "inbox", dir.fd(), "claim", RENAME_EXCHANGE) != 0) {
        if (errno == EXDEV) {
          return std::nullopt;
        }
        throw_errno("exchange", perch.claim_dir(), errno);
      }
    } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      return std::nullopt;
    } else {
      throw_errno("exchange", perch.claim_dir(), errno);
    }
  }
  std::swap(dirs.inbox, dirs.claim);  // the descriptors follow the directories
  for (const std::string& name : others) {
    if (::renameat2(dirs.claim.get(), name.c_str(), dirs.inbox.get(), name.c_str(),
                    RENAME_NOREPLACE) != 0) {
      throw_errno("move", perch.inbox_dir() / name, errno);
    }
  }
  // Synced before the lock goes: a delivery acknowledged after this rests on
  // which directory is called inbox/. Unsynced, a power cut could bring back
  // older names, under which the next poll takes that inbox for the last
  // hand-over's leftovers and removes it.
  fsync_fd(dir.fd(), perch.dir());
  sort_in_delivery_order(claimed);
  return claimed;
}

}  // namespace

std::vector<ClaimedMessage> claim_all(const PerchDir& dir) {
  const Perch& perch = dir.perch();
  MessageDirs dirs{dir.subdirectory("inbox", /*create=*/false),
                   dir.subdirectory("claim", /*create=*/true)};
  if (!dirs.inbox.valid()) {
    throw_no_perch(perch);
  }
  Fd mailbox_lock = dir.lock_file("mailbox.lock");
  lock_fd(mailbox_lock.get(), LOCK_EX, perch.mailbox_lock_file());
  if (!dir.is_set_up()) {
    throw_no_perch(perch);  // stopped between the wake and the lock
  }
  return_leftovers(perch, dirs);
  if (std::optional<std::vector<ClaimedMessage>> claimed = claim_in_one_step(dir, dirs)) {
    return std::move(*claimed);
  }
  // One message at a time, where claim/ was not empty or directories
  // cannot be exchanged. For name clashes only:
  Sequence sequence(mailbox_lock.get(), dirs.inbox.get(), dirs.claim.get(), perch.inbox_dir());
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
  Fd claim = dir.existing_subdirectory("claim");
  if (!claim.valid() || list_messages(claim.get(), perch.claim_dir()).empty()) {
    return 0;
  }
  MessageDirs dirs{dir.subdirectory("inbox", /*create=*/true), std::move(claim)};
  Fd mailbox_lock = dir.lock_file("mailbox.lock");
  lock_fd(mailbox_lock.get(), LOCK_EX, perch.mailbox_lock_file());
  // For name clashes only.
  Sequence sequence(mailbox_lock.get(), dirs.inbox.get(), dirs.claim.get(), perch.inbox_dir());
  std::size_t moved = 0;
  for (const PendingEntry& entry : list_messages(dirs.claim.get(), perch.claim_dir())) {
    move_message(perch, dirs, sequence, /*to_claim=*/false, entry.file_name);
    ++moved;
  }
  ::flock(mailbox_lock.get(), LOCK_UN);
  fsync_fd(dirs.inbox.get(), perch.inbox_dir());
  return moved;
}

void commit_claimed(const PerchDir& dir) {
  if (failpoint_fails("poll-commit")) {
    throw_errno("move", dir.perch().handed_over_dir(), EIO);
  }
  // A missing claim/ fails too: its messages went some other way, and
  // were not handed over by this poll.
  if (::renameat2(dir.fd(), "claim", dir.fd(), "handed-over", RENAME_NOREPLACE) != 0) {
    throw_errno("move", dir.perch().handed_over_dir(), errno);
  }
}

namespace {

// Between two asks of GiveWay: about 2 ms where an unlink costs 200 us, so a
// message that arrives meanwhile waits no longer than that.
constexpr std::size_t kRemovalsBetweenAsks = 8;

// Removes every entry of the open directory `dir_fd`; false when `give_way`
// stopped it first.
bool remove_entries(int dir_fd, const std::filesystem::path& path, const GiveWay& give_way) {
  std::size_t removed = 0;
  for (const std::string& name : directory_entries(dir_fd, path)) {
    if (give_way && removed % kRemovalsBetweenAsks == 0 && give_way()) {
      return false;
    }
    // The path for errors is made only when the plain unlink fails.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      remove_tree_at(dir_fd, name, path / name);
    }
    ++removed;
  }
  return true;
}

// Takes the emptied directory `name` back as claim/ when there is none, so
// that no new inode is needed, or removes it.
void reuse_or_remove_emptied(const PerchDir& dir, int emptied, const char* name) {
  const std::filesystem::path path = dir.perch().dir() / name;
  // Emptied for good before it may become claim/: after a power cut that
  // kept the rename but not the removals, the next poll would put the old
  // hand-over back into the inbox and hand it over again.
  fsync_fd(emptied, path);
  if (::renameat2(dir.fd(), name, dir.fd(), "claim", RENAME_NOREPLACE) == 0) {
    return;
  }
  // EXDEV: a directory of overlayfs's lower layer cannot move, and goes;
  // the claim makes claim/ anew.
  if (errno != EEXIST && errno != EXDEV && errno != ENOENT) {
    throw_errno("move", path, errno);
  }
  if (::unlinkat(dir.fd(), name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    throw_errno("remove", path, errno);  // claim/ was made meanwhile
  }
}

// Empties and retires spent/ or handed-over/; false when it gave way.
bool remove_pile(const PerchDir& dir, const char* name, const GiveWay& give_way) {
  Fd pile = dir.existing_subdirectory(name);
  if (!pile.valid()) {
    return true;
  }
  if (!remove_entries(pile.get(), dir.perch().dir() / name, give_way)) {
    return false;
  }
  reuse_or_remove_emptied(dir, pile.get(), name);
  return true;
}

enum class SetAside { Nothing, Moved, SpentInTheWay, CannotMove };

SetAside rename_handed_over_to_spent(const PerchDir& dir) {
  if (::renameat2(dir.fd(), "handed-over", dir.fd(), "spent", RENAME_NOREPLACE) == 0) {
    return SetAside::Moved;
  }
  switch (errno) {
    case ENOENT:
      return SetAside::Nothing;
    case EEXIST:
      return SetAside::SpentInTheWay;
    default:
      // EXDEV (overlayfs's lower layer), or no room for the name: it is
      // removed where it stands.
      return SetAside::CannotMove;
  }
}

}  // namespace

bool remove_handed_over(const PerchDir& dir, const GiveWay& give_way) {
  for (;;) {
    if (!remove_pile(dir, "spent", give_way)) {
      return false;
    }
    switch (rename_handed_over_to_spent(dir)) {
      case SetAside::Nothing:
        return true;
      case SetAside::Moved:
      case SetAside::SpentInTheWay:
        continue;
      case SetAside::CannotMove:
        return remove_pile(dir, "handed-over", give_way);
    }
  }
}

void set_aside_handed_over(const PerchDir& dir) {
  SetAside outcome = rename_handed_over_to_spent(dir);
  if (outcome == SetAside::SpentInTheWay) {
    remove_pile(dir, "spent", {});
    outcome = rename_handed_over_to_spent(dir);
  }
  if (outcome == SetAside::CannotMove || outcome == SetAside::SpentInTheWay) {
    remove_pile(dir, "handed-over", {});
    return;
  }
  if (outcome == SetAside::Nothing) {
    return;
  }
  try {
    dir.subdirectory("claim", /*create=*/true);
  } catch (const std::system_error& error) {
    if (error.code().value() != ENOSPC && error.code().value() != EDQUOT) {
      throw;
    }
    remove_pile(dir, "spent", {});  // emptied, it becomes claim/
  }
}

ReadMessage read_message_file(int dir_fd, const std::string& name,
                              const std::filesystem::path& dir_path) {
  // Made only for an error: a drain reads thousands of files.
  auto path = [&] { return dir_path / name; };
  ReadMessage result;
  // O_NONBLOCK: a FIFO must not wait for a writer. O_NOFOLLOW: a link is no message.
  Fd fd;
  do {
    fd = Fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) {
    if (errno == ENOENT) {
      return result;
    }
    if (errno == ELOOP) {
      result.outcome = ReadMessage::NotAMessage;
      result.why = "a symbolic link";
      return result;
    }
    if (errno == EACCES) {
      // Not ours to read (planted by another user): it must not block the
      // messages behind it.
      result.outcome = ReadMessage::NotAMessage;
      result.why = "it cannot be read: " + std::generic_category().message(errno);
      return result;
    }
    throw_errno("open", path(), errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    throw_errno("inspect", path(), errno);
  }
  if (!S_ISREG(st.st_mode)) {
    result.outcome = ReadMessage::NotAMessage;
    result.why = "not a regular file";
    return result;
  }
  // Every message is written by this user's own commands: a file of anyone
  // else's was planted, and is set aside rather than handed over as genuine.
  static const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    result.outcome = ReadMessage::NotAMessage;
    result.why = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return result;
  }
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > kMaxMessageFileBytes) {
    result.outcome = ReadMessage::NotAMessage;
    result.why = "larger than any message, " + std::to_string(st.st_size) + " bytes";
    return result;
  }
  // A published message never changes, so its size says how much to read:
  // one read per message. A file cut short since reads short and does not
  // decode.
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_errno("read", path(), errno);
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  try {
    result.message = decode_message(bytes);
    result.outcome = ReadMessage::Read;
  } catch (const std::runtime_error& error) {
    result.outcome = ReadMessage::NotAMessage;
    result.why = error.what();
  }
  return result;
}

std::size_t remove_orphaned_temp_files(const PerchDir& dir) {
  const Perch& perch = dir.perch();
  Fd mailbox_lock = dir.lock_file("mailbox.lock");
  lock_fd(mailbox_lock.get(), LOCK_EX, perch.mailbox_lock_file());
  // Record writers hold mailbox.lock shared, so under the exclusive hold
  // every info.json temp file is an orphan; the lock check is belt and braces.
  std::size_t removed = remove_orphaned_at(dir.fd(), "info.json.tmp-", "", perch.dir());
  Fd temp_dir = dir.existing_subdirectory("tmp");
  if (temp_dir.valid()) {
    removed += remove_orphaned_at(temp_dir.get(), "", ".tmp", perch.temp_dir());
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
  Fd senders = dir->existing_subdirectory("senders");
  if (senders.valid() && exists_at(senders.get(), sender, perch.senders_dir() / sender)) {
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

ReadMessage read_pending_message(const PerchDir& dir, const std::string& name) {
  const Perch& perch = dir.perch();
  Fd lock = dir.lock_file("mailbox.lock");
  lock_fd(lock.get(), LOCK_SH, perch.mailbox_lock_file());
  // Deliveries publish and polls claim under the exclusive lock, so the
  // message cannot be between the two directories meanwhile.
  for (const char* where : {"claim", "inbox"}) {
    Fd sub = dir.existing_subdirectory(where);
    if (!sub.valid()) {
      continue;
    }
    ReadMessage read = read_message_file(sub.get(), name, perch.dir() / where);
    if (read.outcome != ReadMessage::Gone) {
      return read;
    }
  }
  return ReadMessage{};
}

}  // namespace vesk
