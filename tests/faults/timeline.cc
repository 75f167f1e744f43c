/*
 * Renders a fault run as a single HTML page: an SVG picture of the runs over time, then the
 * violation counts and a list of findings. render_timeline first builds a Layout, which fixes the
 * lanes, the time scale and which findings are drawn; the drawing functions read it and return
 * pieces of markup to be joined. The order of joining matters, since later SVG elements cover
 * earlier ones. Outlines in the picture and entries in the list link to each other through ids
 * that finding_anchor and mark_id build.
 */
#include "faults/timeline.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "faults/text.h"
#include "suite_text.h"

namespace faults {
namespace {

// Geometry in CSS pixels. The bars are thick strokes whose width the style
// sheet sets, so each run costs only its two numbers and its tooltip.
constexpr double kLaneHeight = 22;
// The strip above the lanes that holds the tick labels; lane positions are counted from below it.
constexpr double kAxisHeight = 28;
// Margin at both ends of the time axis, so marks at the very start or end are not cut off.
constexpr double kPad = 16;
// The names have a picture of their own beside the scrolling one, so they stay in sight.
constexpr double kLabelWidth = 150;
// The usual density; scale_for raises it for short runs and lowers it for very long ones.
constexpr double kPixelsPerSecond = 100;
constexpr double kMinWidth = 1150;
// Browsers draw wider pictures badly, so a long run is squeezed to fit.
constexpr double kMaxWidth = 100000;
// Keeps runs and periods of almost no length visible.
constexpr double kMinBar = 1;
// Limits the list entries only; the picture outlines every run that a drawn finding names.
constexpr std::size_t kRunsPerFinding = 12;
constexpr std::size_t kTooltipBytes = 80;
constexpr std::size_t kCommandBytes = 160;
constexpr std::size_t kDetailBytes = 600;

// Working byte by byte is fine for UTF-8, as these five characters are ASCII and do not occur
// inside a longer sequence.
std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Bytes from the tool, safe to put in text or in a quoted attribute.
std::string shown(std::string_view bytes, std::size_t limit) {
  // The cut comes before the escaping, so an entity is never split, and the result can be longer
  // than `limit`.
  return html_escaped(lossy_excerpt(bytes, limit));
}

// `format` must take exactly one double; output beyond 47 characters is cut.
std::string formatted(const char* format, double value) {
  char text[48];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A coordinate to a tenth of a pixel, without a trailing ".0".
std::string number(double value) {
  // 12.04 becomes 12 and 12.34 becomes 12.3. A tiny negative such as -0.04 prints as -0.0, is
  // shortened to -0 and then returned as 0.
  std::string text = formatted("%.1f", value);
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) {
    text.resize(text.size() - 2);
  }
  return text == "-0" ? "0" : text;
}

// 850 gives 850 ms and 12345 gives 12.3 s; only values under ten milliseconds keep a decimal.
std::string duration_text(double milliseconds) {
  if (milliseconds < 10) {
    return formatted("%.1f ms", milliseconds);
  }
  return milliseconds < 10000 ? formatted("%.0f ms", milliseconds)
                              : formatted("%.1f s", milliseconds / 1000);
}

// sigabbrev_np gives the name without its SIG prefix, and null for a number it does not know.
std::string signal_name(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(signal);
}

bool sent(const Run& run, int signal) {
  return std::any_of(run.signals.begin(), run.signals.end(),
                     [&](const SignalSent& sent) { return sent.signal == signal; });
}

// How a run ended, in the classes the checker judges runs by.
enum class Ending { Exited0, ExitedOther, SignalSent, SignalUnsent, Overran };

Ending ending_of(const Run& run) {
  // Tested before the signal: a run stopped for overrunning can also carry a signal in its status,
  // and would otherwise be classed by that.
  if (run.output.overflow || run.error_overflow || run.hung) {
    return Ending::Overran;
  }
  if (run.failed_to_start) {
    return Ending::ExitedOther;
  }
  if (run.status.signal != 0) {
    // The run counts as ended by the checker only if the very signal it died of is among those
    // recorded as sent to it.
    return sent(run, run.status.signal) ? Ending::SignalSent : Ending::SignalUnsent;
  }
  return run.status.code == 0 ? Ending::Exited0 : Ending::ExitedOther;
}

// The bar's class; a clean exit, the common case, needs none.
std::string_view ending_class(Ending ending) {
  // These letters are also used by the selectors in kStyle and by legend, so a change has to be
  // made in all three.
  switch (ending) {
    case Ending::Exited0:
      return "";
    case Ending::ExitedOther:
      return "x";
    case Ending::SignalSent:
      return "k";
    case Ending::SignalUnsent:
      return "c";
    case Ending::Overran:
      return "h";
  }
  return "";
}

// Returns plain text; callers escape it before it goes into the page.
std::string ending_text(const Run& run) {
  if (run.failed_to_start) {
    return "could not start";
  }
  if (run.output.overflow || run.error_overflow) {
    return "printed too much; killed by the checker";
  }
  if (run.hung) {
    return "overran its bound; killed by the checker";
  }
  if (run.status.signal != 0) {
    return signal_name(run.status.signal) +
           (sent(run, run.status.signal) ? ", sent by the checker" : ", which nobody sent");
  }
  return "exit " + std::to_string(run.status.code);
}

// The kind's name and the arguments, without saying the subcommand twice.
std::string command_text(const Run& run) {
  const std::string_view kind = kind_name(run.kind);
  // Compares the first word of the kind's name with the first argument. If they are equal the
  // arguments alone are shown, otherwise the kind's name goes in front.
  const bool named_by_arguments =
      !run.arguments.empty() && kind.substr(0, kind.find(' ')) == run.arguments.front();
  std::string text = named_by_arguments ? "" : std::string(kind);
  for (const std::string& argument : run.arguments) {
    text += (text.empty() ? "" : " ") + vesk_suite::shell_quoted(argument);
  }
  // Already escaped here, so run_summary and whatever is built on it must not be escaped again.
  return shown(text, kCommandBytes);
}

std::string run_summary(const Run& run) {
  return "#" + std::to_string(run.number) + " " + command_text(run);
}

std::string run_tooltip(const Run& run) {
  // The line breaks are kept by the title element and separate the lines of the tooltip.
  std::string text = run_summary(run) + "\n" + html_escaped(ending_text(run)) + ", " +
                     duration_text(run.end_ms - run.start_ms);
  for (const SignalSent& signal : run.signals) {
    text += "\n" + signal_name(signal.signal) + " sent at " + offset_text(signal.at_ms) +
            (signal.at_first_output ? ", as its first output came" : "");
  }
  const Ending ending = ending_of(run);
  // Error output is added only for a bad exit or an overrun, which keeps the many ordinary
  // tooltips small.
  if ((ending == Ending::ExitedOther || ending == Ending::Overran) && !run.standard_error.empty()) {
    text += "\nstderr: " + shown(run.standard_error, kTooltipBytes);
  }
  return text;
}

// `runs` holds indexes into history.runs, not the numbers that runs are shown with.
struct Lane {
  std::string actor;
  std::vector<std::size_t> runs;
};

// The group, the name before its trailing number, that number, the name.
using LaneKey = std::tuple<int, std::string, long long, std::string>;

// Senders, consumers, the admin, the stopper and the drain, in that order;
// any other actor after them. Numbers in names sort as numbers.
LaneKey lane_key(const std::string& actor) {
  static const std::vector<std::string_view> kGroups = {"sender", "consumer", "admin", "stopper",
                                                        "drain"};
  const std::size_t space = actor.find(' ');
  const std::string first = actor.substr(0, space);
  // An actor whose first word is not listed gets the index 5, the size of the list, and so sorts
  // after the known groups.
  const auto group = std::find(kGroups.begin(), kGroups.end(), first) - kGroups.begin();
  // Walks back over at most 15 trailing digits, which keeps std::stoll within range.
  std::size_t digits = actor.size();
  while (digits > 0 && actor[digits - 1] >= '0' && actor[digits - 1] <= '9' &&
         actor.size() - digits < 15) {
    --digits;
  }
  const long long number = digits < actor.size() ? std::stoll(actor.substr(digits)) : -1;
  // consumer 12 gives the group 1, the prefix with its space, the number 12 and the full name, so
  // it sorts after consumer 2. The full name comes last to keep names such as a 1 and a 01 in
  // separate lanes.
  return {static_cast<int>(group), actor.substr(0, digits), number, actor};
}

struct Scale {
  // Starts at 1 and only grows, so scale_for can divide by it even when the history is empty.
  double end_ms = 1;
  double px_per_ms = kPixelsPerSecond / 1000;

  double x(double ms) const {
    // std::clamp would let a NaN through, and it would end up in the markup as a coordinate.
    if (std::isnan(ms)) {
      ms = 0;
    }
    // The clamp also puts an infinite time, such as the end of an open period, on the right edge.
    return kPad + std::clamp(ms, 0.0, end_ms) * px_per_ms;
  }
  double width() const { return 2 * kPad + end_ms * px_per_ms; }
};

Scale scale_for(const History& history) {
  Scale scale;
  const auto reach = [&](double ms) {
    // Infinite and NaN times must not stretch the axis; the finite ones decide its length.
    if (std::isfinite(ms)) {
      scale.end_ms = std::max(scale.end_ms, ms);
    }
  };
  for (const Run& run : history.runs) {
    reach(run.end_ms);
    reach(run.start_ms);
  }
  for (const FaultEvent& event : history.events) {
    reach(event.at_ms);
  }
  for (const Period& period : history.disk_full) {
    reach(period.from_ms);
    reach(period.to_ms);
  }
  // The order gives the upper width the last word. A run of 5 s is stretched to 1150 / 5000 = 0.23
  // pixels per millisecond, one of 60 s keeps 0.1 and is 6000 wide, and one of 2000 s is squeezed
  // to 100000 / 2000000 = 0.05.
  scale.px_per_ms = std::max(kPixelsPerSecond / 1000, kMinWidth / scale.end_ms);
  scale.px_per_ms = std::min(scale.px_per_ms, kMaxWidth / scale.end_ms);
  return scale;
}

// Computed once and then only read. `lane_of_run` runs parallel to history.runs and
// `finding_drawn` to verdict.findings, so neither list may change while a Layout is in use.
struct Layout {
  std::vector<Lane> lanes;  // the faults lane comes after them
  std::vector<std::size_t> lane_of_run;
  std::vector<bool> finding_drawn;
  Scale scale;

  // The extra one is the faults lane, whose index is lanes.size().
  std::size_t lane_count() const { return lanes.size() + 1; }
  double centre(std::size_t lane) const {
    // The middle of a lane: 28 + 22 * 0.5 = 39 for lane 0 and 61 for lane 1.
    return kAxisHeight + kLaneHeight * (static_cast<double>(lane) + 0.5);
  }
  // The last 4 pixels are a bottom margin, which axis subtracts again to end its grid lines at the
  // last lane.
  double height() const { return kAxisHeight + kLaneHeight * lane_count() + 4; }
};

std::vector<Lane> lanes_of(const History& history) {
  // The map groups the runs by actor and sorts the lanes in one go. Indexes are added in rising
  // order, so each lane keeps the order of the history.
  std::map<LaneKey, Lane> by_key;
  for (std::size_t index = 0; index < history.runs.size(); ++index) {
    const std::string& actor = history.runs[index].actor;
    Lane& lane = by_key[lane_key(actor)];
    lane.actor = actor;
    lane.runs.push_back(index);
  }
  std::vector<Lane> lanes;
  for (auto& [key, lane] : by_key) {
    lanes.push_back(std::move(lane));
  }
  return lanes;
}

std::vector<bool> drawn_findings(const Verdict& verdict) {
  std::array<std::size_t, kViolationKinds> drawn{};
  std::vector<bool> result;
  for (const Finding& finding : verdict.findings) {
    std::size_t& count = drawn[static_cast<std::size_t>(finding.kind)];
    // Goes by the position within the finding's own class, so a flood of one class does not crowd
    // out the others. The result has one entry per finding, drawn or not.
    result.push_back(count < kTimelineFindingsPerClass);
    ++count;
  }
  return result;
}

Layout layout_of(const History& history, const Verdict& verdict) {
  Layout layout;
  layout.lanes = lanes_of(history);
  // Inverts the lanes, so that finding_mark can look up the row of a run directly.
  layout.lane_of_run.resize(history.runs.size());
  for (std::size_t lane = 0; lane < layout.lanes.size(); ++lane) {
    for (std::size_t run : layout.lanes[lane].runs) {
      layout.lane_of_run[run] = lane;
    }
  }
  layout.finding_drawn = drawn_findings(verdict);
  layout.scale = scale_for(history);
  return layout;
}

// ---- The picture ----

// The smallest step in seconds that leaves room for its label.
double tick_seconds(const Scale& scale) {
  static const double kSteps[] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1,   2,    5,   10,
                                  15,   30,   60,   120, 300, 600, 900, 1800, 3600};
  for (const double step : kSteps) {
    // The steps rise, so the first with 70 pixels of room is the smallest that fits. At 0.1 pixels
    // per millisecond half a second gets 50 and one second 100, so the step is 1.
    if (step * 1000 * scale.px_per_ms >= 70) {
      return step;
    }
  }
  return 7200;
}

std::string axis(const Layout& layout) {
  const Scale& scale = layout.scale;
  const double step = tick_seconds(scale);
  // The decimals follow the step; with fewer, neighbouring ticks could show the same label.
  const char* format = step >= 1 ? "%.0f s" : step >= 0.1 ? "%.1f s" : "%.2f s";
  const double bottom = layout.height() - 4;
  std::string grid;
  std::string labels;
  for (std::size_t tick = 0;; ++tick) {
    // Multiplying instead of adding up the step keeps rounding errors from growing along the axis.
    // The small tolerance below saves a tick that falls exactly on the end.
    const double seconds = static_cast<double>(tick) * step;
    if (seconds * 1000 > scale.end_ms + 1e-9) {
      break;
    }
    const std::string x = number(scale.x(seconds * 1000));
    // All grid lines are gathered into a single path, which keeps the page small.
    grid += "M" + x + "," + number(kAxisHeight - 6) + "V" + number(bottom);
    labels += "<text class=t x=" + x + " y=16>" + formatted(format, seconds) + "</text>";
  }
  return "<path class=grid d=\"" + grid + "\"></path>" + labels;
}

std::string lane_stripes(const Layout& layout) {
  std::string text;
  // Shades every second lane, the faults lane included when its index is odd.
  for (std::size_t lane = 1; lane < layout.lane_count(); lane += 2) {
    text += "<rect class=s x=0 y=" + number(layout.centre(lane) - kLaneHeight / 2) +
            " width=" + number(layout.scale.width()) + " height=" + number(kLaneHeight) +
            "></rect>";
  }
  return text;
}

std::string disk_full_title(const Period& period) {
  return "<title>the home&#39;s disk was full from " + offset_text(period.from_ms) +
         (std::isfinite(period.to_ms) ? " to " + offset_text(period.to_ms) : " to the end") +
         "</title>";
}

// Shaded across every lane, behind the runs.
std::string disk_full_shading(const History& history, const Layout& layout) {
  std::string text;
  const double top = kAxisHeight;
  for (const Period& period : history.disk_full) {
    const double from = layout.scale.x(period.from_ms);
    // An open period is clamped to the right edge by x(), so the width stays finite.
    const double width = std::max(layout.scale.x(period.to_ms) - from, kMinBar);
    text += "<rect class=df x=" + number(from) + " y=" + number(top) + " width=" + number(width) +
            " height=" + number(kLaneHeight * layout.lane_count()) + ">" + disk_full_title(period) +
            "</rect>";
  }
  return text;
}

std::string bar(const Run& run, const Scale& scale) {
  const double from = scale.x(run.start_ms);
  // For a run from 1000 to 1500 ms at 0.1 pixels per millisecond the path starts at 116 and is 50
  // long. It is drawn at height 0, and lane_group moves it to its lane.
  const double length = std::max(scale.x(run.end_ms) - from, kMinBar);
  const std::string_view css = ending_class(ending_of(run));
  // The path data stands in an unquoted attribute, so it must not contain spaces.
  return "<path " + (css.empty() ? std::string() : "class=" + std::string(css) + " ") + "d=M" +
         number(from) + ",0h" + number(length) + "><title>" + run_tooltip(run) + "</title></path>";
}

// A triangle onto the bar and a tick through it at the moment of the signal.
std::string signal_marks(const History& history, const Lane& lane, const Scale& scale) {
  // All marks of a kind in one lane share one path and one tooltip; the time of a single signal is
  // in the tooltip of its run.
  std::string kills;
  std::string others;
  for (std::size_t index : lane.runs) {
    for (const SignalSent& signal : history.runs[index].signals) {
      (signal.signal == SIGKILL ? kills : others) +=
          "M" + number(scale.x(signal.at_ms)) + ",-5l-3.5-6h7zv11";
    }
  }
  std::string text;
  if (!kills.empty()) {
    text += "<path class=sk d=\"" + kills + "\"><title>SIGKILL sent</title></path>";
  }
  if (!others.empty()) {
    text += "<path class=sc d=\"" + others + "\"><title>a catchable signal sent</title></path>";
  }
  return text;
}

// Content is drawn around height 0, so the same drawing code serves any lane.
std::string lane_group(double centre, const std::string& content) {
  return "<g transform=\"translate(0," + number(centre) + ")\">" + content + "</g>";
}

std::string run_lanes(const History& history, const Layout& layout) {
  std::string text;
  for (std::size_t lane = 0; lane < layout.lanes.size(); ++lane) {
    std::string bars = "<g class=L>";
    for (std::size_t index : layout.lanes[lane].runs) {
      bars += bar(history.runs[index], layout.scale);
    }
    // The marks come after the bars, to lie on top of them, and outside their group.
    bars += "</g>" + signal_marks(history, layout.lanes[lane], layout.scale);
    text += lane_group(layout.centre(lane), bars);
  }
  return text;
}

std::string faults_lane(const History& history, const Layout& layout) {
  const Scale& scale = layout.scale;
  std::string text;
  // Repeats the periods in a stronger colour than the shading behind the lanes. The events follow,
  // so that they stay visible on top.
  for (const Period& period : history.disk_full) {
    const double from = scale.x(period.from_ms);
    text += "<rect class=dff x=" + number(from) +
            " y=-7 width=" + number(std::max(scale.x(period.to_ms) - from, kMinBar)) +
            " height=14>" + disk_full_title(period) + "</rect>";
  }
  for (const FaultEvent& event : history.events) {
    text += "<path class=ev d=M" + number(scale.x(event.at_ms)) + ",-9v18><title>" +
            offset_text(event.at_ms) + " " + shown(event.text, kDetailBytes) + "</title></path>";
  }
  return lane_group(layout.centre(layout.lanes.size()), text);
}

std::string finding_anchor(std::size_t finding) {
  // Counts from 1 to agree with the numbers shown in the list. Link and target both have to use
  // this function.
  return "finding-" + std::to_string(finding + 1);
}

std::string mark_id(std::size_t finding, std::size_t run) {
  // Holds both the finding and the index of the run in history.runs, so a run named by two
  // findings gets two distinct ids.
  return "f" + std::to_string(finding + 1) + "-r" + std::to_string(run);
}

// The runs a finding names that the history holds, each once.
std::vector<std::size_t> named_runs(const History& history, const Finding& finding) {
  // The set drops repeats and sorts. The range check lets callers index history.runs with the
  // result without a further test.
  std::set<std::size_t> runs;
  for (std::size_t run : finding.runs) {
    if (run < history.runs.size()) {
      runs.insert(run);
    }
  }
  return {runs.begin(), runs.end()};
}

std::string finding_mark(const History& history, const Verdict& verdict, const Layout& layout,
                         std::size_t finding, std::size_t index) {
  const Run& run = history.runs[index];
  // The outline extends 2 pixels beyond the bar on both sides: a bar from 100 to 150 gives a start
  // of 98 and a width of 150 - 98 + 2 = 54. Its height of 18 leaves 3 pixels above and below the
  // bar.
  const double from = layout.scale.x(run.start_ms) - 2;
  const double width = std::max(layout.scale.x(run.end_ms) - from + 2, 4.0);
  const std::string name(violation_name(verdict.findings[finding].kind));
  return "<a href=\"#" + finding_anchor(finding) +
         "\"><rect class=v id=" + mark_id(finding, index) + " x=" + number(from) +
         " y=" + number(layout.centre(layout.lane_of_run[index]) - 9) + " width=" + number(width) +
         " height=18><title>" + name + " (violation " + std::to_string(finding + 1) + "), " +
         run_summary(run) + "</title></rect></a>";
}

std::string finding_marks(const History& history, const Verdict& verdict, const Layout& layout) {
  std::string text;
  for (std::size_t finding = 0; finding < verdict.findings.size(); ++finding) {
    // findings_list applies the same test, so an outline does not link to an entry that was left
    // out.
    if (!layout.finding_drawn[finding]) {
      continue;
    }
    for (std::size_t index : named_runs(history, verdict.findings[finding])) {
      text += finding_mark(history, verdict, layout, finding, index);
    }
  }
  return text;
}

std::string lane_names(const Layout& layout) {
  // Uses the same height and centres as the scrolling picture, which keeps the names level with
  // their lanes.
  std::string text =
      "<svg class=names width=" + number(kLabelWidth) + " height=" + number(layout.height()) + ">";
  for (std::size_t lane = 0; lane < layout.lane_count(); ++lane) {
    const std::string name =
        lane < layout.lanes.size() ? shown(layout.lanes[lane].actor, 40) : "faults";
    // The 4 pixels move the baseline down so that the text looks centred.
    text += "<text class=n x=8 y=" + number(layout.centre(lane) + 4) + ">" + name + "</text>";
  }
  return text + "</svg>";
}

std::string picture(const History& history, const Verdict& verdict, const Layout& layout) {
  // The order is the stacking order: stripes, grid and shading at the back, then runs and faults,
  // and the outlines last so that their links can be clicked.
  return "<div class=tl>" + lane_names(layout) +
         "<div class=scroll><svg width=" + number(layout.scale.width()) +
         " height=" + number(layout.height()) + ">" + lane_stripes(layout) + axis(layout) +
         disk_full_shading(history, layout) + run_lanes(history, layout) +
         faults_lane(history, layout) + finding_marks(history, verdict, layout) +
         "</svg></div></div>\n";
}

// ---- The text around it ----

std::string legend_key(const std::string& drawing, std::string_view what) {
  // The class on the small picture gives the samples the same strokes as the real bars.
  return "<span><svg class=L width=28 height=16>" + drawing + "</svg> " + std::string(what) +
         "</span>\n";
}

std::string legend() {
  // Begins with a space and closes the element, so it fits after a bare tag name as well as after
  // a class.
  const std::string bar_path = " d=M2,8h24></path>";
  std::string text = "<p class=legend>\n";
  text += legend_key("<path" + bar_path, "exit 0");
  text += legend_key("<path class=x" + bar_path, "other exit, or could not start");
  text += legend_key("<path class=k" + bar_path, "ended by a signal the checker sent");
  text += legend_key("<path class=c" + bar_path, "died of a signal nobody sent");
  text += legend_key("<path class=h" + bar_path, "overran its bound or printed too much");
  text += legend_key("<path class=sk d=M14,13l-3.5-6h7zv3></path>", "SIGKILL sent");
  text += legend_key("<path class=sc d=M14,13l-3.5-6h7zv3></path>", "other signal sent");
  text += legend_key("<rect class=v x=3 y=2 width=22 height=12></rect>",
                     "violation (links to its entry)");
  text += legend_key("<rect class=dff x=2 y=2 width=24 height=12></rect>", "disk full");
  text += legend_key("<path class=ev d=M14,1v14></path>", "other fault");
  return text + "</p>\n";
}

std::string counts_table(const Verdict& verdict) {
  std::string text = "<table class=counts>\n<tr><th>violation</th><th>count</th></tr>\n";
  for (std::size_t kind = 0; kind < kViolationKinds; ++kind) {
    // Taken from the verdict's own counts, and classes with a count of zero are listed too.
    const std::size_t count = verdict.counts[kind];
    text += std::string(count > 0 ? "<tr class=bad>" : "<tr>") + "<td>" +
            std::string(violation_name(static_cast<Violation>(kind))) + "</td><td>" +
            std::to_string(count) + "</td></tr>\n";
  }
  return text + "</table>\n";
}

std::string message_text(const History& history, const Finding& finding) {
  // A finding without a message, or with an index the history does not hold, gets no message text.
  if (!finding.message || *finding.message >= history.messages.size()) {
    return {};
  }
  const Message& message = history.messages[*finding.message];
  std::string text = message.tag.empty() ? "" : "<code>" + shown(message.tag, 120) + "</code> ";
  return text + "(sender " + std::to_string(message.sender) + ", message " +
         std::to_string(message.sequence) + ", to " + shown(message.perch, 80) + ") ";
}

std::string run_entry(const History& history, std::size_t finding, std::size_t index) {
  const Run& run = history.runs[index];
  std::string text =
      "<li><a href=\"#" + mark_id(finding, index) + "\">" + run_summary(run) + "</a> (" +
      shown(run.actor, 40) + "), started at " + offset_text(run.start_ms) + ", ran " +
      duration_text(run.end_ms - run.start_ms) + ": " + html_escaped(ending_text(run));
  if (!run.standard_error.empty()) {
    text += "; stderr: <code>" + shown(run.standard_error, 200) + "</code>";
  }
  return text + "</li>\n";
}

std::string finding_entry(const History& history, const Verdict& verdict, std::size_t finding) {
  const Finding& found = verdict.findings[finding];
  std::string text = "<li id=\"" + finding_anchor(finding) +
                     "\" value=" + std::to_string(finding + 1) + "><b>" +
                     std::string(violation_name(found.kind)) + "</b> " +
                     message_text(history, found) + shown(found.detail, kDetailBytes);
  const std::vector<std::size_t> runs = named_runs(history, found);
  if (runs.empty()) {
    return text + "</li>\n";
  }
  text += "\n<ul>\n";
  for (std::size_t shown_runs = 0; shown_runs < runs.size() && shown_runs < kRunsPerFinding;
       ++shown_runs) {
    text += run_entry(history, finding, runs[shown_runs]);
  }
  // With 14 runs, 12 are listed and this line reports 2 more.
  if (runs.size() > kRunsPerFinding) {
    text += "<li>and " + std::to_string(runs.size() - kRunsPerFinding) + " more runs</li>\n";
  }
  return text + "</ul></li>\n";
}

std::string findings_list(const History& history, const Verdict& verdict, const Layout& layout) {
  if (verdict.findings.empty()) {
    return "<p>No violations.</p>\n";
  }
  std::string text = "<ol class=findings>\n";
  // Counted in the same pass that applies the limit, so entries and remainder add up to the number
  // of findings.
  std::size_t left_out = 0;
  for (std::size_t finding = 0; finding < verdict.findings.size(); ++finding) {
    if (layout.finding_drawn[finding]) {
      text += finding_entry(history, verdict, finding);
    } else {
      ++left_out;
    }
  }
  text += "</ol>\n";
  if (left_out > 0) {
    text += "<p>" + std::to_string(left_out) +
            " more violations are counted above but neither "
            "drawn nor listed: only the first " +
            std::to_string(kTimelineFindingsPerClass) + " of each class are.</p>\n";
  }
  return text;
}

std::string title_text(const TimelineContext& context) {
  return "vesk fault run: seed " + std::to_string(context.seed) + " \xE2\x80\x94 " +
         shown(context.verdict, 80);
}

std::string summary(const History& history, const Verdict& verdict, const Layout& layout) {
  // The length shown is the latest finite time that scale_for met, not the sum of the runs.
  return "<p>" + std::to_string(history.runs.size()) + " runs over " +
         formatted("%.1f", layout.scale.end_ms / 1000) + " s; " +
         std::to_string(verdict.messages_sent) + " messages sent, " +
         std::to_string(verdict.acknowledged) + " acknowledged, " +
         std::to_string(verdict.handed_over) + " handed over; " +
         std::to_string(verdict.findings.size()) +
         (verdict.findings.size() == 1 ? " violation" : " violations") +
         ". Time runs left to right; a bar&#39;s tooltip tells its run, an outlined run links "
         "to its violation.</p>\n";
}

// The class names must match those in the markup above. Rules with two classes, such as the one
// for x inside L, outrank the general rule for paths in L and so recolour a bar. An outline has no
// fill, so pointer-events is what makes its inside clickable, and the target rules highlight
// whatever a link has jumped to.
constexpr std::string_view kStyle = R"(<style>
body{font:13px/1.4 sans-serif;margin:16px;color:#222;background:#fff}
h1{font-size:18px;margin:0 0 4px}
h2{font-size:15px;margin:18px 0 6px}
code{font-size:12px;background:#f3f3f3;word-break:break-all}
.legend span{display:inline-block;margin-right:14px;white-space:nowrap}
.legend svg{vertical-align:middle}
.tl{display:flex;border:1px solid #ccc}
.names{flex:none;background:#f4f4f4;border-right:1px solid #ccc}
.scroll{overflow-x:auto;flex:auto}
.n{font-size:12px;fill:#222}
.t{font-size:11px;fill:#555;text-anchor:middle}
.s{fill:#f6f6f6}
.grid{stroke:#ddd;fill:none}
.L path{stroke:#3a9a4a;stroke-width:12px;fill:none}
.L .x{stroke:#e8a33a}
.L .k{stroke:#4f7fd0}
.L .c{stroke:#d8262e}
.L .h{stroke:#8a4fc0}
.L .sk,.sk{fill:#111;stroke:#111;stroke-width:1px}
.L .sc,.sc{fill:#fff;stroke:#111;stroke-width:1px}
.L .ev,.ev{stroke:#b00;stroke-width:2px}
.v{fill:none;stroke:#f0c;stroke-width:2.5px;pointer-events:visible}
.v:target{stroke:#000;stroke-width:4px}
.df{fill:#e6b800;fill-opacity:.15}
.dff{fill:#e6b800;fill-opacity:.7}
.counts{border-collapse:collapse}
.counts td,.counts th{border:1px solid #ccc;padding:1px 8px;text-align:left}
.counts td+td{text-align:right}
.bad td{color:#b00;font-weight:bold}
.findings li{margin:4px 0}
li:target{background:#fde}
</style>
)";

}  // namespace

std::string render_timeline(const History& history, const Verdict& verdict,
                            const TimelineContext& context) {
  // Built once and passed to every part, so the picture, the summary and the list agree on the
  // scale and on which findings are drawn.
  const Layout layout = layout_of(history, verdict);
  // Already escaped, as it goes into both the head and the heading.
  const std::string title = title_text(context);
  std::string page = "<!DOCTYPE html>\n<html lang=en>\n<head>\n<meta charset=utf-8>\n<title>" +
                     title + "</title>\n" + std::string(kStyle) + "</head>\n<body>\n<h1>" + title +
                     "</h1>\n<p>tool: <code>" + shown(context.tool, 1000) + "</code></p>\n" +
                     summary(history, verdict, layout) + legend() +
                     picture(history, verdict, layout) + "<h2>Violations</h2>\n" +
                     counts_table(verdict) + findings_list(history, verdict, layout) +
                     "</body>\n</html>\n";
  return page;
}

}  // namespace faults
