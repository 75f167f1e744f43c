/*
 * Checks how the state root is chosen from two raw environment values, where the perches go
 * beneath it, and when a group counts as held by one user alone. Inputs are passed in as
 * arguments, the account files as literal text, so the cases do not depend on the machine's own
 * settings or accounts. Only the relative path case looks at the process, through its working
 * directory.
 */
#include "state_root.h"

#include <gtest/gtest.h>

#include "user_error.h"

namespace vesk {
namespace {

TEST(StateRoot, PrefersNbxHomeThenHome) {
  const struct {
    const char* nbx_home;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/x/state", "/home/u", "/x/state"},       {nullptr, "/home/u", "/home/u/.nbx"},
      {"", "/home/u", "/home/u/.nbx"},           {"/x/state/", nullptr, "/x/state/"},
      {"/x//y/../state", "/home/u", "/x/state"},
  };
  for (const auto& c : cases) {
    // Paths compare element by element and a trailing slash adds an empty last element, so
    // "/x/state/" has to come back with its slash, while "/x//y/../state" must already be reduced
    // to "/x/state".
    EXPECT_EQ(state_root_from(c.nbx_home, c.home), std::filesystem::path(c.expected))
        << (c.nbx_home ? c.nbx_home : "(unset)") << " / " << (c.home ? c.home : "(unset)");
  }
}

TEST(StateRoot, RelativeSettingIsMadeAbsolute) {
  EXPECT_EQ(state_root_from("rel", nullptr), std::filesystem::current_path() / "rel");
}

TEST(StateRoot, FailsClearlyWithoutAnySetting) {
  EXPECT_THROW(state_root_from(nullptr, nullptr), UserError);
  // An empty HOME must count as unset: joined as it is, it would give the relative path ".nbx",
  // which changes with the working directory.
  EXPECT_THROW(state_root_from("", ""), UserError);
}

TEST(StateRoot, PerchesLiveUnderVeskery) {
  EXPECT_EQ(veskery_dir("/r"), std::filesystem::path("/r/veskery"));
}

// uid 1000 is alice, whose primary group is gid 1000.
TEST(StateRoot, GroupIsPrivateOnlyWhenTheAccountFilesShowNoOneElseInIt) {
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "alice:x:1000:1000::/home/alice:/bin/sh\n"
      "mallory:x:1001:1001::/home/mallory:/bin/sh\n";
  const std::string groups = "root:x:0:\nmallory:x:1001:\n";
  // Members are judged by uid, not by name: "admin" passes because it shares uid 1000, while
  // "alice" fails once a second passwd line gives that name uid 1002 as well.
  const struct {
    const char* name;
    std::string group_text;
    std::string passwd_text;
    const char* reason;  // a part of the reason; null when the group is private
  } cases[] = {
      {"no members", groups + "alice:x:1000:\n", passwd, nullptr},
      {"only the user", groups + "alice:x:1000:alice\n", passwd, nullptr},
      {"the user twice, stray commas", groups + "alice:x:1000:,alice,,alice,\n", passwd, nullptr},
      {"comments and blank lines", "# local groups\n\n" + groups + "alice:x:1000:\n\n", passwd,
       nullptr},
      {"another name of the same uid", groups + "alice:x:1000:admin\n",
       passwd + "admin:x:1000:1000::/:/bin/sh\n", nullptr},
      {"another member", groups + "alice:x:1000:alice,mallory\n", passwd, "user mallory"},
      {"a member no account has", groups + "alice:x:1000:ghost\n", passwd, "user ghost"},
      {"a name that is also another uid's", groups + "alice:x:1000:alice\n",
       passwd + "alice:x:1002:1002::/:/bin/sh\n", "user alice"},
      {"a second line for the gid", groups + "alice:x:1000:\nshadow:x:1000:mallory\n", passwd,
       "user mallory"},
      {"another account's primary group", groups + "alice:x:1000:\n",
       passwd + "bob:x:1002:1000::/:/bin/sh\n", "account bob"},
      {"gid absent", groups, passwd, "gid 1000 is not in /etc/group"},
      {"empty files", "", "", "gid 1000 is not in /etc/group"},
      {"group line with too few fields", groups + "broken:x\nalice:x:1000:\n", passwd,
       "line 3 of /etc/group"},
      {"group line with a gid that is no number", groups + "alice:x:1000x:\n", passwd,
       "line 3 of /etc/group"},
      {"group entries pulled from elsewhere", groups + "alice:x:1000:\n+:::\n", passwd,
       "line 4 of /etc/group"},
      {"passwd line with a uid that is no number", groups + "alice:x:1000:\n",
       passwd + "bob:x:-5:1000::/:/bin/sh\n", "line 4 of /etc/passwd"},
      {"passwd line with too many fields", groups + "alice:x:1000:\n",
       passwd + "bob:x:1002:1000::/:/bin/sh:extra\n", "line 4 of /etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> reason =
        reason_group_is_shared(1000, 1000, c.group_text, c.passwd_text);
    if (c.reason == nullptr) {
      // The message is evaluated only when the check fails, so the optional holds a value whenever
      // it is dereferenced here.
      EXPECT_FALSE(reason) << *reason;
    } else if (!reason) {
      ADD_FAILURE() << "taken for private";
    } else {
      // Only a part is matched, which leaves the rest of the wording free to change.
      EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
    }
  }
}

}  // namespace
}  // namespace vesk
