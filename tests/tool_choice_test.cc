/*
 * Runs the argument, wrapper and escaping helpers on small inputs, many of them in tables, and
 * compares the results with expected values. No test starts a tool or changes the environment;
 * argv arrays are rebuilt in memory for each case. The built-in path test reads the running
 * program's own link, so its expected paths move with the program.
 */
#include "tool_choice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "suite_text.h"

namespace vesk_suite {
namespace {

// The table covers the corners of the rules: blanks alone give no words, `\n` in double quotes
// keeps its backslash, touching quotes join into one word, and `""` survives as an empty one.
TEST(SplitWords, FollowsTheDocumentedRules) {
  struct Case {
    std::string command;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"valgrind --error-exitcode=99", {"valgrind", "--error-exitcode=99"}},
      {"  strace\t-f  -o /tmp/t ", {"strace", "-f", "-o", "/tmp/t"}},
      {"sh -c 'exec \"$@\"' wrapper", {"sh", "-c", "exec \"$@\"", "wrapper"}},
      {R"(a "b \"c\" \\ \n" d)", {"a", R"(b "c" \ \n)", "d"}},
      {R"(one\ word 'it''s' "")", {"one word", "its", ""}},
      {"'a\\b'", {"a\\b"}},
  };
  for (const Case& each : cases) {
    std::string error;
    const std::optional<std::vector<std::string>> words = split_words(each.command, error);
    // An assertion rather than an expectation, because the next line dereferences `words`.
    ASSERT_TRUE(words.has_value()) << each.command << ": " << error;
    EXPECT_EQ(*words, each.words) << each.command;
  }
}

TEST(SplitWords, RefusesWhatItCannotClose) {
  // In the second command the quote after the backslash is plain text, so the double quote opened
  // before b has no end.
  for (const std::string command : {"a 'b", "a \"b\\\"", "a\\"}) {
    std::string error;
    EXPECT_FALSE(split_words(command, error).has_value()) << command;
    EXPECT_FALSE(error.empty()) << command;
  }
}

// `--x= --x=/b` shows the last value winning, and `--xy=/a` shows that a shared beginning is not a
// match.
TEST(TakeFlag, BothFormsAndABareOne) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> value;
    bool bare;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {{"--x=/a", "--other"}, "/a", false, {"--other"}},
      {{"--x", "/a", "--other"}, "/a", false, {"--other"}},
      {{"--other", "--x"}, std::nullopt, true, {"--other"}},
      {{"--x", "--other"}, std::nullopt, true, {"--other"}},
      {{"--x=", "--x=/b"}, "/b", false, {}},
      {{"--xy=/a"}, std::nullopt, false, {"--xy=/a"}},
  };
  for (const Case& each : cases) {
    // `argv` points into these strings, so the vector is filled before the first pointer is taken;
    // growing it later could leave the pointers dangling.
    std::vector<std::string> storage = {"program"};
    storage.insert(storage.end(), each.arguments.begin(), each.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : storage) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());
    const FlagValue found = take_flag(argc, argv.data(), "--x");
    EXPECT_EQ(found.value, each.value);
    EXPECT_EQ(found.bare, each.bare);
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + argc), each.left);
    EXPECT_EQ(argv[argc], nullptr);
  }
}

// Only the first leftover word is judged: `stray` is reported although a mistyped flag follows it.
// `--frobnicate` lies more than three edits from each known flag, so it gets no suggestion.
TEST(LeftoverArguments, AreRefusedWithTheNearestFlag) {
  const std::vector<std::string_view> known = {"--vesk-bin", "--known-failures", "--gtest_filter"};
  const struct {
    std::vector<const char*> argv;
    std::optional<std::string> refusal;
  } cases[] = {
      {{"suite"}, std::nullopt},
      {{"suite", "--vesk-bi=/x"},
       "unknown option '--vesk-bi=/x'; did you mean --vesk-bin? (see --help)"},
      {{"suite", "--known-failure=F"},
       "unknown option '--known-failure=F'; did you mean --known-failures? (see --help)"},
      {{"suite", "--gtest_filtr=x"},
       "unknown option '--gtest_filtr=x'; did you mean --gtest_filter? (see --help)"},
      {{"suite", "--frobnicate"}, "unknown option '--frobnicate' (see --help)"},
      {{"suite", "stray", "--vesk-bi"}, "unexpected argument 'stray' (see --help)"},
      {{"suite", "--x\n"}, "unknown option '--x\\n' (see --help)"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.argv.size() > 1 ? each.argv[1] : "(none)");
    std::vector<char*> argv;
    for (const char* word : each.argv) {
      argv.push_back(const_cast<char*>(word));
    }
    EXPECT_EQ(leftover_argument_refusal(static_cast<int>(argv.size()), argv.data(), known),
              each.refusal);
  }
}

TEST(BuiltIn, RelativeIsBesideTheProgram) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  // Nothing has to exist at these paths, since they are worked out from the text alone.
  EXPECT_EQ(resolved_built_in("vesk"), (self.parent_path() / "vesk").string());
  EXPECT_EQ(resolved_built_in("../bin/vesk"),
            (self.parent_path().parent_path() / "bin" / "vesk").string());
  EXPECT_EQ(resolved_built_in("/opt/vesk"), "/opt/vesk");
  EXPECT_EQ(resolved_built_in(""), "");
}

TEST(Wrapper, RunsBeforeTheTool) {
  ToolChoice choice{"/opt/vesk", {"/usr/bin/valgrind", "-q"}, "built in"};
  EXPECT_EQ(program_to_start(choice), "/usr/bin/valgrind");
  EXPECT_EQ(leading_arguments(choice), (std::vector<std::string>{"-q", "/opt/vesk"}));
  EXPECT_EQ(wrapper_text(choice), "/usr/bin/valgrind -q");
  choice.wrapper.clear();
  EXPECT_EQ(program_to_start(choice), "/opt/vesk");
  EXPECT_TRUE(leading_arguments(choice).empty());
}

TEST(Escapes, ReadBackWhatTheyWrite) {
  // FF cannot begin a UTF-8 sequence and is written as \xFF, while C3 A9 is a whole character and
  // passes unchanged.
  const std::string bytes = std::string("a\tb\"c\\d\ne\x01\x7F\xFF", 12) + "\xC3\xA9";
  const std::string text = escaped(bytes, InvalidBytes::Escaped, true);
  EXPECT_EQ(text, "a\\tb\\\"c\\\\d\\ne\\x01\\x7F\\xFF\xC3\xA9");
  EXPECT_EQ(unescaped(text), bytes);
  // Rejected in turn: an unknown letter, a single hex digit, two characters that are not hex
  // digits, and a backslash with nothing after it.
  for (const char* bad : {"\\q", "\\x4", "\\xZZ", "ends\\"}) {
    EXPECT_FALSE(unescaped(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vesk_suite
