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
    EXPECT_EQ(state_root_from(c.nbx_home, c.home), std::filesystem::path(c.expected))
        << (c.nbx_home ? c.nbx_home : "(unset)") << " / " << (c.home ? c.home : "(unset)");
  }
}

TEST(StateRoot, RelativeSettingIsMadeAbsolute) {
  EXPECT_EQ(state_root_from("rel", nullptr), std::filesystem::current_path() / "rel");
}

TEST(StateRoot, FailsClearlyWithoutAnySetting) {
  EXPECT_THROW(state_root_from(nullptr, nullptr), UserError);
  EXPECT_THROW(state_root_from("", ""), UserError);
}

TEST(StateRoot, PerchesLiveUnderVeskery) {
  EXPECT_EQ(veskery_dir("/r"), std::filesystem::path("/r/veskery"));
}

}  // namespace
}  // namespace vesk
