// The mailbox of a perch, in the manner of Maildir: a message becomes visible
// in one atomic step under a unique name, and is removed only after a poll
// has handed it over.
//
// Delivery: the message is written whole to tmp/<random>.tmp (O_EXCL, 0600)
// and fsynced; then, holding mailbox.lock exclusively, it takes the next
// sequence number and is renamed (no-replace) to inbox/<seq>.<kind>.<sender>;
// the inbox directory is fsynced before the sender is told. Sequence numbers
// are zero-padded, so name order is delivery order. The number comes from a
// marker in the inbox, .sequence-<last>, moved on before each message, so
// the work under the lock does not grow with the backlog (mailbox.cc).
//
// Claim: a poll holding mailbox.lock renames every inbox message into claim/,
// hands them over, then deletes them; restore_claimed() moves them back when
// the hand-over fails or the poll died before finishing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "perch.h"

namespace vesk {

// Largest body accepted; more is refused before anything is stored.
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// Reads a body from `fd` to its end, byte for byte. Throws UserError when it
// holds more than kMaxBodyBytes; reading stops there, so a huge input costs
// no more memory than the limit. A closed descriptor reads as empty.
std::string read_message_body(int fd);

struct Message {
  std::string sender;
  std::string time;  // UTC, as in perch records
  bool deferred = false;
  std::string body;  // any bytes
};

// What a message file's name tells without opening it.
struct MessageName {
  std::uint64_t sequence = 0;
  bool deferred = false;
  std::string sender;
};

std::string format_message_name(const MessageName& name);
// Empty for names that are not messages (foreign or temporary files).
std::optional<MessageName> parse_message_name(std::string_view file_name);

// The file format: a short text header, a blank line, then the body bytes.
std::string encode_message(const Message& message);
// Throws std::runtime_error when `bytes` is not a complete message.
Message decode_message(std::string_view bytes);

// Throws UserError "NO_PERCH:<id> ..." unless the perch is set up.
void require_set_up(const Perch& perch);

// How a poll prints one message: a header line, then the body bytes exactly,
// then a line feed only if the body does not already end with one:
//   __FROM__:<sender> <length>[ deferred]       arrived while the poll waited
//   __REPLY_TO__:<sender> <length>[ deferred]   already held when it started
// <length> counts body bytes, so a reader can take the body back byte for
// byte: after the header read <length> bytes, then drop one line feed when
// the body is empty or does not end in one.
std::string frame_for_output(const Message& message, bool held_at_start);
// The same frame in pieces, so a large body can be written as it is: the
// header line, then the body, then a line feed when this says so.
std::string frame_header(const Message& message, bool held_at_start);
bool frame_ends_with_line_feed_of_its_own(const Message& message);

// Publishes `message` into the perch's inbox. Throws UserError with
// "NO_PERCH:<id>" when the perch is not set up, or is stopped before the
// message is published.
void deliver(const Perch& perch, const Message& message);

struct PendingEntry {
  std::string file_name;
  MessageName name;
};

// Messages waiting in the open directory `dir_fd` (inbox or claim), in
// delivery order; `path` names it in errors.
std::vector<PendingEntry> list_messages(int dir_fd, const std::filesystem::path& path);
// The same for a directory given by path; empty when it does not exist.
std::vector<PendingEntry> list_messages(const std::filesystem::path& dir);

// Messages not yet handed over: inbox and claim.
std::size_t count_pending(const PerchDir& dir);
// The same by path; 0 for a perch that does not exist.
std::size_t count_pending(const Perch& perch);

struct ClaimedMessage {
  std::string file_name;
  MessageName name;
};

// Moves every inbox message into claim/, in order, under mailbox.lock. A
// message whose name is already taken in claim/ (a crash in the middle of a
// move leaves such twins) is handed over once.
std::vector<ClaimedMessage> claim_all(const PerchDir& dir);

// Puts every message in claim/ back into the inbox under its own name, so the
// original order holds. Returns how many moved. Only the holder of poll.lock
// may call it: claim/ belongs to the one poll that holds the lock.
std::size_t restore_claimed(const PerchDir& dir);

// Deletes handed-over messages from claim/ and syncs the directory. Messages
// already gone (a stop discarded them) are no error.
void delete_claimed(const PerchDir& dir, const std::vector<ClaimedMessage>& claimed);

// Deletes temp files of deliveries and record writes that died before
// publishing. A live writer holds a lock on its temp file, so only orphans go.
std::size_t remove_orphaned_temp_files(const PerchDir& dir);

// Remembers that the perch was handed a message from `sender`.
void record_sender(const PerchDir& dir, const std::string& sender);

// True when the perch holds a message from `sender` or was handed one.
bool has_heard_from(const Perch& perch, const std::string& sender);

}  // namespace vesk
