#include "faults/standin_own_delivery.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "faults/standin_fd.h"
#include "faults/standin_io.h"
#include "vesk/files.h"
#include "vesk/mailbox.h"
#include "vesk/message.h"
#include "vesk/perch.h"
#include "vesk/perch_id.h"
#include "vesk/perch_record.h"
#include "vesk/sequence.h"
#include "vesk/state_root.h"
#include "vesk/user_error.h"

namespace standin {
namespace {

constexpr std::string_view kDeferredNote =
    "deferred: it wakes no poll until a normal message comes";

// What the words ask for, in the forms the stand-in delivers itself.
struct DeliveryForm {
  std::string command;
  std::string target;
  std::string sender;
  bool deferred = false;
};

std::optional<DeliveryForm> form_of(const Invocation& call) {
  DeliveryForm form{call.command(), call.operand(0), call.operand(1)};
  for (auto word = call.arguments().begin() + 1; word != call.arguments().end(); ++word) {
    if (!word->starts_with("-")) {
      continue;
    }
    if (*word != "--deferred" || form.command != "send") {
      return std::nullopt;
    }
    form.deferred = true;
  }
  if (!call.operand(2).empty() || !vesk::is_valid_perch_id(form.target) ||
      !vesk::is_valid_perch_id(form.sender)) {
    return std::nullopt;
  }
  return form;
}

// The target, checked as the tool checks it before it reads the body; empty
// when the tool is to give its own answer.
std::optional<vesk::PerchDir> checked_target(const DeliveryForm& form) {
  try {
    const std::filesystem::path root = vesk::state_root();
    if (form.command == "reply" &&
        !vesk::has_heard_from(vesk::Perch(root, form.sender), form.target)) {
      return std::nullopt;
    }
    std::optional<vesk::PerchDir> dir = vesk::PerchDir::open(vesk::Perch(root, form.target));
    if (dir && dir->is_set_up()) {
      return dir;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The message before it has a name in the inbox: an unnamed file of the
// perch where the file system has them, else tmp/<random>.tmp, locked while
// it lives so that a sweep leaves it alone. The same places as the tool's.
class MessageFile {
 public:
  MessageFile(const vesk::PerchDir& dir, int mailbox_lock) : dir_(dir) {
    if (!create_unnamed()) {
      create_named(mailbox_lock);
    }
  }
  ~MessageFile() {
    if (!temp_name_.empty()) {
      ::unlinkat(temp_dir_.get(), temp_name_.c_str(), 0);  // never published
    }
  }
  MessageFile(const MessageFile&) = delete;
  MessageFile& operator=(const MessageFile&) = delete;

  void write(const std::string& bytes) const { vesk::write_all(file_.get(), bytes, where()); }
  void sync() const {
    if (::fsync(file_.get()) != 0) {
      vesk::throw_errno("sync", where(), errno);
    }
  }
  // Gives the file the name `name` in `inbox`; false when the name is taken.
  bool publish_as(int inbox, const std::string& name);

 private:
  bool create_unnamed();
  void create_named(int mailbox_lock);
  std::filesystem::path where() const {
    return temp_dir_.valid() ? dir_.perch().temp_dir() / temp_name_
                             : dir_.perch().dir() / "(unnamed message)";
  }

  const vesk::PerchDir& dir_;
  OwnedFd file_;
  OwnedFd temp_dir_;       // valid only for a named file
  std::string temp_name_;  // empty once published
};

bool MessageFile::create_unnamed() {
  if (::access("/proc/self/fd", F_OK) != 0) {
    return false;  // no way to link an unnamed file in
  }
  file_ = OwnedFd(::openat(dir_.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (file_.valid()) {
    return true;
  }
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    return false;
  }
  vesk::throw_errno("create a message file in", dir_.perch().dir(), errno);
}

void MessageFile::create_named(int mailbox_lock) {
  const vesk::Perch& perch = dir_.perch();
  temp_dir_ = dir_.subdirectory("tmp", /*create=*/true);
  // Created and locked under a shared hold: a sweep holds mailbox.lock
  // exclusively, so it never meets the file unlocked.
  vesk::lock_fd(mailbox_lock, LOCK_SH, perch.mailbox_lock_file());
  int error = EEXIST;
  for (int attempt = 0; attempt < 8 && error == EEXIST; ++attempt) {
    temp_name_ = vesk::random_suffix() + ".tmp";
    file_ = OwnedFd(::openat(temp_dir_.get(), temp_name_.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    error = file_.valid() ? 0 : errno;
  }
  if (file_.valid()) {
    ::flock(file_.get(), LOCK_EX);
  }
  ::flock(mailbox_lock, LOCK_UN);
  if (!file_.valid()) {
    const std::filesystem::path path = where();
    temp_name_.clear();
    vesk::throw_errno("create", path, error);
  }
}

bool MessageFile::publish_as(int inbox, const std::string& name) {
  if (!temp_dir_.valid()) {
    const std::string through_proc = "/proc/self/fd/" + std::to_string(file_.get());
    if (::linkat(AT_FDCWD, through_proc.c_str(), inbox, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
  } else if (::renameat2(temp_dir_.get(), temp_name_.c_str(), inbox, name.c_str(),
                         RENAME_NOREPLACE) == 0) {
    temp_name_.clear();
    return true;
  }
  if (errno == EEXIST) {
    return false;
  }
  vesk::throw_errno("publish", dir_.perch().inbox_dir() / name, errno);
}

// Names the file in the inbox under the next sequence number, under
// mailbox.lock as the tool does. Returns the inbox it went into, opened under
// the lock: a poll's claim swaps inbox/ and claim/ under the same lock.
OwnedFd publish(const vesk::PerchDir& dir, int mailbox_lock, MessageFile& file,
                vesk::MessageName name) {
  const vesk::Perch& perch = dir.perch();
  vesk::lock_fd(mailbox_lock, LOCK_EX, perch.mailbox_lock_file());
  const struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{mailbox_lock};
  if (!dir.is_set_up()) {
    vesk::throw_no_perch(perch);  // stopped while the message was written
  }
  OwnedFd inbox = dir.subdirectory("inbox", /*create=*/true);
  vesk::Sequence sequence(mailbox_lock, inbox.get(), -1, perch.inbox_dir(), dir.fd());
  do {
    name.sequence = sequence.take();
  } while (!file.publish_as(inbox.get(), vesk::format_message_name(name)));
  return inbox;
}

std::string acknowledgement(const Invocation& call, const DeliveryForm& form) {
  return call.token_word() + ":" + form.target +
         (form.deferred ? " (" + std::string(kDeferredNote) + ")" : "");
}

// What the tool says once the message is published; the exit code.
int report(const Invocation& call, const DeliveryForm& form, const DeliveryOrder& order,
           int sync_error) {
  switch (order.acknowledgement) {
    case Acknowledgement::BeforeDurable:
      return 0;  // said already
    case Acknowledgement::AsFailure:
      say("vesk " + form.command + ": cannot deliver to " + form.target + " (stand-in)");
      return 1;
    case Acknowledgement::AfterDurable:
      break;
  }
  if (sync_error == 0) {
    say(acknowledgement(call, form));
    return 0;
  }
  say(call.token_word() + "_UNSYNCED:" + form.target +
      " (delivered, but cannot sync its inbox: " + std::strerror(sync_error) +
      "; a power cut may lose it; sending it again would deliver it twice)");
  return vesk::kExitUnsynced;
}

int deliver(const vesk::PerchDir& dir, const Invocation& call, const DeliveryForm& form,
            const DeliveryOrder& order) {
  const vesk::Message message{form.sender, vesk::utc_timestamp(std::chrono::system_clock::now()),
                              form.deferred, vesk::read_message_body(STDIN_FILENO)};
  const OwnedFd mailbox_lock = dir.lock_file("mailbox.lock");
  MessageFile file(dir, mailbox_lock.get());
  file.write(vesk::encode_message(message));
  if (order.acknowledgement == Acknowledgement::BeforeDurable) {
    say(acknowledgement(call, form));
  }
  file.sync();
  const OwnedFd inbox = publish(dir, mailbox_lock.get(), file, {0, form.deferred, form.sender});
  const int sync_error = order.sync_inbox && ::fsync(inbox.get()) != 0 ? errno : 0;
  return report(call, form, order, sync_error);
}

// As the tool reports an error: a line that starts with a token stands alone.
void report_error(const std::string& command, const std::string& line) {
  const std::size_t colon = line.find(':');
  const bool token = colon != std::string::npos && colon > 0 &&
                     line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == colon;
  say(token ? line : "vesk " + command + ": " + line);
}

}  // namespace

void deliver_itself(const Invocation& call, const DeliveryOrder& order) {
  const std::optional<DeliveryForm> form = form_of(call);
  const std::optional<vesk::PerchDir> target = form ? checked_target(*form) : std::nullopt;
  if (!target) {
    return;
  }
  try {
    std::exit(deliver(*target, call, *form, order));
  } catch (const vesk::UserError& error) {
    report_error(form->command, error.what());
    std::exit(error.exit_code());
  } catch (const std::exception& error) {
    report_error(form->command, error.what());
    std::exit(1);
  }
}

}  // namespace standin
