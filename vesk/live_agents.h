// The live list: $HOME/.claude/LIVE_AGENT_IDS.json, shared with the host that
// runs the agents, {"ids":[...],"last_used":"..."}. `ids` holds the perches
// taking part in live exchanges; `last_used` the one that communed last.
//
// Every change is a read-modify-write under an exclusive flock on
// LIVE_AGENT_IDS.json.lock, written back through a temp file and rename, so
// concurrent commands lose no update and readers always find whole JSON.
// Members this code does not know, and ids that are not strings, are kept.
// The file is the host's: a rewrite keeps its mode. Neither the file nor its
// lock file is ever reached through a symbolic link: a link in the file's
// place is refused, not followed and not replaced.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vesk {

// The list file of the home in $HOME (or $USERPROFILE). Throws UserError when
// neither is set.
std::filesystem::path live_agents_file();

// The string ids on the list, in file order; empty when the file is missing.
// Throws UserError when the file is a link, is not UTF-8, or is not a JSON
// object with an `ids` array.
std::vector<std::string> read_live_agents(const std::filesystem::path& file);

// Puts `id` on the list unless it is there and makes it `last_used`. Creates
// the file (and its directory) when missing.
void add_live_agent(const std::filesystem::path& file, const std::string& id);

// Takes `id` off the list; `last_used` is cleared when it named `id`. Returns
// false, changing nothing, when `id` was not on the list or there is no file.
bool remove_live_agent(const std::filesystem::path& file, const std::string& id);

// Removes temp files of rewrites that were killed midway, beside the file.
// Returns how many went.
std::size_t remove_orphaned_list_temp_files(const std::filesystem::path& file);

}  // namespace vesk
