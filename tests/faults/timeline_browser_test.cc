// Renders the timeline of a hand-made history in a real, headless chromium
// and reads its screenshot back: a page the browser draws blank, or draws
// without the runs' colours, fails here though its text looks right.
// Exits 77, which ctest reports as skipped, where no chromium is installed.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "faults/timeline.h"
#include "proc/process.h"

namespace {

namespace fs = std::filesystem;

// Renders a made-up history to an HTML page, has headless chromium photograph it, and counts
// coloured pixels in the picture. main reads the one option and hands over to run_test, which
// finds the browser, writes the page into a scratch directory, takes the screenshot, then decodes
// and judges it. Helpers report trouble by throwing or by returning a text, and both end as exit
// code 1; a missing browser gives 77 and a wrong argument 2. zlib inflates the PNG's data, while
// local code handles its chunks and row filters.
constexpr int kSkipped = 77;
constexpr std::uint32_t kWidth = 1400;
constexpr std::uint32_t kHeight = 900;
// The colours of a clean exit's bar and a crash's, as the style sheet gives them.
constexpr std::uint32_t kExit0Colour = 0x3a9a4a;
// Pixels are compared for exact equality, so a change of either colour in the style sheet has to
// be repeated here, and blended edge pixels do not count.
constexpr std::uint32_t kCrashColour = 0xd8262e;
// The legend's swatches hold a few hundred pixels of each colour; the bars
// of the hand-made history thousands.
constexpr std::size_t kMinPixelsOfAColour = 1000;

std::optional<fs::path> find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    const fs::path candidate = fs::path(directory.empty() ? "." : directory) / program;
    if (access(candidate.c_str(), X_OK) == 0) {
      return fs::absolute(candidate);
    }
  }
  return std::nullopt;
}

// A fresh directory, removed with all it holds however the test ends.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string, and path_ can take
    // the name only after the call.
    std::string pattern = (fs::temp_directory_path() / "vesk-timeline-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary directory");
    }
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Appends one run and numbers it from 1, as the size is taken after the append. The arguments must
// not be empty, because the first one picks the kind. The status is an exit code and a signal: {1,
// 0} for exit 1, {-1, SIGKILL} for a killed run. Use the returned reference before the next call,
// which may move the runs.
faults::Run& add_run(faults::History& history, const std::string& actor,
                     std::vector<std::string> arguments, double start_ms, double end_ms,
                     proc::ExitStatus status = {0, 0}) {
  faults::Run& run = history.runs.emplace_back();
  run.number = history.runs.size();
  run.actor = actor;
  run.kind = arguments.front() == "poll" ? faults::RunKind::Poll : faults::RunKind::List;
  // The perch has to be read before the arguments are moved into the run on the next line.
  run.perch = arguments.size() > 1 ? arguments[1] : "";
  run.arguments = std::move(arguments);
  run.start_ms = start_ms;
  run.end_ms = end_ms;
  run.status = status;
  return run;
}

// Runs long enough to be seen at the screenshot's width, in several lanes,
// ending every way, with a crash the checker finds and a full disk.
faults::History hand_made_history() {
  faults::History history;
  // Each step starts a second after the last: step 3 polls from 3000 to 3700 and lists from 3200
  // to 3600. The lists of steps 0, 3 and 6 exit 1, the others 0.
  for (int step = 0; step < 8; ++step) {
    const double at = 1000.0 * step;
    add_run(history, "consumer p0", {"poll", "p0"}, at, at + 700);
    add_run(history, "admin", {"list"}, at + 200, at + 600, {step % 3 == 0 ? 1 : 0, 0});
  }
  add_run(history, "consumer p1", {"poll", "p1"}, 500, 2500, {-1, SIGKILL}).signals = {
      {SIGTERM, 1500, false}, {SIGKILL, 2400, false}};
  // No signal is recorded as sent to this run, so its SIGSEGV is its own; the 1500 ms bar gives
  // the crash colour its pixels.
  add_run(history, "stopper", {"list", "<b>not bold</b>"}, 3000, 4500, {-1, SIGSEGV});
  add_run(history, "drain", {"poll", "p0"}, 7000, 7900);
  history.events.push_back({5000, "the home's disk filled up"});
  history.events.push_back({6500, "the home's disk has room again"});
  history.disk_full.push_back({5000, 6500});
  return history;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Flushing before the check brings out errors of buffered writes, and a failed open shows here
  // too, because the stream stays in its failed state.
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives back what the process printed and how it ended without judging it; run_test goes by
// whether the PNG exists. The profile, configuration and cache are all directed below scratch,
// which is removed after the test.
proc::Output screenshot(const fs::path& chromium, const fs::path& page, const fs::path& png,
                        const fs::path& scratch) {
  proc::Command command{chromium.string()};
  for (const char* flag :
       {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync"}) {
    command.arg(flag);
  }
  command.arg("--user-data-dir=" + (scratch / "profile").string())
      .arg("--screenshot=" + png.string())
      .arg("--window-size=" + std::to_string(kWidth) + "," + std::to_string(kHeight))
      .arg("file://" + page.string())
      // Nothing of the browser's own is left in the real home.
      .set_env("HOME", scratch.string())
      .set_env("XDG_CONFIG_HOME", (scratch / "config").string())
      .set_env("XDG_CACHE_HOME", (scratch / "cache").string());
  return proc::run(command, proc::Clock::now() + std::chrono::seconds(120),
                   std::chrono::seconds(5));
}

// ---- Reading the PNG back ----

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row
};

// Reads four bytes, highest first: 00 00 05 78 gives 0x578, which is 1400. The cast keeps bytes
// from 0x80 up from turning negative, and at() throws on a truncated file, which main reports as a
// failure.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t index = 0; index < 4; ++index) {
    value = value << 8 | static_cast<unsigned char>(bytes.at(at + index));
  }
  return value;
}

// Picks the neighbour nearest to left + up - up_left, ties going to left, then up. For 10, 20 and
// 12 the estimate is 18, the distances are 8, 2 and 6, and the result is 20.
int paeth(int left, int up, int up_left) {
  const int estimate = left + up - up_left;
  const int to_left = std::abs(estimate - left);
  const int to_up = std::abs(estimate - up);
  const int to_up_left = std::abs(estimate - up_left);
  if (to_left <= to_up && to_left <= to_up_left) {
    return left;
  }
  return to_up <= to_up_left ? up : up_left;
}

// Undoes each scanline's filter in place; `rows` holds each filter byte
// before its row.
std::vector<unsigned char> unfiltered(const std::vector<unsigned char>& rows, std::size_t stride,
                                      std::size_t height, std::size_t pixel_bytes) {
  std::vector<unsigned char> out(stride * height);
  for (std::size_t y = 0; y < height; ++y) {
    const unsigned char filter = rows[y * (stride + 1)];
    const unsigned char* in = &rows[y * (stride + 1) + 1];
    unsigned char* row = &out[y * stride];
    const unsigned char* above = y > 0 ? &out[(y - 1) * stride] : nullptr;
    // Predictions use bytes already restored in `out`, not the filtered input, so rows must go top
    // to bottom and bytes left to right. Neighbours outside the image count as 0.
    for (std::size_t x = 0; x < stride; ++x) {
      // The left neighbour is the same channel of the pixel before: with 4 bytes a pixel, byte 5
      // looks at byte 1.
      const int left = x >= pixel_bytes ? row[x - pixel_bytes] : 0;
      const int up = above != nullptr ? above[x] : 0;
      const int up_left = above != nullptr && x >= pixel_bytes ? above[x - pixel_bytes] : 0;
      const int predicted = filter == 1   ? left
                            : filter == 2 ? up
                            : filter == 3 ? (left + up) / 2
                            : filter == 4 ? paeth(left, up, up_left)
                                          : 0;
      // The sum wraps at 256 as the format demands: 250 + 10 is stored as 4.
      row[x] = static_cast<unsigned char>(in[x] + predicted);
    }
  }
  return out;
}

// An 8-bit RGB or RGBA PNG without interlacing, as browsers write them.
std::optional<Image> decode_png(const std::string& file, std::string& why) {
  static const std::string kSignature = "\x89PNG\r\n\x1a\n";
  // 33 bytes are the signature's 8 and the IHDR chunk's 25, so the fixed offsets up to 28 read
  // below lie inside the file.
  if (file.compare(0, kSignature.size(), kSignature) != 0 || file.size() < 33 ||
      file.compare(12, 4, "IHDR") != 0) {
    why = "not a PNG file";
    return std::nullopt;
  }
  Image image{big_endian(file, 16), big_endian(file, 20), {}};
  const int depth = file[24];
  const int colour_type = file[25];
  if (depth != 8 || (colour_type != 2 && colour_type != 6) || file[28] != 0) {
    why = "a PNG of a kind this test does not read (depth " + std::to_string(depth) +
          ", colour type " + std::to_string(colour_type) + ")";
    return std::nullopt;
  }
  std::string compressed;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, hence 12 bytes
  // beyond the data. The image may be split over several IDAT chunks that form a single zlib
  // stream, so they are joined before inflating.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = big_endian(file, at);
    if (file.compare(at + 4, 4, "IDAT") == 0) {
      compressed += file.substr(at + 8, length);
    }
    at += 12 + static_cast<std::size_t>(length);
  }
  const std::size_t pixel_bytes = colour_type == 6 ? 4 : 3;
  const std::size_t stride = image.width * pixel_bytes;
  std::vector<unsigned char> rows((stride + 1) * image.height);
  // uncompress takes the buffer's capacity in `size` and leaves the count written there; a smaller
  // count means missing rows and is refused. An RGBA screenshot needs (1400 * 4 + 1) * 900 =
  // 5040900 bytes.
  uLongf size = rows.size();
  if (uncompress(rows.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()),
                 compressed.size()) != Z_OK ||
      size != rows.size()) {
    why = "its image data does not inflate to " + std::to_string(image.width) + "x" +
          std::to_string(image.height) + " pixels";
    return std::nullopt;
  }
  const std::vector<unsigned char> bytes = unfiltered(rows, stride, image.height, pixel_bytes);
  for (std::size_t at = 0; at < bytes.size(); at += pixel_bytes) {
    image.pixels.push_back(static_cast<std::uint32_t>(bytes[at]) << 16 |
                           static_cast<std::uint32_t>(bytes[at + 1]) << 8 | bytes[at + 2]);
  }
  return image;
}

std::size_t pixels_of(const Image& image, std::uint32_t colour) {
  return static_cast<std::size_t>(std::count(image.pixels.begin(), image.pixels.end(), colour));
}

// Empty when the screenshot shows the page drawn; else what is wrong.
std::string judge_screenshot(const std::string& file) {
  std::string why;
  const std::optional<Image> image = decode_png(file, why);
  if (!image) {
    return why;
  }
  if (image->width != kWidth || image->height != kHeight) {
    return "the screenshot is " + std::to_string(image->width) + "x" +
           std::to_string(image->height) + ", not " + std::to_string(kWidth) + "x" +
           std::to_string(kHeight);
  }
  const std::set<std::uint32_t> colours(image->pixels.begin(), image->pixels.end());
  if (colours.size() < 2) {
    return "the screenshot is a single colour";
  }
  for (const auto& [colour, what] :
       {std::pair{kExit0Colour, "exit 0"}, std::pair{kCrashColour, "crashed"}}) {
    if (pixels_of(*image, colour) < kMinPixelsOfAColour) {
      return std::string("the bars of runs that ended ") + what + " are not drawn";
    }
  }
  return {};
}

// `keep`: where to copy the screenshot for a person to look at, if anywhere.
int run_test(const std::optional<fs::path>& keep) {
  const std::optional<fs::path> chromium = find_in_path("chromium");
  if (!chromium) {
    std::cout << "SKIP: chromium is not installed (not found in PATH)\n";
    return kSkipped;
  }
  const TemporaryDirectory scratch;
  const fs::path page = scratch.path() / "timeline.html";
  const fs::path png = scratch.path() / "timeline.png";
  const faults::History history = hand_made_history();
  const faults::Verdict verdict = faults::check(history);
  write_file(page, faults::render_timeline(history, verdict,
                                           {.tool = "vesk", .seed = 1, .verdict = "VIOLATED"}));
  const proc::Output output = screenshot(*chromium, page, png, scratch.path());
  if (!fs::exists(png)) {
    std::cout << "FAIL: chromium wrote no screenshot (" << output.status.describe()
              << (output.timed_out ? ", timed out" : "") << ")\nstderr:\n"
              << output.standard_error << "\n";
    return 1;
  }
  // Copied before it is judged, so that a failing screenshot can be looked at too.
  if (keep) {
    fs::copy_file(png, *keep, fs::copy_options::overwrite_existing);
  }
  const std::string problem = judge_screenshot(read_file(png));
  if (!problem.empty()) {
    std::cout << "FAIL: " << problem << "\n";
    return 1;
  }
  std::cout << "PASS: chromium drew the timeline (" << kWidth << "x" << kHeight << ")\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kKeep = "--keep-screenshot=";
  std::optional<fs::path> keep;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument.substr(0, kKeep.size()) != kKeep) {
      std::cout << "usage: " << argv[0] << " [--keep-screenshot=FILE]\n";
      return 2;
    }
    keep = fs::path(argument.substr(kKeep.size()));
  }
  try {
    return run_test(keep);
  } catch (const std::exception& error) {
    std::cout << "FAIL: " << error.what() << "\n";
    return 1;
  }
}
