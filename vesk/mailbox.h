// The mailbox of a perch, in the manner of Maildir: a message becomes visible
// in one atomic step under a unique name, and goes away only in one atomic
// step after a poll has printed it.
//
// Delivery: the message is written whole to an unnamed file of the perch
// (O_TMPFILE, 0600), or where the file system has none to tmp/<random>.tmp
// (O_EXCL), and synced; then, holding mailbox.lock exclusively, it opens
// inbox/, takes the next sequence number (sequence.h) and is linked (or
// renamed, no-replace) to inbox/<seq>.<kind>.<sender>; the inbox is synced
// before the sender is told.
//
// Hand-over, by the one poll that holds poll.lock:
//   claim     under mailbox.lock, what is no message in claim/ goes back to
//             the inbox; then inbox/ and the empty claim/ exchange places in
//             one rename, and every entry that is no message (the sequence
//             marker, a stray file) goes back to the new inbox/, and the
//             perch directory is synced. Where claim/ is not empty, or the
//             file system cannot exchange, each message is renamed into
//             claim/ on its own; on overlayfs, where a directory of the
//             image's lower layer cannot be renamed, the empty claim/ is
//             first made anew, so that the commit can rename it;
//   print     the poll reads them from claim/ and writes them to stdout;
//   commit    under a shared hold of mailbox.lock, claim/ is renamed to
//             handed-over/ if the perch is still the one set up, and the
//             poll exits at once (a stop counts and retires under the
//             exclusive hold, so it discards what the commit then cannot
//             hand over, or finds it handed over).
// What a commit leaves costs the next poll nothing it must wait for: one
// that has something to hand over at once first renames handed-over/ to
// spent/, one rename, and prints; a poll with nothing to hand over removes
// spent/ and handed-over/ a few files at a time, giving way to a message,
// and takes the emptied directory back as claim/. Removing ten thousand
// files takes seconds on some disks, which neither a waiting caller nor a
// message that arrives meanwhile should wait for. Only one hand-over waits
// in spent/: a poll that would set aside a second one removes the first
// before it prints.
//
// What a crash (a SIGKILL, a power cut) can leave, and what comes next:
//   - an unnamed file: gone with the process that made it;
//   - a temp file in tmp/: never published, the sender was not told; the next
//     poll or cleanup-session removes it once no writer holds its lock;
//   - the marker moved on without a message: a gap in the numbers, harmless;
//   - the marker left in claim/ by a claim: the next delivery finds none and
//     numbers from the messages pending in inbox/ and claim/; until the next
//     claim returns it to the inbox, claim/ is not empty, and that claim
//     would otherwise have taken each message on its own;
//   - a message renamed into the inbox but not synced: the sender was not
//     told; it arrives once, or is gone after a power cut;
//   - messages in claim/, printed or not: the poll did not exit 0, so its
//     output is no hand-over; the next poll puts them back into the inbox
//     under their own names, in order, and prints them again;
//   - a message in both inbox/ and claim/ (a crash inside the link-and-unlink
//     move used where rename cannot refuse to replace): one file under two
//     names, or equal bytes, is one message and is handed over once;
//   - handed-over/ or spent/ present: those messages were printed in full
//     and committed; a later poll removes them, and no name they can have
//     is ever read as pending. The commit is the last system
//     call before the poll's exit, so a SIGKILL loses a printed set only if
//     it lands between the two; every other signal is caught (poller.h). A
//     power cut before the commit reaches the disk brings claim/ back: the
//     messages are printed again, never lost.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "message.h"
#include "perch.h"

namespace vesk {

// Throws UserError "NO_PERCH:<id> ..." unless the perch is set up.
void require_set_up(const Perch& perch);

// How a delivery ended when it published the message.
struct Delivery {
  // Empty when the inbox was synced; otherwise why it could not be: the
  // message is published, and a power cut may still take it away.
  std::string unsynced;
};

// Publishes `message` into the perch's inbox. Throws UserError with
// "NO_PERCH:<id>" when the perch is not set up, or is stopped before the
// message is published; any throw means it was not published.
Delivery deliver(const Perch& perch, const Message& message);
// The same for a perch already opened (and checked) by the caller.
Delivery deliver(PerchDir dir, const Message& message);

struct PendingEntry {
  std::string file_name;
  MessageName name;
};

// Messages waiting in the open directory `dir_fd` (inbox or claim), in
// delivery order; `path` names it in errors.
std::vector<PendingEntry> list_messages(int dir_fd, const std::filesystem::path& path);

// Messages not yet handed over: inbox and claim/, a twin counted once.
struct PendingCount {
  std::size_t total = 0;
  std::size_t deferred = 0;  // of `total`
};
PendingCount count_pending_messages(const PerchDir& dir);
std::size_t count_pending(const PerchDir& dir);

// The names of the pending messages, oldest first, a twin once; listed under
// a shared hold of mailbox.lock, so none is between claim/ and the inbox.
std::vector<std::string> pending_message_names(const PerchDir& dir);

struct ClaimedMessage {
  std::string file_name;
  MessageName name;
};

// Moves every inbox message into claim/ under mailbox.lock, and returns them
// in order. A message whose name is already taken in claim/ is handed over
// once. Throws NO_PERCH when the perch was stopped meanwhile.
std::vector<ClaimedMessage> claim_all(const PerchDir& dir);

// Puts every message in claim/ back into the inbox under its own name, so the
// original order holds. Returns how many moved. Only the holder of poll.lock
// may call it: claim/ belongs to the one poll that holds the lock.
std::size_t restore_claimed(const PerchDir& dir);

// The commit of a hand-over: claim/ becomes handed-over/ in one rename. The
// caller must exit at once after it. Throws when the rename fails; the
// messages are then still in claim/.
void commit_claimed(const PerchDir& dir);

// Asked between removals: true when the removal should stop for now.
using GiveWay = std::function<bool()>;

// Removes what committed hand-overs left, in spent/ and handed-over/, a few
// files at a time, asking `give_way` (when set) in between. Returns false
// when it gave way; what is left stays for the next call. The last emptied
// directory is taken back as claim/ when there is none (a poll must work on
// a file system with no inode left to give), the others go. Holder of
// poll.lock only.
bool remove_handed_over(const PerchDir& dir, const GiveWay& give_way = {});

// Makes room for this poll's commit before it prints: handed-over/ is renamed
// to spent/ and claim/ made. A hand-over set aside earlier is removed first,
// so that never more than one waits; where handed-over/ cannot be moved, or
// no claim/ can be made (no inode left), it is removed as remove_handed_over
// does. Holder of poll.lock only.
void set_aside_handed_over(const PerchDir& dir);

// A message file read from a mailbox directory.
struct ReadMessage {
  enum Outcome {
    Read,        // `message` holds it
    Gone,        // no such file: a stop discarded it
    NotAMessage  // a link, FIFO, directory or bytes that do not decode; `why` says
  } outcome = Gone;
  Message message;
  std::string why;
};

// Pending message `name`, read under a shared hold of mailbox.lock from
// claim/ or the inbox; Gone when it was handed over or discarded since it
// was listed. The lock is let go before this returns: a caller that writes
// what it read to a stream must not hold up the perch meanwhile.
ReadMessage read_pending_message(const PerchDir& dir, const std::string& name);

// Reads message `name` in `dir_fd`, whose path is `dir_path`, without
// following a link or blocking on a FIFO. A system error (EIO, EMFILE,
// ENOMEM...) throws: it says nothing about the message, which must stay
// where it is.
ReadMessage read_message_file(int dir_fd, const std::string& name,
                              const std::filesystem::path& dir_path);

// Deletes temp files of deliveries and record writes that died before
// publishing. A live writer holds a lock on its temp file, so only orphans go.
std::size_t remove_orphaned_temp_files(const PerchDir& dir);

// Remembers that the perch was handed a message from `sender`.
void record_sender(const PerchDir& dir, const std::string& sender);

// True when the perch holds a message from `sender` or was handed one.
bool has_heard_from(const Perch& perch, const std::string& sender);

}  // namespace vesk
