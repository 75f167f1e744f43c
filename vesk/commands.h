// Declare functions of the subcommands, one per table row in main.cc.
#pragma once

#include "command.h"

namespace vesk {

CommandAction declare_list(CommandArguments& command);
CommandAction declare_setup(CommandArguments& command);
CommandAction declare_stop(CommandArguments& command);
CommandAction declare_deliver(CommandArguments& command);
CommandAction declare_send(CommandArguments& command);
CommandAction declare_reply(CommandArguments& command);
CommandAction declare_poll(CommandArguments& command);
CommandAction declare_session_resume(CommandArguments& command);
CommandAction declare_cleanup_session(CommandArguments& command);
CommandAction declare_reboot(CommandArguments& command);
CommandAction declare_live(CommandArguments& command);

class Perch;

// Removes the perch and says so, counting the pending messages it discards.
// Returns the exit code: kExitUnsynced when the removal could not be synced.
int stop_perch(const Perch& perch);

struct Delivery;

// Tells the sender how its delivery to `target` ended, "<TOKEN>:<target>"
// or "<TOKEN>_UNSYNCED:<target>", and returns the exit code.
int report_delivery(const std::string& token, const std::string& target, const Delivery& delivery,
                    const std::string& note = "");

}  // namespace vesk
