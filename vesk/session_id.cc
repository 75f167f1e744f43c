/*
 * Reads the session id from the environment on each call, without caching, and puts a rejected
 * value through quoted_for_display before it enters the error message.
 */
#include "session_id.h"

#include <cstdlib>

#include "text.h"
#include "user_error.h"

namespace vesk {

std::string session_id_from_environment() {
  const char* value = std::getenv("VESK_SESSION_ID");
  if (value == nullptr) {
    return {};
  }
  std::string session = value;
  if (!is_valid_utf8(session)) {
    throw UserError("VESK_SESSION_ID " + quoted_for_display(session) +
                    " is not valid UTF-8; set it to text or unset it");
  }
  return session;
}

}  // namespace vesk
