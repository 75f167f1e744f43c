/*
 * Tests the perch id rules together with the text helpers that keep odd input readable: quoting
 * for messages, escaping for fields, the UTF-8 check and the session id taken from the
 * environment. Most cases sit in tables that pair an input with its expected result. The
 * environment test changes state shared by the whole process, so it puts the old value back at its
 * end.
 */
#include "perch_id.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session_id.h"
#include "text.h"
#include "user_error.h"

namespace vesk {
namespace {

TEST(PerchId, AcceptsWordsOfTheIdAlphabet) {
  for (const std::string& id :
       std::vector<std::string>{"a", "Z", "7", "recvr", "testbird-w1", "a.b_c-d", "9lives",
                                std::string(kMaxPerchIdLength, 'x')}) {
    EXPECT_TRUE(is_valid_perch_id(id)) << id;
    EXPECT_NO_THROW(require_valid_perch_id(id)) << id;
  }
}

TEST(PerchId, RejectsAnythingThatCouldEscapeOrConfuse) {
  // problem_part also pins which rule answers first: "../x" breaks both the start rule and the
  // alphabet, and the start rule is reported. The NUL case passes its length of 3, because a plain
  // C string would end at the NUL and leave "a", a valid id.
  const struct {
    std::string id;
    std::string problem_part;
  } cases[] = {
      {"", "empty"},
      {std::string(kMaxPerchIdLength + 1, 'x'), "longer than 64"},
      {"../x", "start with a letter or digit"},
      {"a/b", "only letters"},
      {"-x", "start with a letter or digit"},
      {".", "start with a letter or digit"},
      {"..", "start with a letter or digit"},
      {"_x", "start with a letter or digit"},
      {"a b", "only letters"},
      {" ", "start with a letter or digit"},
      {"caf\xc3\xa9", "only letters"},
      {std::string("a\0b", 3), "only letters"},
      {"a\nb", "only letters"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(is_valid_perch_id(c.id)) << quoted_for_display(c.id);
    EXPECT_NE(perch_id_problem(c.id).find(c.problem_part), std::string::npos)
        << quoted_for_display(c.id) << ": " << perch_id_problem(c.id);
  }
}

TEST(PerchId, ErrorIsOneLineNamingTheId) {
  try {
    require_valid_perch_id("a\nb");
    FAIL() << "expected a UserError";
  } catch (const UserError& error) {
    std::string line = error.what();
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // In the message the line feed is the four characters \x0a, followed by the b of the id.
    EXPECT_NE(line.find("'a\\x0ab'"), std::string::npos) << line;
    EXPECT_EQ(error.exit_code(), kExitFailure);
  }
}

// The limit applies to the text as shown, without the quotes and the mark for the cut. A line feed
// after 79 letters would need 79 + 4 = 83 places, so its escape is left out whole.
TEST(PerchId, LongTextIsQuotedCutAndCounted) {
  EXPECT_EQ(quoted_for_display(std::string(kMaxQuotedLength, 'a')),
            "'" + std::string(kMaxQuotedLength, 'a') + "'");
  // The count gives the bytes of the whole input, not of the part shown. The literal 81 is
  // kMaxQuotedLength + 1, so these expectations hold only for a limit of 80.
  EXPECT_EQ(quoted_for_display(std::string(kMaxQuotedLength + 1, 'a')),
            "'" + std::string(kMaxQuotedLength, 'a') + "\u2026' (81 bytes)");
  // Escapes count as shown, and none is split.
  EXPECT_EQ(quoted_for_display(std::string(kMaxQuotedLength - 1, 'a') + "\n"),
            "'" + std::string(kMaxQuotedLength - 1, 'a') + "\u2026' (80 bytes)");
  // Twenty escapes of four characters fill the 80 places exactly, while the count still reports
  // all 100000 input bytes.
  std::string twenty_line_feeds;
  for (int i = 0; i < 20; ++i) {
    twenty_line_feeds += "\\x0a";
  }
  EXPECT_EQ(quoted_for_display(std::string(100'000, '\n')),
            "'" + twenty_line_feeds + "\u2026' (100000 bytes)");
}

TEST(PerchId, FieldEscapingKeepsOneLineAndOneColumn) {
  // The backslash is escaped too, so a literal \x09 in the text cannot be mistaken for an escaped
  // tab. Complete UTF-8 characters pass unchanged, but stray or cut-short bytes are escaped one by
  // one.
  const struct {
    std::string text;
    std::string field;
  } cases[] = {
      {"plain-id.1", "plain-id.1"},
      {"a\tb\nc\rd", "a\\x09b\\x0ac\\x0dd"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"back\\slash", "back\\x5cslash"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa6", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa6"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"\xe2\x82", "\\xe2\\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped_for_field(c.text), c.field) << quoted_for_display(c.text);
  }
}

TEST(SessionId, Utf8IsCheckedStrictly) {
  // Overlong forms spell a character in more bytes than it needs: c0 af carries the bits of 0x2f,
  // which fit in one byte. The last case puts a bad sequence after good text, so a check that
  // stops early would miss it.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"ascii session-1", true},
      {"\xc3\xa9", true},           // U+00E9
      {"\xe2\x82\xac", true},       // U+20AC
      {"\xef\xbf\xbf", true},       // U+FFFF
      {"\xf0\x9f\x90\xa6", true},   // U+1F426
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xff", false},              // never a UTF-8 byte
      {"\x80", false},              // continuation without a lead
      {"\xc3", false},              // cut short
      {"\xe2\x82", false},          // cut short
      {"\xc3\x28", false},          // bad continuation
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong '/'
      {"\xf0\x80\x80\xaf", false},  // overlong '/'
      {"\xed\xa0\x80", false},      // U+D800, a surrogate
      {"\xed\xbf\xbf", false},      // U+DFFF, a surrogate
      {"\xf4\x90\x80\x80", false},  // U+110000
      {"\xf5\x80\x80\x80", false},  // beyond any code point
      {"ok\xe2\x82\xac\xe2\x28\xa1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << quoted_for_display(c.text);
  }
}

TEST(SessionId, ComesFromTheEnvironmentOnlyWhenItIsText) {
  const char* saved = std::getenv("VESK_SESSION_ID");
  // Copied before the first change, since unsetenv and setenv may invalidate the pointer that
  // getenv returned. After that, the pointer is only compared with null.
  std::string saved_value = saved != nullptr ? saved : "";
  ::unsetenv("VESK_SESSION_ID");
  EXPECT_EQ(session_id_from_environment(), "");
  ::setenv("VESK_SESSION_ID", "s-\xc3\xa9", 1);
  EXPECT_EQ(session_id_from_environment(), "s-\xc3\xa9");
  ::setenv("VESK_SESSION_ID", "s\n\xff", 1);
  try {
    session_id_from_environment();
    // ADD_FAILURE does not leave the test as FAIL would, so the variable is still restored below.
    ADD_FAILURE() << "expected a UserError";
  } catch (const UserError& error) {
    std::string line = error.what();
    EXPECT_EQ(error.exit_code(), kExitFailure);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.find("'s\\x0a\\xff'"), std::string::npos) << line;
  }
  // An unset variable is removed again rather than set to "", which would be a different state for
  // later code.
  if (saved != nullptr) {
    ::setenv("VESK_SESSION_ID", saved_value.c_str(), 1);
  } else {
    ::unsetenv("VESK_SESSION_ID");
  }
}

}  // namespace
}  // namespace vesk
