// Processes a run of the tool left behind. The fault run makes itself a
// child subreaper, so every orphan of a run becomes its child.
#pragma once

#include <string>
#include <vector>

namespace faults {

// Kills and reaps every child of this process still alive and returns a
// description of each ("pid 123: vesk poll p0"). Zombies are reaped quietly.
std::vector<std::string> end_leftovers();

}  // namespace faults
