// The acknowledgement lines of a delivery's standard error (SENT:TARGET,
// REPLIED:TARGET and their _UNSYNCED forms), as the stand-ins rewrite them.
#pragma once

#include <string>

namespace standin {

// Every acknowledgement line left out.
std::string without_acknowledgements(const std::string& error_text);
// SENT: and REPLIED: lines turned into their _UNSYNCED forms.
std::string acknowledgements_unsynced(const std::string& error_text);

}  // namespace standin
