#include "faults/checker.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>

namespace faults {

std::string_view violation_name(Violation kind) {
  switch (kind) {
    case Violation::Lost:
      return "lost";
    case Violation::Doubled:
      return "doubled";
    case Violation::Reordered:
      return "reordered";
    case Violation::Invented:
      return "invented";
    case Violation::Corrupted:
      return "corrupted";
    case Violation::Misreported:
      return "misreported";
    case Violation::Refused:
      return "refused";
    case Violation::SlowToWake:
      return "slow to wake";
    case Violation::WokenByDeferred:
      return "woken by deferred";
    case Violation::WideWindow:
      return "wide window";
    case Violation::Crashed:
      return "crashed";
    case Violation::Hung:
      return "hung";
    case Violation::LeftRunning:
      return "left running";
    case Violation::Overflow:
      return "overflow";
  }
  return "?";
}

bool Verdict::holds() const {
  return std::all_of(counts.begin(), counts.end(), [](std::size_t count) { return count == 0; });
}

Spread spread_of(std::vector<double> values) {
  Spread spread;
  spread.samples = values.size();
  if (values.empty()) {
    return spread;
  }
  std::sort(values.begin(), values.end());
  const auto at = [&](double fraction) {
    const auto index = static_cast<std::size_t>(std::ceil(fraction * values.size())) - 1;
    return values[std::min(index, values.size() - 1)];
  };
  spread.p50 = at(0.50);
  spread.p90 = at(0.90);
  spread.p99 = at(0.99);
  spread.max = values.back();
  return spread;
}

namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();

// Where a message appeared: a poll run and the place of the tag in its output.
struct Sighting {
  std::size_t run;
  std::size_t tag;  // index into the run's output tags
  std::size_t position;
  bool handed_over;    // the poll exited 0
  std::string damage;  // empty when the body and its frame are as sent

  auto key() const { return std::tie(run, position); }
};

bool sent_signal(const Run& run, int signal) {
  return std::any_of(run.signals.begin(), run.signals.end(),
                     [&](const SignalSent& sent) { return sent.signal == signal; });
}

bool overlaps(double from, double to, double other_from, double other_to) {
  return from < other_to && other_from < to;
}

class Judge {
 public:
  Judge(const History& history, const CheckSettings& settings)
      : history_(history), settings_(settings) {
    sightings_.resize(history.messages.size());
    misdelivered_.resize(history.messages.size());
  }

  Verdict judge() {
    index_polls();
    collect_sightings();
    judge_messages();
    judge_order();
    judge_runs();
    judge_stops();
    judge_refusals();
    judge_waking();
    judge_window();
    judge_availability();
    judge_undrained();
    for (const std::string& process : history_.left_running) {
      add({Violation::LeftRunning, std::nullopt, {}, process});
    }
    return std::move(verdict_);
  }

 private:
  void add(Finding finding) {
    ++verdict_.counts[static_cast<std::size_t>(finding.kind)];
    verdict_.findings.push_back(std::move(finding));
  }

  const Run& delivery_of(std::size_t message) const {
    return history_.runs[history_.messages[message].run];
  }

  // What is wrong with a sighting of `message` at `tag` in `run`'s output.
  std::string damage(const Run& run, const TagSighting& tag, const Message& message) const {
    if (!tag.intact) {
      return "the bytes handed over differ from those sent";
    }
    if (!run.output.framed) {
      return {};
    }
    if (!tag.frame) {
      return "the body stands outside any frame";
    }
    const Frame& frame = run.output.frames[*tag.frame];
    if (frame.body_start + message.tag_offset != tag.position ||
        frame.length != message.body_size) {
      return "its frame says LENGTH " + std::to_string(frame.length) + " for a body of " +
             std::to_string(message.body_size) + " bytes";
    }
    if (frame.sender != message.from) {
      return "its frame names the sender " + frame.sender + ", sent as " + message.from;
    }
    return {};
  }

  void collect_sightings() {
    for (std::size_t index = 0; index < history_.runs.size(); ++index) {
      const Run& run = history_.runs[index];
      if (run.kind != RunKind::Poll) {
        continue;
      }
      const bool handed_over = run.status.success() && !run.failed_to_start;
      if (handed_over && run.output.framing_error) {
        add({Violation::Corrupted,
             std::nullopt,
             {index},
             "the hand-over breaks the frame format: " + *run.output.framing_error});
      }
      if (handed_over && !run.output.framed && !run.output.tags.empty()) {
        verdict_.allowed.unframed_hand_overs += run.output.tags.size();
      }
      for (std::size_t tag_index = 0; tag_index < run.output.tags.size(); ++tag_index) {
        const TagSighting& tag = run.output.tags[tag_index];
        if (!tag.message) {
          add({Violation::Invented,
               std::nullopt,
               {index},
               "printed " + tag.tag + ", which was never sent"});
          continue;
        }
        const Message& message = history_.messages[*tag.message];
        if (message.perch != run.perch) {
          if (handed_over) {
            misdelivered_[*tag.message] = true;
          }
          add({Violation::Invented,
               *tag.message,
               {message.run, index},
               "printed on " + run.perch + " a message sent to " + message.perch});
          continue;
        }
        sightings_[*tag.message].push_back(
            {index, tag_index, tag.position, handed_over, damage(run, tag, message)});
        if (!handed_over) {
          ++verdict_.allowed.printed_by_failed_polls;
        }
      }
    }
  }

  std::vector<std::size_t> hand_overs_of(std::size_t message) const {
    std::vector<std::size_t> runs;
    for (const Sighting& sighting : sightings_[message]) {
      if (sighting.handed_over) {
        runs.push_back(sighting.run);
      }
    }
    return runs;
  }

  void judge_messages() {
    std::vector<std::size_t> unexplained;
    for (std::size_t index = 0; index < history_.messages.size(); ++index) {
      const Message& message = history_.messages[index];
      const Run& delivery = delivery_of(index);
      ++verdict_.messages_sent;
      if (message.tag.empty()) {
        ++verdict_.allowed.untracked_bodies;
        continue;
      }
      const std::vector<Sighting>& sightings = sightings_[index];
      const std::vector<std::size_t> hand_overs = hand_overs_of(index);
      for (const Sighting& sighting : sightings) {
        if (sighting.handed_over && !sighting.damage.empty()) {
          add({Violation::Corrupted, index, {message.run, sighting.run}, sighting.damage});
          break;
        }
      }
      if (!hand_overs.empty()) {
        ++verdict_.handed_over;
      }
      if (hand_overs.size() > 1) {
        std::vector<std::size_t> runs{message.run};
        runs.insert(runs.end(), hand_overs.begin(), hand_overs.end());
        add({Violation::Doubled, index, runs,
             "handed over " + std::to_string(hand_overs.size()) + " times"});
      }
      if (succeeded_without_token(delivery)) {
        add({Violation::Misreported,
             index,
             {message.run},
             "the delivery exited " + std::to_string(delivery.status.code) +
                 " without its token, so its sender cannot tell whether it was delivered"});
        continue;
      }
      if (reported_failure(delivery)) {
        if (!sightings.empty() || misdelivered_[index]) {
          const std::size_t shown = sightings.empty() ? message.run : sightings.front().run;
          add({Violation::Misreported,
               index,
               {message.run, shown},
               "the delivery reported failure (" + delivery.status.describe() +
                   "), yet the message arrived"});
        }
        continue;
      }
      if (!acknowledged(delivery)) {
        if (hand_overs.size() == 1) {
          ++verdict_.allowed.unacknowledged_arrived;
        } else if (hand_overs.empty() && !misdelivered_[index]) {
          ++verdict_.allowed.unacknowledged_never_arrived;
        }
        continue;
      }
      ++verdict_.acknowledged;
      if (!hand_overs.empty()) {
        hand_over_latencies_.push_back(history_.runs[hand_overs.front()].end_ms - delivery.end_ms);
        continue;
      }
      if (!misdelivered_[index]) {
        unexplained.push_back(index);
      }
    }
    // The one-step window first: its excuse is exact, and what it explains
    // must not use up a stop's count of what it discarded.
    const std::vector<std::size_t> after_kills = excuse_by_kills(unexplained);
    const std::vector<std::size_t> after_stops = excuse_by_stops(after_kills);
    const std::set<std::string> undrained(history_.undrained.begin(), history_.undrained.end());
    for (std::size_t index : after_stops) {
      const Message& message = history_.messages[index];
      if (undrained.count(message.perch) != 0) {
        if (const std::optional<std::size_t> poll = waited_past(index)) {
          lost_in_drain_.insert(message.perch);
          add({Violation::Lost,
               index,
               {message.run, *poll},
               "acknowledged; a poll of the final drain that began after that waited " +
                   std::to_string(static_cast<int>(kDrainPatienceMs / 1000)) +
                   " s and never handed it over"});
        } else {
          ++verdict_.allowed.undetermined;
        }
        continue;
      }
      std::vector<std::size_t> runs{message.run};
      for (const Sighting& sighting : sightings_[index]) {
        runs.push_back(sighting.run);
      }
      add({Violation::Lost, index, runs,
           sightings_[index].empty()
               ? "acknowledged, never handed over"
               : "acknowledged, printed only by polls that did not exit 0 (or by a SIGKILLed "
                 "poll whose other messages came back), then gone"});
    }
  }

  // A poll of the final drain that began after the message was acknowledged
  // and waited out the drain's patience without printing it: a fresh poll
  // prints what is pending at once, so the message was not held. A deferred
  // message may rightly wait for a normal one, so it shows nothing here.
  std::optional<std::size_t> waited_past(std::size_t message) const {
    const Message& sent = history_.messages[message];
    if (sent.deferred) {
      return std::nullopt;
    }
    const double acknowledged_at = delivery_of(message).end_ms;
    for (std::size_t index = 0; index < history_.runs.size(); ++index) {
      const Run& run = history_.runs[index];
      const bool printed_it =
          std::any_of(sightings_[message].begin(), sightings_[message].end(),
                      [&](const Sighting& sighting) { return sighting.run == index; });
      if (run.drain && run.kind == RunKind::Poll && run.perch == sent.perch &&
          run.start_ms >= acknowledged_at && run.end_ms - run.start_ms >= kDrainPatienceMs &&
          !printed_it) {
        return index;
      }
    }
    return std::nullopt;
  }

  // The end of the first poll of the message's perch that began after the
  // message was acknowledged and exited 0: by then a sound tool had handed it
  // over, so no later stop can have discarded it.
  double first_chance(std::size_t message) const {
    const Message& sent = history_.messages[message];
    const auto found = successful_polls_.find(sent.perch);
    if (found == successful_polls_.end()) {
      return kNever;
    }
    const PollsByStart& polls = found->second;
    const auto after =
        std::lower_bound(polls.starts.begin(), polls.starts.end(), delivery_of(message).end_ms);
    return after == polls.starts.end()
               ? kNever
               : polls.earliest_end_from[static_cast<std::size_t>(after - polls.starts.begin())];
  }

  // Per perch, the polls that exited 0 by start, with the earliest end of
  // each suffix, so that first_chance is one search.
  struct PollsByStart {
    std::vector<double> starts;
    std::vector<double> earliest_end_from;
  };

  void index_polls() {
    std::map<std::string, std::vector<std::pair<double, double>>> polls;
    for (const Run& run : history_.runs) {
      if (run.kind == RunKind::Poll && run.status.success()) {
        polls[run.perch].emplace_back(run.start_ms, run.end_ms);
      }
    }
    for (auto& [perch, spans] : polls) {
      std::sort(spans.begin(), spans.end());
      PollsByStart& indexed = successful_polls_[perch];
      indexed.earliest_end_from.resize(spans.size());
      double earliest = kNever;
      for (std::size_t index = spans.size(); index-- > 0;) {
        earliest = std::min(earliest, spans[index].second);
        indexed.earliest_end_from[index] = earliest;
      }
      for (const auto& span : spans) {
        indexed.starts.push_back(span.first);
      }
    }
    for (std::size_t index = 0; index < history_.messages.size(); ++index) {
      const Run& delivery = delivery_of(index);
      if (delivery.kind != RunKind::SendDeferred && acknowledged(delivery)) {
        waking_[history_.messages[index].perch].emplace_back(delivery.end_ms, index);
      }
    }
    for (auto& [perch, acknowledgements] : waking_) {
      std::sort(acknowledgements.begin(), acknowledgements.end());
    }
  }

  // A stop may have discarded a message if it ended after the delivery began
  // and began before the first chance a poll had to hand it over; a stop that
  // said how many it discarded excuses no more. Each stop's eligible messages
  // form a run of consecutive stops, so assigning the messages with the
  // earliest deadline first to the earliest stop with room is optimal.
  std::vector<std::size_t> excuse_by_stops(const std::vector<std::size_t>& messages) {
    struct Candidate {
      std::size_t message;
      double deadline;
    };
    std::vector<Candidate> candidates;
    for (std::size_t index : messages) {
      candidates.push_back({index, first_chance(index)});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      return std::tie(a.deadline, a.message) < std::tie(b.deadline, b.message);
    });
    std::map<std::size_t, std::size_t> room;  // stop run -> how many it may still excuse
    for (std::size_t index = 0; index < history_.runs.size(); ++index) {
      const Run& run = history_.runs[index];
      if (stopped(run)) {
        room[index] = reported_discards(run).value_or(std::numeric_limits<std::size_t>::max());
      }
    }
    std::set<std::size_t> used_stops;
    std::vector<std::size_t> left;
    for (const Candidate& candidate : candidates) {
      const Message& message = history_.messages[candidate.message];
      const Run& delivery = delivery_of(candidate.message);
      bool excused = false;
      for (auto& [stop_index, remaining] : room) {
        const Run& stop = history_.runs[stop_index];
        if (remaining == 0 || stop.perch != message.perch || stop.end_ms < delivery.start_ms ||
            stop.start_ms >= candidate.deadline) {
          continue;
        }
        --remaining;
        used_stops.insert(stop_index);
        excused = true;
        break;
      }
      if (excused) {
        ++verdict_.allowed.discarded_by_stop;
      } else {
        left.push_back(candidate.message);
      }
    }
    verdict_.allowed.stops_excusing = used_stops.size();
    std::sort(left.begin(), left.end());
    return left;
  }

  // A SIGKILLed poll that printed the message whole, in complete frames, and
  // whose every printed message is gone afterwards: it was killed in the step
  // between its commit and its exit. When some of what it printed came back,
  // its hand-over was not one step, and what did not come back is lost.
  bool killed_in_the_last_step(std::size_t poll_index) const {
    const Run& poll = history_.runs[poll_index];
    if (poll.status.signal != SIGKILL || !sent_signal(poll, SIGKILL) || poll.output.overflow) {
      return false;
    }
    for (const TagSighting& tag : poll.output.tags) {
      if (!tag.message || history_.messages[*tag.message].perch != poll.perch ||
          !printed_whole(poll, tag)) {
        return false;
      }
      if (!hand_overs_of(*tag.message).empty()) {
        return false;
      }
    }
    return true;
  }

  // Framed output that ends on a frame's end was printed to the end (a body
  // it changed is another fault). Where the format breaks, bytes that are no
  // frame after whole ones among them (a fault of its own), only a body that
  // stands whole in its frame was printed; so too in output of another format.
  static bool printed_whole(const Run& poll, const TagSighting& tag) {
    if (!poll.output.framed) {
      return tag.intact;
    }
    return tag.frame.has_value() && (!poll.output.framing_error || tag.intact);
  }

  std::vector<std::size_t> excuse_by_kills(const std::vector<std::size_t>& messages) {
    std::set<std::size_t> excusing;
    std::vector<std::size_t> left;
    for (std::size_t index : messages) {
      bool excused = false;
      for (const Sighting& sighting : sightings_[index]) {
        const Run& poll = history_.runs[sighting.run];
        if (printed_whole(poll, poll.output.tags[sighting.tag]) &&
            killed_in_the_last_step(sighting.run)) {
          excusing.insert(sighting.run);
          excused = true;
          break;
        }
      }
      if (excused) {
        ++verdict_.allowed.printed_then_killed;
      } else {
        left.push_back(index);
      }
    }
    verdict_.allowed.polls_excused = excusing.size();
    for (const Run& run : history_.runs) {
      if (run.kind == RunKind::Poll && run.status.signal == SIGKILL && sent_signal(run, SIGKILL) &&
          !run.output.tags.empty()) {
        ++verdict_.allowed.kills_after_output;
      }
    }
    return left;
  }

  // Per sending actor and perch, acknowledged messages must be handed over in
  // the order they were acknowledged; an actor waits for each
  // acknowledgement, so that order is its sequence. (An id given as FROM may
  // be used by several actors at once, so it orders nothing.)
  void judge_order() {
    std::map<std::pair<std::size_t, std::string>, std::vector<std::size_t>> streams;
    for (std::size_t index = 0; index < history_.messages.size(); ++index) {
      const Message& message = history_.messages[index];
      if (!message.tag.empty() && acknowledged(delivery_of(index))) {
        streams[{message.sender, message.perch}].push_back(index);
      }
    }
    for (auto& [stream, indices] : streams) {
      std::sort(indices.begin(), indices.end(), [&](std::size_t left, std::size_t right) {
        return history_.messages[left].sequence < history_.messages[right].sequence;
      });
      std::optional<Sighting> latest;
      std::size_t latest_message = 0;
      for (std::size_t index : indices) {
        const auto first = first_hand_over(index);
        if (!first) {
          continue;
        }
        if (latest && first->key() < latest->key()) {
          add({Violation::Reordered,
               index,
               {history_.messages[latest_message].run, history_.messages[index].run, first->run,
                latest->run},
               "handed over before " + history_.messages[latest_message].tag +
                   ", which was acknowledged earlier"});
        } else {
          latest = first;
          latest_message = index;
        }
      }
    }
  }

  std::optional<Sighting> first_hand_over(std::size_t message) const {
    std::optional<Sighting> first;
    for (const Sighting& sighting : sightings_[message]) {
      if (sighting.handed_over && (!first || sighting.key() < first->key())) {
        first = sighting;
      }
    }
    return first;
  }

  void judge_runs() {
    for (std::size_t index = 0; index < history_.runs.size(); ++index) {
      const Run& run = history_.runs[index];
      if (run.output.overflow || run.error_overflow) {
        add({Violation::Overflow,
             run.message,
             {index},
             run.output.overflow ? *run.output.overflow
                                 : "printed more than " + std::to_string(kErrorBytes) +
                                       " bytes on its standard error"});
        continue;
      }
      if (run.hung) {
        add({Violation::Hung, run.message, {index}, "overran its bound and was killed"});
        continue;
      }
      if (run.status.signal != 0 && !sent_signal(run, run.status.signal)) {
        add({Violation::Crashed,
             run.message,
             {index},
             run.status.describe() + ", a signal nobody sent it"});
      }
    }
  }

  // A perch whose drain never completed hung when a marker was acknowledged
  // to it and never handed over; when no marker was acknowledged, or its
  // polls overflowed, that fault is already counted in its own class.
  void judge_undrained() {
    for (const std::string& perch : history_.undrained) {
      std::optional<std::size_t> marker;
      for (std::size_t index = 0; index < history_.messages.size(); ++index) {
        const Run& delivery = delivery_of(index);
        if (delivery.drain && history_.messages[index].perch == perch && acknowledged(delivery)) {
          marker = index;
        }
      }
      const bool overflowed =
          std::any_of(history_.runs.begin(), history_.runs.end(), [&](const Run& run) {
            return run.drain && run.kind == RunKind::Poll && run.perch == perch &&
                   run.output.overflow;
          });
      if (!marker || overflowed || lost_in_drain_.count(perch) != 0) {
        continue;
      }
      add({Violation::Hung,
           marker,
           {history_.messages[*marker].run},
           "the final drain of " + perch +
               " never completed: its marker was acknowledged and never handed over"});
    }
  }

  // A setup of `perch` that may have made it anew between `from` and `to`.
  bool set_up_between(const std::string& perch, double from, double to) const {
    return std::any_of(history_.runs.begin(), history_.runs.end(), [&](const Run& run) {
      return run.kind == RunKind::Setup && run.perch == perch && run.start_ms < to &&
             run.end_ms > from;
    });
  }

  // Right after each stop a probe is delivered to the stopped perch: a stop
  // that said STOPPED yet left the perch taking it in did nothing.
  void judge_stops() {
    for (std::size_t index = 0; index < history_.messages.size(); ++index) {
      const Message& message = history_.messages[index];
      // A probe acknowledged and never seen is lost, which is its own class.
      if (!message.probe || !acknowledged(delivery_of(index)) || sightings_[index].empty()) {
        continue;
      }
      const Run& probe = delivery_of(index);
      std::optional<std::size_t> stop;
      for (std::size_t run = 0; run < message.run; ++run) {
        const Run& candidate = history_.runs[run];
        if (candidate.kind == RunKind::Stop && candidate.perch == message.perch &&
            candidate.end_ms <= probe.start_ms) {
          stop = run;
        }
      }
      if (!stop || !stopped(history_.runs[*stop]) ||
          set_up_between(message.perch, history_.runs[*stop].start_ms, probe.end_ms)) {
        continue;
      }
      add({Violation::Misreported,
           index,
           {*stop, message.run},
           "the stop said STOPPED:" + message.perch +
               ", yet a delivery to it right after, with no setup between, was acknowledged"});
    }
  }

  // From the start of each stop of `perch`, or each cleanup-session that
  // said it removed it, to the end of the first setup begun after it that
  // succeeded.
  std::vector<Period> perch_down(const std::string& perch) const {
    std::vector<Period> periods;
    for (const Run& run : history_.runs) {
      const bool takes_down = (run.kind == RunKind::Stop && run.perch == perch) ||
                              (run.kind == RunKind::CleanupSession &&
                               has_token(run.standard_error, "REMOVED:" + perch));
      if (!takes_down) {
        continue;
      }
      double until = kNever;
      for (const Run& setup : history_.runs) {
        // A setup that overlapped the removal may have done its work before it.
        if (setup.kind == RunKind::Setup && setup.perch == perch && setup.start_ms > run.end_ms &&
            setup.status.success()) {
          until = std::min(until, setup.end_ms);
        }
      }
      periods.push_back({run.start_ms, until});
    }
    return periods;
  }

  bool fault_near(const Run& run) const {
    if (!run.signals.empty() || run.descriptor_limit || run.disk_full || run.failed_to_start) {
      return true;
    }
    for (const Period& full : history_.disk_full) {
      if (overlaps(run.start_ms, run.end_ms, full.from_ms, full.to_ms)) {
        return true;
      }
    }
    if (!down_.count(run.perch)) {
      down_[run.perch] = perch_down(run.perch);
    }
    return std::any_of(down_[run.perch].begin(), down_[run.perch].end(), [&](const Period& down) {
      return overlaps(run.start_ms, run.end_ms, down.from_ms, down.to_ms);
    });
  }

  // A delivery to a set-up perch, with no fault of the checker's near it,
  // must succeed. (A reply may fail honestly: there may be nothing to answer.)
  void judge_refusals() {
    for (std::size_t index = 0; index < history_.messages.size(); ++index) {
      const Message& message = history_.messages[index];
      const Run& delivery = delivery_of(index);
      if (delivery.kind == RunKind::Reply || message.probe || !reported_failure(delivery) ||
          !sightings_[index].empty() || misdelivered_[index]) {  // then it was misreported
        continue;
      }
      if (fault_near(delivery)) {
        ++verdict_.allowed.failed_under_faults;
        continue;
      }
      add({Violation::Refused,
           index,
           {message.run},
           "the delivery failed (" + delivery.status.describe() +
               ") with no fault near it, to a perch that was set up"});
    }
  }

  // A poll waiting when a normal message was acknowledged to its perch must
  // show output within the wake bound; one that printed deferred messages
  // only was woken by what must not wake it.
  void judge_waking() {
    std::vector<double> wakes;
    for (std::size_t index = 0; index < history_.runs.size(); ++index) {
      const Run& poll = history_.runs[index];
      if (poll.kind != RunKind::Poll || poll.failed_to_start) {
        continue;
      }
      judge_deferred_wake(index);
      const double waiting_until = poll.output.first_ms.value_or(poll.end_ms);
      std::optional<std::size_t> first;
      const auto found = waking_.find(poll.perch);
      if (found != waking_.end()) {
        const auto& acknowledgements = found->second;
        const auto after = std::lower_bound(acknowledgements.begin(), acknowledgements.end(),
                                            std::make_pair(poll.start_ms, std::size_t{0}));
        // The first acknowledged while it waited that no earlier poll printed
        // and that some poll handed over in the end.
        for (auto next = after; next != acknowledgements.end() && next->first <= waiting_until;
             ++next) {
          // A message never handed over is lost, which is its own class.
          if (!printed_before(next->second, poll.start_ms) &&
              !hand_overs_of(next->second).empty()) {
            first = next->second;
            break;
          }
        }
      }
      if (!first) {
        continue;
      }
      const double acknowledged_at = delivery_of(*first).end_ms;
      double shown_at = waiting_until;
      if (!poll.output.first_ms && !poll.signals.empty()) {
        shown_at = poll.signals.front().at_ms;  // still waiting when the checker ended it
      } else if (poll.output.first_ms) {
        wakes.push_back(shown_at - acknowledged_at);
      }
      if (shown_at - acknowledged_at > settings_.wake_bound_ms) {
        add({Violation::SlowToWake,
             *first,
             {history_.messages[*first].run, index},
             "the poll was waiting when the message was acknowledged and showed nothing for " +
                 std::to_string(static_cast<long long>(shown_at - acknowledged_at)) + " ms"});
      }
    }
    verdict_.wake = spread_of(std::move(wakes));
    verdict_.hand_over = spread_of(hand_over_latencies_);
  }

  // Whether a poll that started before `start_ms` printed the message: then
  // it was not pending for a poll that started at `start_ms`.
  bool printed_before(std::size_t message, double start_ms) const {
    return std::any_of(
        sightings_[message].begin(), sightings_[message].end(),
        [&](const Sighting& sighting) { return history_.runs[sighting.run].start_ms < start_ms; });
  }

  void judge_deferred_wake(std::size_t index) {
    const Run& poll = history_.runs[index];
    const OutputRecord& output = poll.output;
    if (!poll.status.success() || !output.framed || output.framing_error || output.frames.empty() ||
        output.tags.size() != output.frames.size()) {
      return;
    }
    // A stop racing the poll may have discarded the normal message that woke
    // it while it handed over the rest.
    const bool stop_during =
        std::any_of(history_.runs.begin(), history_.runs.end(), [&](const Run& run) {
          return run.kind == RunKind::Stop && run.perch == poll.perch &&
                 overlaps(run.start_ms, run.end_ms, poll.start_ms, poll.end_ms);
        });
    if (stop_during) {
      return;
    }
    std::set<std::size_t> frames;
    for (const TagSighting& tag : output.tags) {
      if (!tag.message || !tag.frame ||
          history_.runs[history_.messages[*tag.message].run].kind != RunKind::SendDeferred) {
        return;
      }
      frames.insert(*tag.frame);
    }
    if (frames.size() == output.frames.size()) {
      add({Violation::WokenByDeferred,
           output.tags.front().message,
           {index},
           "the poll exited 0 handing over deferred messages only (" +
               std::to_string(output.frames.size()) + "), which must wake no poll"});
    }
  }

  void judge_window() {
    std::vector<double> gaps;
    std::optional<std::size_t> widest;
    double widest_gap = -1;
    for (std::size_t index = 0; index < history_.runs.size(); ++index) {
      const Run& poll = history_.runs[index];
      if (poll.kind != RunKind::Poll || !poll.status.success() || !poll.output.last_ms ||
          poll.output.tags.empty()) {
        continue;
      }
      const double gap = std::max(0.0, poll.end_ms - *poll.output.last_ms);
      gaps.push_back(gap);
      if (gap > widest_gap) {
        widest_gap = gap;
        widest = index;
      }
    }
    verdict_.window = spread_of(std::move(gaps));
    if (verdict_.window.samples > 0 && verdict_.window.p50 > settings_.window_bound_ms) {
      add({Violation::WideWindow,
           std::nullopt,
           {*widest},
           "half of the hand-overs took more than " +
               std::to_string(static_cast<long long>(verdict_.window.p50)) +
               " ms from their last output byte to their exit (bound " +
               std::to_string(static_cast<long long>(settings_.window_bound_ms)) + " ms)"});
    }
  }

  void judge_availability() {
    for (const Run& run : history_.runs) {
      Availability& counts = verdict_.availability[std::string(kind_name(run.kind))];
      ++counts.runs;
      const bool done =
          run.status.signal == 0 &&
          (run.status.code == 0 ||
           (run.status.code == 3 && (sends_message(run.kind) || run.kind == RunKind::Stop)));
      if (run.failed_to_start) {
        ++counts.other;
      } else if (done) {
        ++counts.succeeded;
      } else if (run.status.signal == 0) {
        ++counts.failed;
      } else if (sent_signal(run, run.status.signal)) {
        ++counts.killed;
      } else {
        ++counts.other;
      }
    }
  }

  const History& history_;
  const CheckSettings& settings_;
  std::vector<std::vector<Sighting>> sightings_;
  std::vector<bool> misdelivered_;  // handed over at a perch it was not sent to
  std::vector<double> hand_over_latencies_;
  mutable std::map<std::string, std::vector<Period>> down_;
  std::map<std::string, PollsByStart> successful_polls_;
  std::set<std::string> lost_in_drain_;  // undrained perches where a loss was shown
  // Per perch, acknowledged normal messages by the time of their acknowledgement.
  std::map<std::string, std::vector<std::pair<double, std::size_t>>> waking_;
  Verdict verdict_;
};

}  // namespace

Verdict check(const History& history, const CheckSettings& settings) {
  return Judge(history, settings).judge();
}

}  // namespace faults
