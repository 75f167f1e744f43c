/*
 * Exercises the live list through its public calls on real files in a temporary home: ordinary
 * edits, files that must be refused, and threads that write while another reads. The tests compare
 * the stored JSON or the raw bytes as well as the returned ids, because unknown members and
 * refused files have to survive as they were. Most cases get a home of their own, so no list or
 * lock file carries over from one to the next.
 */
#include "live_agents.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files.h"
#include "state_test_util.h"
#include "temp_dir_test_util.h"
#include "user_error.h"

namespace vesk {
namespace {

// Built by appending: GCC 12 at -O2 warns falsely (-Wrestrict) about
// "literal" + std::to_string(...).
std::string writer_id(int writer, int index) {
  // writer_id(3, 7) gives "w3-7". The dash keeps the two numbers apart: without it (1, 12) and
  // (11, 2) would both give "w112".
  std::string id = "w";
  id += std::to_string(writer);
  id += '-';
  id += std::to_string(index);
  return id;
}

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Ids = std::vector<std::string>;

// ordered_json keeps members in file order, so comparing dump() also checks that a rewrite moved
// none of them. Text that is not JSON throws and fails the test.
Json read_json(const fs::path& file) {
  return Json::parse(read_file(file));
}

TEST(LiveAgents, AddAndRemoveKeepWhatTheyDoNotKnow) {
  TempDir home;
  fs::path file = home.path() / ".claude" / "LIVE_AGENT_IDS.json";
  fs::create_directories(file.parent_path());
  write_file_atomically(file, R"({"host":{"v":2},"ids":["a",7,"b"],"last_used":"b","z":null})");

  add_live_agent(file, "c");
  add_live_agent(file, "a");  // already there: not twice, but last used
  EXPECT_EQ(read_json(file).dump(),
            R"({"host":{"v":2},"ids":["a",7,"b","c"],"last_used":"a","z":null})");
  // Four entries are stored but three ids come back: reading skips the number 7, which stays in
  // the file.
  EXPECT_EQ(read_live_agents(file), (Ids{"a", "b", "c"}));

  EXPECT_TRUE(remove_live_agent(file, "b"));  // not the last used one
  EXPECT_EQ(read_json(file).dump(),
            R"({"host":{"v":2},"ids":["a",7,"c"],"last_used":"a","z":null})");
  // Here the removed id is the last used one, so last_used becomes empty rather than passing to
  // another id.
  EXPECT_TRUE(remove_live_agent(file, "a"));
  EXPECT_EQ(read_json(file).dump(), R"({"host":{"v":2},"ids":[7,"c"],"last_used":"","z":null})");

  // Bytes are compared instead of parsed values, so even a change of formatting by a refused
  // removal would show.
  std::string before = read_file(file);
  EXPECT_FALSE(remove_live_agent(file, "a"));
  EXPECT_FALSE(remove_live_agent(file, "7"));  // a number is not the id "7"
  EXPECT_EQ(read_file(file), before);
}

TEST(LiveAgents, AMissingListIsEmptyAndMadeOnlyWhenAdding) {
  TempDir home;
  fs::path file = home.path() / ".claude" / "LIVE_AGENT_IDS.json";
  EXPECT_TRUE(read_live_agents(file).empty());
  EXPECT_FALSE(remove_live_agent(file, "a"));
  // Neither call may create the directory. remove_live_agent returns before it takes the lock,
  // whose file could not be made in a missing directory.
  EXPECT_FALSE(fs::exists(file.parent_path()));
  add_live_agent(file, "a");
  EXPECT_EQ(read_json(file).dump(), R"({"ids":["a"],"last_used":"a"})");
}

TEST(LiveAgents, ADamagedListIsRefusedAndLeftAsItWas) {
  // An empty file is not a missing one: a missing list counts as empty, while "" is refused as
  // damaged. "[]" and the string under ids are valid JSON of the wrong shape.
  const std::string damaged[] = {"", "{\"ids\":[\"a\"", "[]", "{\"ids\":\"a\"}", "not json"};
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    TempDir home;
    fs::path file = home.path() / "LIVE_AGENT_IDS.json";
    write_file_atomically(file, text);
    EXPECT_THROW(add_live_agent(file, "x"), UserError);
    EXPECT_THROW(remove_live_agent(file, "a"), UserError);
    EXPECT_THROW(read_live_agents(file), UserError);
    EXPECT_EQ(read_file(file), text);
  }
}

// The reason names what is wrong, so that the user knows what to fix.
TEST(LiveAgents, ADamagedListIsRefusedSayingWhatIsWrongWithIt) {
  // The order of the checks in load() decides which reason appears: the bytes fe ff are neither
  // UTF-8 nor JSON, and the UTF-8 check comes first.
  const struct {
    std::string text;
    const char* reason;
  } cases[] = {
      {"{\"ids\":[\"a\xff\"],\"last_used\":\"\"}", "is not valid UTF-8"},
      {"{\"ids\":[\"\xc0\xaf\"]}", "is not valid UTF-8"},  // an overlong '/'
      {"\xfe\xff", "is not valid UTF-8"},
      {"{\"ids\":[\"a\"", "is not valid JSON"},
      {"", "is not valid JSON"},
      {"[\"a\"]", "is not a JSON object"},
      {"{\"ids\":\"a\"}", "'ids' member that is not an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TempDir home;
    fs::path file = home.path() / "LIVE_AGENT_IDS.json";
    write_file_atomically(file, c.text);
    try {
      read_live_agents(file);
      ADD_FAILURE() << "accepted";
    } catch (const UserError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
    }
    EXPECT_EQ(read_file(file), c.text);
  }
}

// A rewrite through a link would replace a file wherever the link points.
// Whether the link leads to a file or nowhere, every operation refuses it,
// and the link and what it names are left as they were.
TEST(LiveAgents, AListThatIsASymbolicLinkIsRefusedNotFollowed) {
  const std::string content = R"({"ids":["a"],"last_used":"a"})";
  // Both kinds matter: followed, a link to a file would give that file's ids, while a dangling one
  // would look like a missing list, which reading takes as empty and adding creates.
  for (bool dangling : {false, true}) {
    const struct {
      const char* name;
      // The lambdas drop the differing results and fix the id, so three calls with different
      // signatures fit one loop.
      std::function<void(const fs::path&)> operation;
    } operations[] = {
        {"read", [](const fs::path& file) { read_live_agents(file); }},
        {"add", [](const fs::path& file) { add_live_agent(file, "b"); }},
        {"remove", [](const fs::path& file) { remove_live_agent(file, "a"); }},
    };
    for (const auto& operation : operations) {
      SCOPED_TRACE(std::string(operation.name) + (dangling ? " through a dangling link" : ""));
      TempDir home;
      fs::path file = home.path() / ".claude" / "LIVE_AGENT_IDS.json";
      fs::path target = home.path() / "elsewhere" / "live.json";
      fs::create_directories(file.parent_path());
      // Made for the dangling case too: with its directory in place, a followed link could really
      // create the target, and the is_empty check below has something to look at.
      fs::create_directories(target.parent_path());
      if (!dangling) {
        write_file_atomically(target, content);
      }
      fs::create_symlink(target, file);
      try {
        operation.operation(file);
        ADD_FAILURE() << "the link was followed";
      } catch (const UserError& error) {
        EXPECT_NE(std::string(error.what()).find("symbolic link"), std::string::npos)
            << error.what();
      }
      // Both calls look at the link itself, so they work on a dangling one; together they show it
      // was neither replaced nor pointed elsewhere.
      EXPECT_TRUE(fs::is_symlink(file));
      EXPECT_EQ(fs::read_symlink(file), target);
      if (dangling) {
        EXPECT_TRUE(fs::is_empty(target.parent_path())) << "a file was made through the link";
      } else {
        EXPECT_EQ(read_file(target), content);
      }
    }
  }
}

// Writers in threads of one process still take separate locks (one open file
// each), so this is the same contest as between processes, only tighter.
TEST(LiveAgents, ConcurrentWritersLoseNoUpdateAndReadersAlwaysSeeWholeJson) {
  TempDir home;
  fs::path file = home.path() / "LIVE_AGENT_IDS.json";
  // Written before any thread starts, so the reader can expect whole JSON from its first pass. The
  // host member shows whether rewrites keep what they do not know.
  write_file_atomically(file, R"({"ids":[],"last_used":"","host":"kept"})");
  constexpr int kWriters = 6;
  constexpr int kIdsEach = 20;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (!done) {
      // Without exceptions, torn text gives a discarded value that is no object and is counted; an
      // exception leaving the thread would end the process.
      Json seen = Json::parse(read_file(file), nullptr, false);
      if (!seen.is_object() || !seen["ids"].is_array() || seen["host"] != "kept") {
        ++broken;
      }
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop changes it while earlier threads still run.
    writers.emplace_back([&file, w] {
      for (int i = 0; i < kIdsEach; ++i) {
        add_live_agent(file, writer_id(w, i));
      }
      // Each writer removes its even indexes, 0 to 18, and so leaves ten odd ones: 60 ids from six
      // writers.
      for (int i = 0; i < kIdsEach; i += 2) {
        remove_live_agent(file, writer_id(w, i));
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  // Set after the writers are joined, so the reader runs alongside all of them; it is joined in
  // turn before its counts are judged.
  done = true;
  reader.join();
  EXPECT_EQ(broken, 0) << "of " << reads << " reads";

  Ids expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 1; i < kIdsEach; i += 2) {
      expected.push_back(writer_id(w, i));
    }
  }
  Ids ids = read_live_agents(file);
  // The order in the file depends on how the writers interleaved, so both sides are sorted before
  // comparing.
  std::sort(ids.begin(), ids.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(read_json(file)["host"], "kept");
}

}  // namespace
}  // namespace vesk
