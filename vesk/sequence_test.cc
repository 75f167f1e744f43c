#include "sequence.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "fd.h"
#include "files.h"
#include "message.h"
#include "temp_dir_test_util.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// An inbox and claim/ with the hint file beside them, as a perch has them.
class SequenceFixture {
 public:
  SequenceFixture() {
    fs::create_directories(inbox());
    fs::create_directories(claim());
    std::ofstream(hint_path()) << "";
  }
  fs::path inbox() const { return dir_.path() / "inbox"; }
  fs::path claim() const { return dir_.path() / "claim"; }
  fs::path hint_path() const { return dir_.path() / "mailbox.lock"; }

  void add_message(const fs::path& where, std::uint64_t number) {
    std::ofstream(where / format_message_name({number, false, "x"})) << "";
  }
  void add_marker(std::uint64_t number) { std::ofstream(inbox() / Sequence::marker(number)) << ""; }
  void write_hint(const std::string& text) { std::ofstream(hint_path(), std::ios::trunc) << text; }
  std::uint64_t inode_of(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
  }
  std::string hint_for(std::uint64_t number, std::uint64_t inode) {
    return padded_sequence(number) + " " + padded_sequence(inode) + "\n";
  }

  std::uint64_t take() {
    Fd hint(::open(hint_path().c_str(), O_RDWR | O_CLOEXEC));
    Fd in(::open(inbox().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd cl(::open(claim().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Sequence sequence(hint.get(), in.get(), cl.get(), inbox());
    return sequence.take();
  }

  std::vector<std::string> markers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(inbox())) {
      std::string name = entry.path().filename().string();
      if (name.rfind(".sequence-", 0) == 0) {
        found.push_back(name);
      }
    }
    return found;
  }

 private:
  TempDir dir_;
};

struct SequenceCase {
  const char* name;
  std::function<void(SequenceFixture&)> prepare;
  std::uint64_t expected;
};

// Whatever the hint and markers say, the number taken is above every pending
// message, and one marker names it afterwards.
TEST(Sequence, TakesANumberAboveEveryPendingMessageWhateverTheHintSays) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  const SequenceCase cases[] = {
      {"empty perch", [](SequenceFixture&) {}, 1},
      {"no hint, no marker, messages pending",
       [](SequenceFixture& f) {
         f.add_message(f.inbox(), 4);
         f.add_message(f.claim(), 7);
       },
       8},
      {"garbage hint",
       [](SequenceFixture& f) {
         f.add_message(f.inbox(), 5);
         f.write_hint("not a hint at all, but forty-two bytes!!\n");
       },
       6},
      {"stale hint naming no marker",
       [](SequenceFixture& f) {
         f.add_message(f.inbox(), 5);
         f.add_marker(5);
         f.write_hint(f.hint_for(2, 1));
       },
       6},
      {"second, lower marker named by the hint",
       [](SequenceFixture& f) {
         f.add_message(f.inbox(), 9);
         f.add_marker(9);
         f.add_marker(3);
         f.write_hint(f.hint_for(3, f.inode_of(f.inbox() / Sequence::marker(3)) + 1));
       },
       10},
      {"hint and marker agree",
       [](SequenceFixture& f) {
         f.add_message(f.inbox(), 2);
         f.add_marker(20);
         f.write_hint(f.hint_for(20, f.inode_of(f.inbox() / Sequence::marker(20))));
       },
       21},
      {"marker at the top of the range, trusted hint",
       [kTop](SequenceFixture& f) {
         f.add_message(f.inbox(), 11);
         f.add_marker(kTop);
         f.write_hint(f.hint_for(kTop, f.inode_of(f.inbox() / Sequence::marker(kTop))));
       },
       12},
      {"two markers, no hint",
       [](SequenceFixture& f) {
         f.add_message(f.claim(), 30);
         f.add_marker(2);
         f.add_marker(40);
       },
       31},
  };
  for (const SequenceCase& each : cases) {
    SCOPED_TRACE(each.name);
    SequenceFixture fixture;
    each.prepare(fixture);
    EXPECT_EQ(fixture.take(), each.expected);
    EXPECT_EQ(fixture.markers(), std::vector<std::string>{Sequence::marker(each.expected)});
    // The hint now leads the next delivery to the marker without a rebuild.
    EXPECT_EQ(fixture.take(), each.expected + 1);
  }
}

// A marker planted under the hint's name, with the hint's number but not its
// file, is not trusted: numbers must not go back below pending messages.
TEST(Sequence, AMarkerReplacedUnderTheSameNameIsRebuilt) {
  SequenceFixture fixture;
  fixture.add_message(fixture.inbox(), 3);
  EXPECT_EQ(fixture.take(), 4u);
  fixture.add_message(fixture.inbox(), 50);  // laid there by hand, above the marker
  // Made before the old one goes, so that it cannot get the old inode back.
  std::ofstream(fixture.inbox() / "planted") << "";
  fs::rename(fixture.inbox() / "planted", fixture.inbox() / Sequence::marker(4));
  EXPECT_EQ(fixture.take(), 51u);
}

}  // namespace
}  // namespace vesk
