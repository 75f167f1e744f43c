// What the checker keeps of a run's standard output, built as the bytes
// arrive: the frames as a reader parses them, every tag with whether the
// sent body stands whole around it, when output came, and the first bytes for
// the report. Memory stays about one body's worth per run whatever the tool
// prints: the bytes themselves are not kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faults/body_hash.h"

namespace faults {

using Clock = std::chrono::steady_clock;

// Receives a run's output as it arrives. False from append: the run printed
// more than may be kept, and is to be ended.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual bool append(std::string_view bytes, Clock::time_point at) = 0;
  virtual void finish() = 0;
};

// One frame of a poll's output: a header line, LENGTH body bytes, and a line
// feed of its own when the body does not end with one.
struct Frame {
  std::size_t body_start = 0;  // position of the body's first byte in the output
  std::size_t length = 0;      // LENGTH as the header gives it
  std::string sender;
  bool reply_to = false;  // __REPLY_TO__: rather than __FROM__:
  bool deferred = false;
};

struct TagSighting {
  std::string tag;
  std::size_t position = 0;              // of the tag's first byte
  std::optional<std::size_t> message{};  // index into History::messages; none if never sent
  bool intact = false;                   // the sent body's bytes stand whole around it
  std::optional<std::size_t> frame{};    // the frame whose body holds it
  double arrived_ms = 0;
  std::string before{};  // up to 160 bytes before the tag, for a witness
};

struct OutputRecord {
  std::size_t bytes = 0;
  std::string head;  // the first bytes
  std::optional<double> first_ms;
  std::optional<double> last_ms;
  // Framed: the output began with a frame header, so the frame format holds
  // for all of it. A tool may print in a format of its own instead; then only
  // the bodies are checked.
  bool framed = false;
  std::optional<std::string> framing_error;  // the first break of the format
  std::vector<Frame> frames;
  std::vector<TagSighting> tags;
  std::optional<std::string> overflow;  // why the run printed more than may be kept
};

// What the digest needs of a sent message to check it by its tag.
struct ExpectedBody {
  std::size_t message = 0;
  std::size_t tag_offset = 0;
  std::size_t size = 0;
  std::uint64_t hash = 0;
};

struct DigestLimits {
  std::function<std::size_t()> bytes;  // how many bytes the run may print, as of now
  std::function<std::size_t()> tags;   // how many tags and frames
};

inline constexpr std::size_t kHeadBytes = 512;
inline constexpr std::size_t kExcerptBytes = 96;

class OutputDigest final : public OutputSink {
 public:
  using Lookup = std::function<std::optional<ExpectedBody>(std::string_view tag)>;

  // `largest_body`: no sent body is longer, so no tag's body starts further
  // back than that; `origin`: the time the record's milliseconds count from.
  OutputDigest(Lookup lookup, DigestLimits limits, std::size_t largest_body,
               Clock::time_point origin);

  bool append(std::string_view bytes, Clock::time_point at) override;
  void finish() override;

  const OutputRecord& record() const { return record_; }
  OutputRecord take() { return std::move(record_); }

 private:
  // Hashes a tagged body's bytes as they arrive.
  struct Verifier {
    std::size_t sighting;
    std::size_t remaining;
    ExpectedBody expected;
    BodyHash hash;
  };

  void overflow(std::string why);
  void parse_frames(std::string_view bytes);
  void end_header_line(std::size_t body_start);
  void framing_error(std::string text);
  void scan_tags(double at_ms, bool final);
  void start_verifier(std::size_t sighting, const ExpectedBody& expected);
  void feed_verifiers(std::string_view bytes);
  void trim_window();

  Lookup lookup_;
  DigestLimits limits_;
  std::size_t window_bytes_;
  Clock::time_point origin_;
  OutputRecord record_;

  // The last bytes, enough to hash a body whose tag arrives late.
  std::string window_;
  std::size_t window_start_ = 0;  // output position of window_[0]
  std::size_t scan_from_ = 0;     // tags starting before this are decided

  std::vector<Verifier> verifiers_;

  enum class FrameState { Header, Body, Separator, Off };
  FrameState frame_state_ = FrameState::Header;
  std::string header_;
  std::size_t header_start_ = 0;
  std::size_t body_remaining_ = 0;
  char body_last_ = '\n';
  bool finished_ = false;
};

// The record of output that is already whole, as the digest builds it.
OutputRecord digest_text(std::string_view bytes, const OutputDigest::Lookup& lookup,
                         std::size_t largest_body);

}  // namespace faults
