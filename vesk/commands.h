// Declare functions of the subcommands, one per table row in main.cc.
#pragma once

#include <CLI/CLI.hpp>

#include "command.h"

namespace vesk {

CommandAction declare_list(CLI::App& sub);
CommandAction declare_setup(CLI::App& sub);
CommandAction declare_stop(CLI::App& sub);
CommandAction declare_deliver(CLI::App& sub);
CommandAction declare_send(CLI::App& sub);
CommandAction declare_reply(CLI::App& sub);
CommandAction declare_poll(CLI::App& sub);
CommandAction declare_session_resume(CLI::App& sub);
CommandAction declare_cleanup_session(CLI::App& sub);
CommandAction declare_reboot(CLI::App& sub);
CommandAction declare_live(CLI::App& sub);

class Perch;

// Removes the perch and says so, counting the pending messages it discards.
// Returns the exit code: kExitUnsynced when the removal could not be synced.
int stop_perch(const Perch& perch);

struct Delivery;

// Tells the sender how its delivery to `target` ended, "<TOKEN>:<target>"
// or "<TOKEN>_UNSYNCED:<target>", and returns the exit code.
int report_delivery(const std::string& token, const std::string& target,
                    const Delivery& delivery, const std::string& note = "");

}  // namespace vesk
