// deliver, send and reply: put one message, read from stdin, into a perch.
#include <unistd.h>

#include <chrono>
#include <memory>

#include "commands.h"
#include "identity.h"
#include "mailbox.h"
#include "perch.h"
#include "perch_record.h"
#include "state_root.h"
#include "user_error.h"

namespace vesk {

namespace {

constexpr std::string_view kSendHint = "vesk send TARGET FROM";
constexpr std::string_view kReplyHint = "vesk reply TARGET MY_ID";

struct SendArguments {
  IdArgument target;
  IdArgument from;
  // Only send offers the flag that sets this; for deliver it stays false.
  bool deferred = false;
};

void declare_target_and_sender(CommandArguments& command, SendArguments& arguments) {
  add_id_argument(command, arguments.target, "TARGET", "the perch to deliver to", true);
  add_id_argument(command, arguments.from, "FROM",
                  "the sending perch id (need not be set up); default: your own perch", false);
}

// The caller is resolved before the target is looked at, and the body is
// read only once the target is known to exist: a missing target must not
// leave the command waiting on a terminal for input.
PerchDir checked_target(const std::filesystem::path& root, const std::string& id) {
  return open_set_up_perch(Perch(root, id));
}

// Shared by deliver and send. Everything that can reject the command line or the target comes
// before stdin is read, so such a failure consumes none of the message.
int send_message(const CommandArguments& command, const SendArguments& arguments) {
  check_leftover_arguments(command);
  const std::string& target_id = required_id(arguments.target, "TARGET");
  std::string from = optional_id(arguments.from);
  std::filesystem::path root = state_root();
  // Empty stands for "not given" here. A FROM that was given is used after the id check alone,
  // without resolving the caller's own perch.
  if (from.empty()) {
    from = resolve_own_perch(root, kSendHint);
  }
  PerchDir target = checked_target(root, target_id);
  Message message;
  message.sender = from;
  // Taken before the body is read, so a message typed slowly carries the time the reading began,
  // not the time it ended.
  message.time = utc_timestamp(std::chrono::system_clock::now());
  message.deferred = arguments.deferred;
  note_terminal_input(command.path());
  message.body = read_message_body(STDIN_FILENO);
  // `target` is given up to deliver here, so the report names the perch by target_id instead.
  return report_delivery(
      "SENT", target_id, deliver(std::move(target), message),
      arguments.deferred ? "deferred: it wakes no poll until a normal message comes" : "");
}

}  // namespace

int report_delivery(const std::string& token, const std::string& target, const Delivery& delivery,
                    const std::string& note) {
  // Both branches mean the message was delivered; they differ in the token and exit code. For
  // token SENT and target alpha the status starts "SENT_UNSYNCED:alpha" here and "SENT:alpha"
  // below. `note` appears only in the synced form.
  if (!delivery.unsynced.empty()) {
    print_status(token + "_UNSYNCED:" + target + " (delivered, but " + delivery.unsynced +
                 "; a power cut may lose it; sending it again would deliver it twice)");
    return kExitUnsynced;
  }
  print_status(token + ":" + target + (note.empty() ? "" : " (" + note + ")"));
  return kExitOk;
}

CommandAction declare_deliver(CommandArguments& command) {
  // Shared ownership keeps the arguments alive after this function returns: parsing fills them
  // later, and the action reads them after that. `command` is captured by reference, so it must
  // outlive the action.
  auto arguments = std::make_shared<SendArguments>();
  declare_target_and_sender(command, *arguments);
  return [&command, arguments] { return send_message(command, *arguments); };
}

CommandAction declare_send(CommandArguments& command) {
  auto arguments = std::make_shared<SendArguments>();
  declare_target_and_sender(command, *arguments);
  command.add_flag("--deferred", arguments->deferred,
                   "hold the message without waking a waiting poll; the next normal message "
                   "brings it along");
  return [&command, arguments] { return send_message(command, *arguments); };
}

CommandAction declare_reply(CommandArguments& command) {
  struct ReplyArguments {
    IdArgument target;
    IdArgument mine;
  };
  auto arguments = std::make_shared<ReplyArguments>();
  add_id_argument(command, arguments->target, "TARGET", "the perch that sent you a message", true);
  add_id_argument(command, arguments->mine, "MY_ID", "your own perch id; default: resolved", false);
  return [&command, arguments] {
    check_leftover_arguments(command);
    // This refers into `arguments`, which the action's captured pointer keeps alive for the whole
    // call.
    const std::string& target_id = required_id(arguments->target, "TARGET");
    std::string my_id = optional_id(arguments->mine);
    std::filesystem::path root = state_root();
    if (my_id.empty()) {
      my_id = resolve_own_perch(root, kReplyHint);
    }
    // Checked before the target is opened, so a target that never wrote to the caller ends in
    // NO_MESSAGES whether or not its perch exists. The caller's id must be settled first, because
    // it is that perch which is searched.
    if (!has_heard_from(Perch(root, my_id), target_id)) {
      throw UserError("NO_MESSAGES:" + target_id + " (" + my_id + " has no message from " +
                      target_id + " to reply to)");
    }
    PerchDir target = checked_target(root, target_id);
    Message message;
    message.sender = my_id;
    message.time = utc_timestamp(std::chrono::system_clock::now());
    note_terminal_input(command.path());
    message.body = read_message_body(STDIN_FILENO);
    // No note is passed, so a synced reply prints just the token and target, such as
    // "REPLIED:alpha".
    return report_delivery("REPLIED", target_id, deliver(std::move(target), message));
  };
}

}  // namespace vesk
