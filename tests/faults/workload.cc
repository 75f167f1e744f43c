#include "faults/workload.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <unordered_map>

#include "faults/bodies.h"
#include "faults/leftovers.h"
#include "faults/run_loop.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

// The drain gives each marker kDrainPatienceMs, and a perch at most
// kMarkerAttempts of them.
constexpr auto kMarkerWait = std::chrono::milliseconds(static_cast<int>(kDrainPatienceMs));
constexpr int kMarkerAttempts = 3;
// Beyond the bound of a run, how long in-flight runs get to finish when the
// workload ends.
constexpr auto kSettleMargin = 10s;

// What a run may print beyond the bodies sent: a listing, headers, a few
// stray tags.
constexpr std::size_t kOtherOutputLimit = 4 * 1024 * 1024;
constexpr std::size_t kHeaderAllowance = 256;
constexpr std::size_t kSlackTags = 64;

constexpr std::array<int, 4> kFaultSignals = {SIGKILL, SIGTERM, SIGINT, SIGHUP};

using Random = std::mt19937_64;

double uniform(Random& random, double low, double high) {
  return std::uniform_real_distribution<double>(low, high)(random);
}

bool chance(Random& random, double probability) {
  return uniform(random, 0, 1) < probability;
}

template <typename T>
const T& pick(Random& random, const std::vector<T>& items) {
  return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(random)];
}

std::chrono::microseconds milliseconds(double value) {
  return std::chrono::microseconds(static_cast<long long>(value * 1000));
}

class Workload {
 public:
  explicit Workload(const WorkloadSettings& settings) : settings_(settings) {
    std::seed_seq seeds{settings.seed, std::uint64_t{0x766573}};
    Random root(seeds);
    for (int index = 0; index < settings.perches; ++index) {
      perches_.push_back("p" + std::to_string(index));
      consumer_random_.emplace_back(root());
      consumer_done_.push_back(false);
    }
    for (int index = 0; index < settings.senders; ++index) {
      sender_random_.emplace_back(root());
      sender_sequence_.push_back(0);
    }
    admin_random_.seed(root());
    stopper_random_.seed(root());
    disk_random_.seed(root());
  }

  WorkloadResult run() {
    // Processes a run leaves behind come back to us when their parent ends,
    // so they can be found and ended at the close.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    start_ = Clock::now();
    set_up_perches();
    loop_.run_until([this] { return pending_ == 0; },
                    Clock::now() + settings_.run_bound + kSettleMargin);
    for (const Run& run : result_.history.runs) {
      if (!run.status.success()) {
        std::string text = "`vesk";
        for (const std::string& argument : run.arguments) {
          text += " " + argument;
        }
        std::string said = run.standard_error;
        while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) {
          said.pop_back();
        }
        result_.setup_failure =
            text + "` " +
            (run.failed_to_start ? "could not start: " + said
                                 : "ended with " + run.status.describe() +
                                       (said.empty() ? ", saying nothing" : ": " + said));
        return std::move(result_);
      }
    }
    active_ = true;
    faults_active_ = settings_.faults;
    for (std::size_t index = 0; index < perches_.size(); ++index) {
      next_poll(index);
    }
    for (std::size_t index = 0; index < sender_random_.size(); ++index) {
      next_send(index);
    }
    loop_.after(milliseconds(uniform(admin_random_, 20, 200)), [this] { next_admin(); });
    sample_room();
    if (settings_.faults) {
      loop_.after(milliseconds(uniform(stopper_random_, 1000, 3000)), [this] { next_stop(); });
      if (settings_.disk_filler) {
        loop_.after(milliseconds(uniform(disk_random_, 1000, 3000)), [this] { fill_disk(); });
      }
    }
    const auto workload_end = start_ + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(settings_.seconds));
    loop_.run_until([] { return false; }, workload_end);
    active_ = false;
    faults_active_ = false;
    result_.workload_seconds = seconds_since_start();
    result_.runs_during_workload = result_.history.runs.size();
    settle();
    drain();
    result_.history.left_running = end_leftovers();
    result_.total_seconds = seconds_since_start();
    return std::move(result_);
  }

 private:
  double now_ms() const {
    return std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
  }
  double seconds_since_start() const { return now_ms() / 1000; }

  struct Launch {
    std::string actor;
    RunKind kind;
    std::vector<std::string> arguments{};
    std::string perch{};
    std::optional<std::size_t> message{};
    std::optional<std::string> input{};
    Random* random = nullptr;  // decides the faults; none: no faults
    double fault_probability = 0;
    double fault_window_ms = 0;
    bool drain = false;
    std::function<void(const Run&)> then{};
  };

  // Starts a run, records it, and schedules what faults the seed gives it.
  void launch(Launch order) {
    const std::size_t index = result_.history.runs.size();
    Run& record = result_.history.runs.emplace_back();
    record.number = index + 1;
    record.actor = order.actor;
    record.kind = order.kind;
    record.arguments = order.arguments;
    record.perch = order.perch;
    record.message = order.message;
    record.start_ms = now_ms();
    record.drain = order.drain;
    record.disk_full = disk_full_;
    if (order.message) {
      result_.history.messages[*order.message].run = index;
    }

    RunRequest request;
    request.argv = settings_.tool_command;
    request.argv.insert(request.argv.end(), order.arguments.begin(), order.arguments.end());
    request.environment = settings_.environment;
    request.working_directory = settings_.home;
    request.input = std::move(order.input);
    request.error_limit = kErrorBytes;
    auto digest = std::make_shared<OutputDigest>(
        order.kind == RunKind::Poll ? lookup() : OutputDigest::Lookup(), limits_for(order),
        settings_.largest_body, start_);
    request.output = digest;

    // Decided before the run starts, so the schedule depends on the seed alone.
    std::optional<int> fault_signal;
    bool at_first_output = false;
    double fault_delay = 0;
    if (order.random != nullptr && faults_active_) {
      Random& random = *order.random;
      if (chance(random, 0.03)) {
        request.descriptor_limit = std::uniform_int_distribution<int>(3, 16)(random);
        record.descriptor_limit = request.descriptor_limit;
      }
      if (chance(random, order.fault_probability)) {
        fault_signal = pick(random, std::vector<int>(kFaultSignals.begin(), kFaultSignals.end()));
        at_first_output = order.kind == RunKind::Poll && chance(random, 0.6);
        fault_delay = uniform(random, 0, order.fault_window_ms);
      }
    }

    ++pending_;
    auto then = std::move(order.then);
    const RunHandle handle = loop_.start(
        std::move(request),
        [this, index, digest, then = std::move(then)](const RunResult& result) {
          Run& run = result_.history.runs[index];
          run.end_ms = std::chrono::duration<double, std::milli>(result.ended - start_).count();
          run.status = result.status;
          run.failed_to_start = result.failed_to_start;
          run.streams_held_open = result.streams_held_open;
          digest->finish();
          run.output = digest->take();
          run.standard_error = result.standard_error;
          run.error_overflow = result.error_overflow;
          // The tool's own backlog can fill the home as well as the filler:
          // a run that failed while the disk had no room for the largest
          // message had a fault near it. Read from the file system, now and
          // by the samples taken while it ran (room may come back before its
          // end, as other runs' temp files go), so a tool cannot claim a
          // full disk it did not have.
          if (!result.status.success() && !run.disk_full &&
              (!home_has_room_for_a_message() || lacked_room_during(run.start_ms, run.end_ms))) {
            run.disk_full = true;
          }
          if (result.output_overflow || result.error_overflow) {
            run.signals.push_back({SIGKILL, run.end_ms, false});  // the loop ended it
          }
          handles_.erase(index);
          --pending_;
          if (then) {
            then(run);
          }
        },
        fault_signal && at_first_output
            ? std::function<void()>(
                  [this, index, signal = *fault_signal] { strike(index, signal, true); })
            : std::function<void()>());
    handles_[index] = handle;
    if (fault_signal && !at_first_output) {
      loop_.after(milliseconds(fault_delay),
                  [this, index, signal = *fault_signal] { strike(index, signal, false); });
    }
    if (order.kind != RunKind::Poll) {
      loop_.after(settings_.run_bound, [this, index] { overran(index); });
    }
  }

  OutputDigest::Lookup lookup() const {
    return [this](std::string_view tag) -> std::optional<ExpectedBody> {
      const auto found = by_tag_.find(std::string(tag));
      if (found == by_tag_.end()) {
        return std::nullopt;
      }
      const Message& message = result_.history.messages[found->second];
      return ExpectedBody{found->second, message.tag_offset, message.body_size, message.body_hash};
    };
  }

  // What a sound run could print: a poll, every body ever sent to its perch
  // once with its header (twice over, for slack); anything else, a listing.
  DigestLimits limits_for(const Launch& order) const {
    if (order.kind != RunKind::Poll) {
      return {[] { return kOtherOutputLimit; },
              [this] { return result_.history.messages.size() + kSlackTags; }};
    }
    const std::string perch = order.perch;
    return {[this, perch] {
              const auto found = sent_to_.find(perch);
              const SentTo sent = found == sent_to_.end() ? SentTo{} : found->second;
              return 2 * (sent.bytes + kHeaderAllowance * sent.messages) + kOtherOutputLimit;
            },
            [this, perch] {
              const auto found = sent_to_.find(perch);
              return (found == sent_to_.end() ? 0 : found->second.messages) + kSlackTags;
            }};
  }

  void strike(std::size_t index, int signal, bool at_first_output) {
    const auto found = handles_.find(index);
    if (!faults_active_ || found == handles_.end()) {
      return;
    }
    if (loop_.signal(found->second, signal)) {
      result_.history.runs[index].signals.push_back({signal, now_ms(), at_first_output});
    }
  }

  void overran(std::size_t index) {
    const auto found = handles_.find(index);
    if (found != handles_.end() && loop_.signal(found->second, SIGKILL)) {
      result_.history.runs[index].hung = true;
      result_.history.runs[index].signals.push_back({SIGKILL, now_ms(), false});
    }
  }

  void set_up_perches() {
    for (std::size_t index = 0; index < perches_.size(); ++index) {
      launch({.actor = "start",
              .kind = RunKind::Setup,
              .arguments = {"setup", perches_[index]},
              .perch = perches_[index]});
    }
  }

  // ---- Senders ----

  void next_send(std::size_t sender) {
    if (!active_) {
      return;
    }
    Random& random = sender_random_[sender];
    const double draw = uniform(random, 0, 1);
    const RunKind kind = draw < 0.45   ? RunKind::Deliver
                         : draw < 0.65 ? RunKind::Send
                         : draw < 0.82 ? RunKind::SendDeferred
                                       : RunKind::Reply;
    const std::string& target = pick(random, perches_);
    std::vector<std::string> arguments;
    if (kind == RunKind::Reply) {
      // Answers a perch that may have written to another: the reply is
      // refused unless it did, which is an outcome like any other.
      std::string me = pick(random, perches_);
      arguments = {"reply", target, me};
    } else {
      const std::string from =
          chance(random, 0.7) ? "s" + std::to_string(sender) : pick(random, perches_);
      arguments = {kind == RunKind::Deliver ? "deliver" : "send", target, from};
      if (kind == RunKind::SendDeferred) {
        arguments.push_back("--deferred");
      }
    }
    const std::size_t sequence = ++sender_sequence_[sender];
    const std::string from = arguments[2];
    std::string body;
    const std::size_t message =
        add_message(random, sender, sequence, target, from, kind == RunKind::SendDeferred, body);
    launch({.actor = "sender " + std::to_string(sender),
            .kind = kind,
            .arguments = std::move(arguments),
            .perch = target,
            .message = message,
            .input = std::move(body),
            .random = &random,
            .fault_probability = 0.08,
            .fault_window_ms = 6,
            .then = [this, sender](const Run&) { next_send(sender); }});
  }

  // Records a message to `perch` and gives its body in `body`.
  std::size_t add_message(Random& random, std::size_t sender, std::size_t sequence,
                          const std::string& perch, const std::string& from, bool deferred,
                          std::string& body) {
    Message message;
    message.sender = sender;
    message.sequence = sequence;
    message.perch = perch;
    message.from = from;
    message.deferred = deferred;
    if (!chance(random, 0.02)) {
      message.tag = tag_text(sender, sequence);
      Body made = make_body(random, message.tag, settings_.largest_body);
      body = std::move(made.bytes);
      message.tag_offset = made.tag_offset;
    }
    return record_message(std::move(message), body);
  }

  std::size_t record_message(Message message, std::string_view body) {
    describe_body(message, body);
    SentTo& sent = sent_to_[message.perch];
    sent.bytes += body.size();
    ++sent.messages;
    const std::size_t index = result_.history.messages.size();
    if (!message.tag.empty()) {
      by_tag_.emplace(message.tag, index);
    }
    result_.history.messages.push_back(std::move(message));
    return index;
  }

  // ---- Consumers ----

  void next_poll(std::size_t perch) {
    if (consumer_done_[perch]) {
      return;
    }
    launch({.actor = "consumer " + perches_[perch],
            .kind = RunKind::Poll,
            .arguments = {"poll", perches_[perch]},
            .perch = perches_[perch],
            .random = &consumer_random_[perch],
            .fault_probability = 0.25,
            .fault_window_ms = 40,
            .drain = draining_,
            .then = [this, perch](const Run& run) { after_poll(perch, run); }});
  }

  void after_poll(std::size_t perch, const Run& run) {
    if (run.status.success() && draining_ && handed_over_last_marker(perch, run)) {
      consumer_done_[perch] = true;
      return;
    }
    const bool gone = run.standard_error.find("NO_PERCH") != std::string::npos ||
                      run.standard_error.find("STOPPED") != std::string::npos;
    if (gone) {
      launch({.actor = "consumer " + perches_[perch],
              .kind = RunKind::Setup,
              .arguments = {"setup", perches_[perch]},
              .perch = perches_[perch],
              .drain = draining_,
              .then = [this, perch](const Run&) { next_poll(perch); }});
      return;
    }
    if (!run.status.success() && run.output.bytes == 0) {
      // A failing poll is retried, but not in a tight loop.
      loop_.after(5ms, [this, perch] { next_poll(perch); });
      return;
    }
    next_poll(perch);
  }

  // ---- Beside them ----

  void next_admin() {
    if (!active_) {
      return;
    }
    static const std::vector<std::pair<RunKind, std::string>> commands = {
        {RunKind::List, "list"},
        {RunKind::SessionResume, "session-resume"},
        {RunKind::CleanupSession, "cleanup-session"},
    };
    const auto& [kind, word] = pick(admin_random_, commands);
    launch({.actor = "admin",
            .kind = kind,
            .arguments = {word},
            .random = &admin_random_,
            .fault_probability = 0.05,
            .fault_window_ms = 5,
            .then = [this](const Run&) {
              loop_.after(milliseconds(uniform(admin_random_, 50, 300)), [this] { next_admin(); });
            }});
  }

  // A stop, then at once a probe delivered to the stopped perch (a stop that
  // did its work makes it fail), then a setup of the perch again.
  void next_stop() {
    if (!active_) {
      return;
    }
    const std::string perch = pick(stopper_random_, perches_);
    launch({.actor = "stopper",
            .kind = RunKind::Stop,
            .arguments = {"stop", perch},
            .perch = perch,
            .then = [this, perch](const Run&) { probe_stopped(perch); }});
  }

  void probe_stopped(const std::string& perch) {
    Message probe;
    probe.sender = sender_random_.size() + 1;  // the stopper's own count
    probe.sequence = ++probe_sequence_;
    probe.perch = perch;
    probe.from = "stopper";
    probe.probe = true;
    probe.tag = tag_text(probe.sender, probe.sequence);
    const std::string body = "probe " + probe.tag + "\n";
    probe.tag_offset = std::string_view("probe ").size();
    const std::size_t message = record_message(std::move(probe), body);
    launch({.actor = "stopper",
            .kind = RunKind::Deliver,
            .arguments = {"deliver", perch, "stopper"},
            .perch = perch,
            .message = message,
            .input = body,
            .then = [this, perch](const Run&) {
              loop_.after(milliseconds(uniform(stopper_random_, 10, 200)), [this, perch] {
                launch({.actor = "stopper",
                        .kind = RunKind::Setup,
                        .arguments = {"setup", perch},
                        .perch = perch,
                        .then = [this](const Run&) {
                          loop_.after(milliseconds(uniform(stopper_random_, 1500, 4000)),
                                      [this] { next_stop(); });
                        }});
              });
            }});
  }

  // Every few milliseconds while the workload runs: when the home had no
  // room for the largest message.
  void sample_room() {
    if (!active_) {
      return;
    }
    if (!home_has_room_for_a_message()) {
      no_room_ms_.push_back(now_ms());
    }
    loop_.after(kRoomSampleInterval, [this] { sample_room(); });
  }

  bool lacked_room_during(double from_ms, double to_ms) const {
    const auto first = std::lower_bound(no_room_ms_.begin(), no_room_ms_.end(), from_ms);
    return first != no_room_ms_.end() && *first <= to_ms;
  }

  bool home_has_room_for_a_message() const {
    struct statvfs room;
    if (::statvfs(settings_.home.c_str(), &room) != 0) {
      return true;  // cannot tell: no excuse
    }
    constexpr std::uintmax_t kHeaderRoom = 64 * 1024;
    return static_cast<std::uintmax_t>(room.f_bavail) * room.f_frsize >=
           settings_.largest_body + kHeaderRoom;
  }

  void fill_disk() {
    if (!active_ || !settings_.disk_filler) {
      return;
    }
    fill_until_full(*settings_.disk_filler);
    disk_full_ = true;
    result_.history.events.push_back({now_ms(), "the home's disk filled up"});
    result_.history.disk_full.push_back({now_ms(), std::numeric_limits<double>::infinity()});
    loop_.after(milliseconds(uniform(disk_random_, 200, 700)), [this] {
      free_disk();
      loop_.after(milliseconds(uniform(disk_random_, 2000, 5000)), [this] { fill_disk(); });
    });
  }

  void free_disk() {
    if (disk_full_) {
      ::unlink(settings_.disk_filler->c_str());
      disk_full_ = false;
      result_.history.events.push_back({now_ms(), "the home's disk has room again"});
      result_.history.disk_full.back().to_ms = now_ms();
    }
  }

  static void fill_until_full(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      return;
    }
    static const std::string block(1 << 16, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // The last few bytes too, so that not even a small file fits.
    while (::write(fd, block.data(), 512) > 0) {
    }
    ::close(fd);
  }

  // ---- The end ----

  // Lets every run but the polls finish; nothing new starts.
  void settle() {
    loop_.run_until(
        [this] {
          return std::all_of(handles_.begin(), handles_.end(), [&](const auto& entry) {
            return result_.history.runs[entry.first].kind == RunKind::Poll;
          });
        },
        Clock::now() + settings_.run_bound + kSettleMargin);
    free_disk();
  }

  // Fault-free: sets every perch up, then delivers a marker to each and lets
  // its consumer poll until it hands the marker over, which brings everything
  // still pending along (deferred messages too). A tool slow to hand over
  // gets another marker after a while; a perch is drained once its latest
  // acknowledged marker came, and one that never drains is reported so, its
  // pending messages undetermined rather than lost.
  void drain() {
    draining_ = true;
    std::size_t setups = 0;
    for (const std::string& perch : perches_) {
      launch({.actor = "drain",
              .kind = RunKind::Setup,
              .arguments = {"setup", perch},
              .perch = perch,
              .drain = true,
              .then = [&setups](const Run&) { ++setups; }});
    }
    loop_.run_until([&] { return setups == perches_.size(); },
                    Clock::now() + settings_.run_bound + kSettleMargin);
    const std::size_t drain_sender = sender_random_.size();
    std::size_t sequence = 0;
    for (int attempt = 0; attempt < kMarkerAttempts && !all_drained(); ++attempt) {
      std::size_t sent = 0;
      std::size_t expected = 0;
      for (std::size_t perch = 0; perch < perches_.size(); ++perch) {
        if (consumer_done_[perch]) {
          continue;
        }
        ++expected;
        Message marker;
        marker.sender = drain_sender;
        marker.sequence = ++sequence;
        marker.perch = perches_[perch];
        marker.from = "drain";
        marker.tag = tag_text(drain_sender, sequence);
        const std::string body = "drain marker " + marker.tag + "\n";
        marker.tag_offset = std::string_view("drain marker ").size();
        const std::size_t message = record_message(std::move(marker), body);
        markers_.push_back(message);
        launch({.actor = "drain",
                .kind = RunKind::Deliver,
                .arguments = {"deliver", perches_[perch], "drain"},
                .perch = perches_[perch],
                .message = message,
                .input = body,
                .drain = true,
                .then = [&sent](const Run&) { ++sent; }});
      }
      loop_.run_until([&] { return sent == expected; },
                      Clock::now() + settings_.run_bound + kSettleMargin);
      loop_.run_until([this] { return all_drained(); }, Clock::now() + kMarkerWait);
      if (attempt + 1 < kMarkerAttempts) {
        restart_waiting_polls();
      }
    }
    result_.drain_completed = all_drained();
    for (std::size_t perch = 0; perch < perches_.size(); ++perch) {
      if (!consumer_done_[perch]) {
        result_.history.undrained.push_back(perches_[perch]);
      }
    }
    for (const auto& [index, handle] : handles_) {
      Run& run = result_.history.runs[index];
      loop_.signal(handle, SIGKILL);
      run.signals.push_back({SIGKILL, now_ms(), false});
    }
    std::fill(consumer_done_.begin(), consumer_done_.end(), true);
    loop_.run_until([this] { return handles_.empty(); },
                    Clock::now() + settings_.run_bound + kSettleMargin);
  }

  // Ends the poll of each perch not yet drained, so that a fresh one, begun
  // after the markers so far were acknowledged, waits for the next: one that
  // still hands none over tells a lost marker from a poll that never woke.
  void restart_waiting_polls() {
    for (const auto& [index, handle] : handles_) {
      Run& run = result_.history.runs[index];
      const auto perch = std::find(perches_.begin(), perches_.end(), run.perch);
      if (run.kind != RunKind::Poll || perch == perches_.end() ||
          consumer_done_[static_cast<std::size_t>(perch - perches_.begin())]) {
        continue;
      }
      if (loop_.signal(handle, SIGTERM)) {
        run.signals.push_back({SIGTERM, now_ms(), false});
      }
    }
  }

  // Whether `run` handed over the latest marker sent to the perch (a poll may
  // hand it over before its delivery's exit has been seen).
  bool handed_over_last_marker(std::size_t perch, const Run& run) const {
    std::optional<std::size_t> latest;
    for (std::size_t message : markers_) {
      if (result_.history.messages[message].perch == perches_[perch]) {
        latest = message;
      }
    }
    if (!latest) {
      return false;
    }
    const std::string& tag = result_.history.messages[*latest].tag;
    return std::any_of(run.output.tags.begin(), run.output.tags.end(),
                       [&](const TagSighting& sighting) { return sighting.tag == tag; });
  }

  bool all_drained() const {
    return std::all_of(consumer_done_.begin(), consumer_done_.end(),
                       [](bool done) { return done; });
  }

  const WorkloadSettings& settings_;
  RunLoop loop_;
  WorkloadResult result_;
  Clock::time_point start_;
  std::vector<std::string> perches_;
  std::vector<Random> sender_random_;
  std::vector<std::size_t> sender_sequence_;
  std::vector<Random> consumer_random_;
  std::vector<bool> consumer_done_;
  Random admin_random_;
  Random stopper_random_;
  Random disk_random_;
  std::map<std::size_t, RunHandle> handles_;  // runs still going, by history index
  std::vector<std::size_t> markers_;
  std::size_t probe_sequence_ = 0;
  std::unordered_map<std::string, std::size_t> by_tag_;  // tag -> index into the messages
  struct SentTo {
    std::size_t bytes = 0;
    std::size_t messages = 0;
  };
  std::map<std::string, SentTo> sent_to_;  // by perch
  std::size_t pending_ = 0;
  bool active_ = false;
  bool faults_active_ = false;
  bool draining_ = false;
  bool disk_full_ = false;
  static constexpr std::chrono::milliseconds kRoomSampleInterval{5};
  std::vector<double> no_room_ms_;  // when a sample found no room, in order
};

}  // namespace

WorkloadResult run_workload(const WorkloadSettings& settings) {
  return Workload(settings).run();
}

}  // namespace faults
