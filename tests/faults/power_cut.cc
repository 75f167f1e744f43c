/*
 * Judges what a power cut may leave of each scenario's command. record() runs the scenario once
 * under strace from a known tree and merges the traces into one CrashStates; judge_model() then
 * goes through its cut points, writes each distinct state out as the lab's home and lets the
 * scenario judge it. The same recording serves every chosen model, so they are compared on one
 * run. The tallies are filled by count() and turned into text by render_power_cut_report().
 */
#include "faults/power_cut.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace faults {

namespace fs = std::filesystem;

namespace {

// What strace records: the calls the crash-state model follows.
const std::vector<std::string> kTraceOptions = {
    "-y", "-xx", "-s", "4194304", "-e", "trace=" + std::string(CrashStates::traced_calls())};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The limit counts bytes before line feeds are spelled out, so the result can be longer: an "a", a
// line feed and a "b" clipped at 2 come out as "a\n...", six characters.
std::string clipped(const std::string& text, std::size_t limit) {
  std::string line;
  for (char c : text.substr(0, limit)) {
    line += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return text.size() > limit ? line + "..." : line;
}

// The command's end as a cut at `cut` leaves it: the real end when the cut
// came after the exit, else a command cut off with what it had printed.
CommandEnd end_at(const CutPoint& cut, const CommandEnd& real) {
  if (cut.exited) {
    CommandEnd end = real;
    end.power_cut = true;
    end.power_cut_after_exit = true;
    return end;
  }
  CommandEnd end;
  end.power_cut = true;
  end.how = CommandEnd::How::Killed;
  end.standard_output = cut.standard_output;
  end.standard_error = cut.standard_error;
  // Cut between a poll's commit and its exit, as a SIGKILL there would.
  end.sigkilled = true;
  return end;
}

struct Recorded {
  CrashStates states;
  CommandEnd end;
};

// The command that runs `step` in `lab` under strace, into `trace_file`,
// each line stamped with its time so that traces of processes that ran
// side by side can be merged.
proc::Command traced(const PowerCutSettings& settings, const Lab& lab, const Step& step,
                     const fs::path& trace_file) {
  std::vector<std::string> words = {settings.strace, "-f", "-qq",
                                    "-ttt",          "-o", trace_file.string()};
  words.insert(words.end(), kTraceOptions.begin(), kTraceOptions.end());
  return lab.command(step.arguments, words);
}

// Whether `rest` (a trace line after its pid and stamp) writes to standard
// output or error, which the lead-in has as pipes of ours.
bool writes_standard_stream(std::string_view rest) {
  // find_first_not_of gives npos for a blank line; min() turns that into the full length, as
  // removing more than there is would be undefined.
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
  for (std::string_view call : {"write(", "writev(", "pwrite64(", "pwritev(", "pwritev2("}) {
    if (rest.substr(0, call.size()) == call) {
      // Under -y strace prints a descriptor with what it is open on, as in "1<pipe:[7]>", so the
      // "<" right after the digit keeps 10 or 12 from matching.
      const std::string_view fd = rest.substr(call.size(), 2);
      return fd == "1<" || fd == "2<";
    }
  }
  return false;
}

// The lines of every trace in the order of their time stamps (ties in the
// order of the files), the stamps taken out again. What the lead-in printed
// is left out: the output judged is the command's own, the last trace's.
std::string merged(const std::vector<fs::path>& trace_files) {
  struct Line {
    double at = 0;
    std::size_t order = 0;
    std::string text;
  };
  std::vector<Line> lines;
  for (const fs::path& file : trace_files) {
    // The last file is the judged command's trace; record() must therefore add it after those of
    // the lead-in.
    const bool lead_in = file != trace_files.back();
    std::istringstream in(read_text(file));
    std::string text;
    while (std::getline(in, text)) {
      // "PID SECONDS.MICROS rest"
      // The pid is padded to a width of its own.
      const std::size_t pid_end = text.find(' ');
      // A missing blank carries npos through the later searches, so testing the three positions
      // together afterwards is enough.
      const std::size_t stamp_start = text.find_first_not_of(' ', pid_end);
      const std::size_t stamp_end = text.find(' ', stamp_start);
      if (pid_end == std::string::npos || stamp_start == std::string::npos ||
          stamp_end == std::string::npos) {
        throw std::runtime_error("a trace line without a time stamp: " + text);
      }
      double at = 0;
      const std::string stamp = text.substr(stamp_start, stamp_end - stamp_start);
      const auto [end, error] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), at);
      // The number must use up the whole stamp. A double near today's epoch seconds steps by about
      // a quarter of a microsecond, so stamps a microsecond apart stay in order.
      if (error != std::errc() || end != stamp.data() + stamp.size()) {
        throw std::runtime_error("a trace line without a time stamp: " + text);
      }
      if (lead_in && writes_standard_stream(std::string_view(text).substr(stamp_end))) {
        continue;
      }
      // stamp_end is the blank after the stamp, so "41   7.000002 close(3)" becomes "41 close(3)".
      lines.push_back({at, lines.size(), text.substr(0, pid_end) + text.substr(stamp_end)});
    }
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.at < b.at; });
  std::string trace;
  for (const Line& line : lines) {
    trace += line.text + "\n";
  }
  return trace;
}

Recorded record(const PowerCutSettings& settings, const Scenario& scenario, const Lab& lab) {
  scenario.prepare(lab);
  // Taken after prepare() and before the first traced call: it is the starting point handed on
  // with the trace, so a change in between would be in neither.
  const TreeSnapshot before = TreeSnapshot::take(lab.home());
  std::vector<fs::path> trace_files;
  const auto next_trace = [&] {
    trace_files.push_back(settings.work /
                          (scenario.name + "-" + std::to_string(trace_files.size()) + ".trace"));
    return trace_files.back();
  };
  run_steps(lab, scenario.lead_in,
            [&](const Step& step) { return traced(settings, lab, step, next_trace()); });
  proc::Command command = traced(settings, lab, Step{scenario.arguments}, next_trace());
  if (scenario.input) {
    command.feed_stdin(*scenario.input);
  }
  const proc::Output out = proc::run(command, proc::Clock::now() + lab.tool().bound);
  const std::string trace = merged(trace_files);
  for (const fs::path& file : trace_files) {
    fs::remove(file);
  }
  CommandEnd end;
  end.standard_output = out.standard_output;
  end.standard_error = out.standard_error;
  // Asked before the signal, so a run that overran its bound counts as Hung whatever status came
  // with it.
  if (out.timed_out) {
    end.how = CommandEnd::How::Hung;
  } else if (out.status.signal != 0) {
    end.how = CommandEnd::How::Crashed;
    end.signal = out.status.signal;
  } else {
    end.code = out.status.code;
  }
  return {CrashStates::record(lab.home(), trace, before), std::move(end)};
}

// One judgement can add to several counts, since each comparison adds 1 or 0 on its own. `window`
// is the exception: it counts just when the five failings before it are absent, so a state that
// also loses something is not excused by it. `repeated` is counted beside the rest.
void count(const Judgement& judgement, PowerCutTally& tally) {
  ++tally.states;
  tally.losing += !judgement.lost.empty();
  tally.doubling += !judgement.doubled.empty();
  tally.inventing += !judgement.invented.empty();
  tally.misreporting += !judgement.misreported.empty();
  tally.wedging += !judgement.wedged.empty();
  const bool only_window = judgement.lost.empty() && judgement.doubled.empty() &&
                           judgement.invented.empty() && judgement.misreported.empty() &&
                           judgement.wedged.empty() && !judgement.window.empty();
  tally.window += only_window;
  tally.repeated += !judgement.repeated.empty();
}

PowerCutTally judge_model(const PowerCutSettings& settings, const Scenario& scenario,
                          const Lab& lab, const Recorded& recorded, PersistenceModel model) {
  PowerCutTally tally;
  tally.scenario = scenario.name;
  tally.model = std::string(model_name(model));
  const auto started = std::chrono::steady_clock::now();
  const std::vector<CutPoint>& cuts = recorded.states.cut_points();
  tally.cuts = cuts.size();
  // A state and what the command had said by then is judged once.
  std::map<std::tuple<std::uint64_t, bool, std::string, std::string>, Judgement> judged;
  for (std::size_t cut = 0; cut < cuts.size(); ++cut) {
    const CommandEnd end = end_at(cuts[cut], recorded.end);
    const CrashStates::Enumeration states = recorded.states.states_at(cut, model, settings.bound);
    // `possible` adds up the model's states at each cut, repeats included, while `states` counts
    // the distinct ones judged, so the first can be far larger.
    tally.possible += states.possible;
    for (const CrashState& state : states.states) {
      // The same files can be judged differently depending on what the command had claimed, so
      // output and exit are part of the key. Files alike at cuts 3 and 4 with nothing printed
      // between are judged once; had a line been printed between them, twice.
      const auto key = std::make_tuple(state.identity, cuts[cut].exited, end.standard_output,
                                       end.standard_error);
      auto found = judged.find(key);
      if (found == judged.end()) {
        // Judging runs commands in the home and may change it, so the state is written out afresh
        // before each judgement.
        recorded.states.materialize(state, lab.home());
        Judgement fresh;
        scenario.judge(lab, end, fresh);
        found = judged.emplace(key, std::move(fresh)).first;
        count(found->second, tally);
        const Judgement& judgement = found->second;
        // The same five failings as PowerCutTally::holds(); the window and a repeated hand-over
        // alone do not make a bad state. The cut named is the first at which the state turned up.
        if (!judgement.lost.empty() || !judgement.doubled.empty() || !judgement.invented.empty() ||
            !judgement.misreported.empty() || !judgement.wedged.empty()) {
          tally.bad.push_back(
              {"after " + cuts[cut].after,
               end.describe() + ", stderr \"" + clipped(end.standard_error, 120) + "\"",
               found->second.summary(), state.dropped});
        }
      }
    }
  }
  tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return tally;
}

std::string counts(const PowerCutTally& tally) {
  return std::to_string(tally.states) + " states (of " + std::to_string(tally.possible) +
         " possible at " + std::to_string(tally.cuts) + " cuts), " + std::to_string(tally.losing) +
         " losing, " + std::to_string(tally.doubling) + " doubling, " +
         std::to_string(tally.inventing) + " inventing, " + std::to_string(tally.misreporting) +
         " misreported, " + std::to_string(tally.wedging) + " wedged";
}

}  // namespace

std::vector<PowerCutTally> enumerate_power_cuts(const PowerCutSettings& settings,
                                                std::ostream& progress) {
  std::vector<PowerCutTally> tallies;
  for (const Scenario& scenario : all_scenarios()) {
    if (!settings.only.empty() && std::find(settings.only.begin(), settings.only.end(),
                                            scenario.name) == settings.only.end()) {
      continue;
    }
    const Lab lab(settings.tool, settings.work / (scenario.name + "-home"));
    const Recorded recorded = record(settings, scenario, lab);
    for (PersistenceModel model : settings.models) {
      // Exit 2 is a refusal, accepted here just for scenarios marked beyond the contract;
      // elsewhere the run is judged like any other. The tally keeps zero counts, so holds() is
      // true of it and `skipped` tells it apart.
      if (scenario.beyond_the_contract && recorded.end.how == CommandEnd::How::Exited &&
          recorded.end.code == 2) {
        PowerCutTally tally;
        tally.scenario = scenario.name;
        tally.model = std::string(model_name(model));
        tally.skipped = "the tool refuses it (exit 2)";
        tallies.push_back(tally);
        continue;
      }
      tallies.push_back(judge_model(settings, scenario, lab, recorded, model));
      const PowerCutTally& tally = tallies.back();
      progress << "  " << tally.scenario << ", " << tally.model << ": " << counts(tally) << " ("
               << static_cast<int>(tally.seconds) << " s)\n"
               << std::flush;
    }
    // A home that cannot be removed does not stop the remaining scenarios: the error_code overload
    // reports the failure instead of throwing.
    std::error_code ignored;
    fs::remove_all(lab.home(), ignored);
  }
  return tallies;
}

std::string render_power_cut_report(const std::vector<PowerCutTally>& tallies) {
  constexpr std::size_t kShownEach = 6;
  std::string text = "power cuts:\n";
  for (const PowerCutTally& tally : tallies) {
    text += "  " + tally.scenario + ", " + tally.model + ": " +
            (tally.skipped.empty() ? counts(tally) : "skipped, " + tally.skipped);
    if (tally.window != 0) {
      text += "; " + std::to_string(tally.window) +
              " in the one-step window (cut between a poll's commit and its exit)";
    }
    if (tally.repeated != 0) {
      text += "; " + std::to_string(tally.repeated) +
              " bring an exit-0 poll's whole hand-over back once (its commit unsynced)";
    }
    text += "\n";
  }
  for (const PowerCutTally& tally : tallies) {
    // Losses first: they matter most.
    std::vector<BadState> bad = tally.bad;
    // Stable, so within the losses and within the others the order of the cuts is kept. The copy
    // is needed because the tallies are const.
    std::stable_partition(bad.begin(), bad.end(), [](const BadState& state) {
      return state.verdict.find("lost: ") != std::string::npos;
    });
    // With 9 bad states this prints six and then "... 3 more"; the limit holds for each scenario
    // and model apart.
    for (std::size_t index = 0; index < bad.size(); ++index) {
      if (index == kShownEach) {
        text += "    ... " + std::to_string(bad.size() - kShownEach) + " more\n";
        break;
      }
      const BadState& state = bad[index];
      text += "  " + tally.scenario + ", " + tally.model + ", " + state.cut + ": " + state.ending +
              "\n    " + state.verdict + "\n";
      for (const std::string& dropped : state.dropped) {
        text += "    dropped: " + dropped + "\n";
      }
    }
  }
  return text;
}

}  // namespace faults
