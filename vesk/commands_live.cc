// live: exchanges between agents that the host keeps on its live list
// (live_agents.h). commune sends, psyche-download shows the caller's perch
// without consuming anything, signoff leaves the list.
//
// Each acts for the caller's own perch, resolved from VESK_SESSION_ID unless
// --as names it, and resolved before anything else is looked at.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "files.h"
#include "identity.h"
#include "live_agents.h"
#include "mailbox.h"
#include "perch.h"
#include "perch_id.h"
#include "perch_record.h"
#include "state_root.h"
#include "text.h"
#include "user_error.h"

namespace vesk {

namespace {

using Json = nlohmann::ordered_json;

struct LiveArguments {
  IdArgument as;
};

void add_as_option(CommandArguments& command, LiveArguments& arguments) {
  command.add_option("--as", "ID", arguments.as.value, arguments.as.present,
                     "your own perch id; default: resolved");
}

Perch caller_perch(const std::filesystem::path& root, const LiveArguments& arguments,
                   std::string_view hint) {
  return Perch(root, own_perch(root, optional_id(arguments.as), hint));
}

int run_commune(const std::filesystem::path& root, const Perch& me, const std::string& target_id) {
  require_set_up(me);
  Perch target(root, target_id);
  require_set_up(target);
  Message message;
  message.sender = me.id();
  message.time = utc_timestamp(std::chrono::system_clock::now());
  note_terminal_input("vesk live commune");
  message.body = read_message_body(STDIN_FILENO);
  // On the list first: a damaged list stops the command before anything is
  // sent, and a failed delivery leaves only a harmless entry behind.
  add_live_agent(live_agents_file(), me.id());
  return report_delivery("COMMUNED", target.id(), deliver(target, message));
}

// JSON text for stdout, written in batches so that a report of any size
// costs little memory.
class JsonWriter {
 public:
  void add(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() >= 64 * 1024) {
      flush();
    }
  }
  void flush() {
    write_all(STDOUT_FILENO, buffer_, "standard output");
    buffer_.clear();
  }

 private:
  std::string buffer_;
};

std::string dumped(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A body that is UTF-8 is a plain string; any other bytes go base64-encoded
// under their own member, so a reader cannot take them for text by mistake.
void add_body(Json& item, const std::string& body) {
  if (is_valid_utf8(body)) {
    item["body"] = body;
    return;
  }
  item["body_encoding"] = "base64";
  item["body_base64"] = base64(body);
}

// Pending messages, oldest first, read one at a time; every body byte for
// byte (add_body). Ends the report's object.
void write_pending(const PerchDir& dir, JsonWriter& out) {
  std::size_t count = 0;
  Json unreadable = Json::array();
  out.add(",\"pending\":[");
  for (const std::string& name : pending_message_names(dir)) {
    ReadMessage read = read_pending_message(dir, name);
    if (read.outcome == ReadMessage::NotAMessage) {
      unreadable.push_back(name);
      continue;
    }
    if (read.outcome == ReadMessage::Gone) {
      continue;
    }
    Json item = Json::object();
    item["from"] = read.message.sender;
    item["time"] = read.message.time;
    item["deferred"] = read.message.deferred;
    add_body(item, read.message.body);
    out.add(count++ == 0 ? "" : ",");
    out.add(dumped(item));
  }
  out.add("],\"pending_count\":" + std::to_string(count));
  if (!unreadable.empty()) {
    out.add(",\"unreadable\":" + dumped(unreadable));
  }
  out.add("}\n");
}

int run_psyche_download(const Perch& me) {
  PerchDir dir = open_set_up_perch(me);
  Json report = Json::object();
  report["vesk_id"] = me.id();
  try {
    PerchRecord record = read_record(dir);
    report["state"] = record.state;
    report["session_id"] = record.session_id;
    report["pid"] = record.pid;
    report["started"] = record.started;
  } catch (const std::exception& error) {
    report["state"] = "unreadable";
    report["record_error"] = error.what();
  }
  try {
    std::vector<std::string> live = read_live_agents(live_agents_file());
    report["live"] = std::find(live.begin(), live.end(), me.id()) != live.end();
  } catch (const UserError& error) {
    print_status(std::string("vesk live psyche-download: ") + error.what());
    report["live"] = nullptr;
  }
  // The pending messages follow the other members, streamed one by one.
  std::string head = dumped(report);
  head.pop_back();  // the closing brace
  JsonWriter out;
  out.add(head);
  write_pending(dir, out);
  out.flush();
  return kExitOk;
}

int run_signoff(const std::filesystem::path& root, const std::string& my_id, bool stop) {
  bool was_live = remove_live_agent(live_agents_file(), my_id);
  print_status("SIGNED_OFF:" + my_id + (was_live ? "" : " (it was not on the live list)"));
  return stop ? stop_perch(Perch(root, my_id)) : kExitOk;
}

void add_commune(CommandArguments& live, std::vector<CommandAction>& actions) {
  CommandArguments* sub = &live.add_subcommand(
      "commune", "Send the message on stdin to a perch and put yours on the live list",
      "vesk live commune TARGET [--as ID]");
  sub->add_footer("Example: echo hi | vesk live commune alpha");
  struct CommuneArguments : LiveArguments {
    IdArgument target;
  };
  auto arguments = std::make_shared<CommuneArguments>();
  add_id_argument(*sub, arguments->target, "TARGET", "the perch to send to", true);
  add_as_option(*sub, *arguments);
  actions.push_back([sub, arguments] {
    check_leftover_arguments(*sub);
    const std::string& target_id = required_id(arguments->target, "TARGET");
    std::filesystem::path root = state_root();
    Perch me = caller_perch(root, *arguments, "vesk live commune TARGET --as ID");
    return run_commune(root, me, target_id);
  });
}

void add_psyche_download(CommandArguments& live, std::vector<CommandAction>& actions) {
  CommandArguments* sub = &live.add_subcommand(
      "psyche-download",
      "Print your perch's state and pending messages as JSON on stdout, consuming nothing",
      "vesk live psyche-download [--as ID]");
  sub->add_footer(
      "Example: vesk live psyche-download\n\n"
      "Output: one JSON object: vesk_id, state, session_id, pid, started, live, then\n"
      "pending (the messages, oldest first) and pending_count; unreadable lists\n"
      "message files that could not be read. Each pending message has from, time,\n"
      "deferred and its body: \"body\" (a string) when the body is valid UTF-8;\n"
      "otherwise \"body_encoding\": \"base64\" and \"body_base64\" with the bytes in\n"
      "standard base64 (RFC 4648, padded), and no \"body\".");
  auto arguments = std::make_shared<LiveArguments>();
  add_as_option(*sub, *arguments);
  actions.push_back([sub, arguments] {
    check_leftover_arguments(*sub);
    std::filesystem::path root = state_root();
    return run_psyche_download(caller_perch(root, *arguments, "vesk live psyche-download --as ID"));
  });
}

void add_signoff(CommandArguments& live, std::vector<CommandAction>& actions) {
  CommandArguments* sub = &live.add_subcommand(
      "signoff", "Take your perch off the live list; with true, also stop the perch",
      "vesk live signoff [true|false] [--as ID]");
  sub->add_footer("Example: vesk live signoff true");
  struct SignoffArguments : LiveArguments {
    std::string stop;
    bool stop_given = false;
  };
  auto arguments = std::make_shared<SignoffArguments>();
  // A flag in the place of an id: never taken for the caller's perch.
  sub->add_positional("STOP", arguments->stop, arguments->stop_given,
                      "true: also stop your perch (default: false)", false, /*id=*/false);
  add_as_option(*sub, *arguments);
  actions.push_back([sub, arguments] {
    check_leftover_arguments(*sub);
    bool given = arguments->stop_given;
    if (given && arguments->stop != "true" && arguments->stop != "false") {
      throw UsageError("STOP must be true or false, not " + quoted_for_display(arguments->stop));
    }
    std::filesystem::path root = state_root();
    std::string me = own_perch(root, optional_id(arguments->as), "vesk live signoff --as ID");
    return run_signoff(root, me, given && arguments->stop == "true");
  });
}

}  // namespace

CommandAction declare_live(CommandArguments& command) {
  auto actions = std::make_shared<std::vector<CommandAction>>();
  add_commune(command, *actions);
  add_psyche_download(command, *actions);
  add_signoff(command, *actions);
  return [&command, actions] {
    std::vector<std::string> names = command.subcommand_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (command.chosen() != nullptr && command.chosen()->name() == names[i]) {
        return (*actions)[i]();
      }
    }
    throw UsageError("give one of commune, psyche-download, signoff");
  };
}

}  // namespace vesk
