// Every argument form of every command, with the exit code, stdout and
// stderr it gave when vesk still parsed through CLI11. A row marked Changed
// was changed on purpose, and says why; its "before" stays for the record and
// for the failure message, so that a changed row cannot quietly turn back.
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_test_util.h"

namespace vesk {
namespace {

// What one run of vesk left behind. Table rows use it both for the recorded outcome and for the
// wanted one, and the test compares all three parts, so a row that leaves out a status line on
// stderr fails just as one with a wrong exit code does. It is a plain aggregate, filled in member
// order by braces such as {0, "[]\n", ""}.
struct Result {
  // The rows expect 0, 1, 2 and 4. The code tells kinds of failure apart: "poll a b" gives 2 for
  // the extra word, "poll a --timeout 0" gives 1 because no perch a exists, and "poll alpha
  // --no-wait" with nothing pending gives 4.
  int exit_code;
  // Points at a string literal or at one of the shared help texts, which live as long as the
  // program, so nothing is owned here. Use "" for an empty stream and not null, since same() and
  // the failure trace build a std::string from it. PID and TIME are written where normalized()
  // puts them in place of a pid or a start time.
  const char* out;
  // Kept apart from `out` so that a message printed on the wrong stream is noticed: "list" with no
  // perch must put "No vesks." here and leave stdout empty, while "list --json" must print "[]" on
  // stdout and nothing here. It must not be null either.
  const char* err;
};

// Marks a row whose wanted outcome differs from the recorded one. Its presence switches the test:
// with it `now` is the expected result, without it `before` is. The test also fails a row whose
// `now` equals its `before`, so this cannot stay on a row once the difference is gone.
struct Changed {
  // Appears in the trace of a failure and is compared with nothing. Rows changed for more than one
  // reason join them with a semicolon, as in "one lowercase wording for wrong forms; did-you-mean
  // for a mistyped option".
  const char* why;
  // The whole outcome and not just the part that differs, so the exit code and the untouched
  // stream are written out again. In the "list extra" row both results have code 2 and an empty
  // stdout, and only stderr moves, from "The following argument was not expected: extra" to
  // "unexpected argument 'extra'".
  Result now;
};

// One row of the table: a command line, the state it runs in and what must come of it. Rows are
// written as nested braces, so the order of the members is part of the table, and a member put in
// ahead of `changed` would shift the braces of the rows.
struct ArgumentForm {
  // The words after "vesk", one element per word, so spaces and empty words are tested as they
  // stand. {"poll", "a", "--timeout", " 1"} has a value with a leading space and {"poll", "alpha",
  // "--timeout", ""} an empty one, which gets a different message from "--timeout=". An empty list
  // is plain "vesk".
  std::vector<std::string> arguments;
  // The same words can end differently with and without a perch: "stop --all" prints STOPPED:all
  // alone in an empty home, and STOPPED:alpha ahead of it here. A form that parse itself refuses
  // gives the same result either way, since parse looks at no perch.
  bool with_perch;  // run in a home where `vesk setup alpha` was run first
  // In a row without `changed` this is what vesk must still do. In a row with it, this is printed
  // beside a failure and checked to differ from `now`, and the output of vesk is not compared with
  // it.
  Result before;
  // The default lets a row that must keep its recorded outcome end after `before`. A row that
  // names it writes Changed{why, {code, out, err}}. To change an outcome on purpose, add this and
  // leave `before` as it is; editing `before` instead would lose the record and the text that is
  // shown with a failure.
  std::optional<Changed> changed = std::nullopt;
};

// Help texts, shared by the forms that print them.
constexpr const char* kVeskHelpBefore =
    R"~(vesk: named perches through which sessions send each other short messages.
Usage: vesk [OPTIONS] SUBCOMMAND

Options:
  -h,--help                   Print this help message and exit
  --version                   Display program version information and exit

Subcommands:
  list                        Show every perch: id, state, pending messages, session, deferred ones, a waiting poll (tab-separated; --json for scripts)
  setup                       Register a perch so that it can receive messages
  stop                        Remove a perch and discard its pending messages; a poll waiting on it ends
  deliver                     Deliver the message on stdin (up to 1 MiB, any bytes) to a perch
  send                        Deliver the message on stdin to a perch; --deferred holds it without waking a poll
  reply                       Answer a perch that sent you a message, body on stdin
  poll                        Wait for messages to a perch, print them all and exit. A deferred message alone does not wake it. Only one poll waits per perch: a second one waits its turn
  session-resume              Name each perch a restarted session can take back, with the command that resumes it (worker perches are left out)
  cleanup-session             Remove this session's perches that no poll waits on (keeping any with pending messages) and the stale files of dead polls and deliveries
  reboot                      Restart your perch: fresh pid, start time and state, inbox kept; refuses a perch another running session or a waiting poll holds, unless --force
  live                        Live exchanges: commune (send, joining the live list), psyche-download (your perch as JSON), signoff (leave the list)

Examples:
  vesk list
  vesk setup alpha
  vesk stop alpha
  echo hello | vesk deliver alpha beta
  echo later | vesk send alpha beta --deferred
  echo thanks | vesk reply beta alpha
  vesk poll alpha --setup
  vesk session-resume
  vesk cleanup-session
  vesk reboot alpha
  echo hi | vesk live commune alpha

vesk help COMMAND prints the same as vesk COMMAND --help.

Status tokens go to stderr; exit 0 on success, 1 on failure, 2 on a wrong form, 3 when
the work was done but could not be synced to disk (SENT_UNSYNCED:, STOPPED_UNSYNCED:...):
it stands, a power cut may still undo it, and doing it again would do it twice;
4 when a poll given --timeout or --no-wait handed nothing over (TIMEOUT:ID).
)~";

// The lines of kVeskHelpBefore plus a closing "Environment:" paragraph. A later change of a
// summary belongs here and not in the recorded text. The row "--help --bogus" expects it as well,
// so help wins over an unknown option. The ~ in the raw string's delimiters lets the text hold
// quotes and parentheses freely; the text starts right after the opening parenthesis, so there is
// no blank line first, and it ends with the line feed that vesk prints.
constexpr const char* kVeskHelpNow =
    R"~(vesk: named perches through which sessions send each other short messages.
Usage: vesk [OPTIONS] SUBCOMMAND

Options:
  -h,--help                   Print this help message and exit
  --version                   Display program version information and exit

Subcommands:
  list                        Show every perch: id, state, pending messages, session, deferred ones, a waiting poll (tab-separated; --json for scripts)
  setup                       Register a perch so that it can receive messages
  stop                        Remove a perch and discard its pending messages; a poll waiting on it ends
  deliver                     Deliver the message on stdin (up to 1 MiB, any bytes) to a perch
  send                        Deliver the message on stdin to a perch; --deferred holds it without waking a poll
  reply                       Answer a perch that sent you a message, body on stdin
  poll                        Wait for messages to a perch, print them all and exit. A deferred message alone does not wake it. Only one poll waits per perch: a second one waits its turn
  session-resume              Name each perch a restarted session can take back, with the command that resumes it (worker perches are left out)
  cleanup-session             Remove this session's perches that no poll waits on (keeping any with pending messages) and the stale files of dead polls and deliveries
  reboot                      Restart your perch: fresh pid, start time and state, inbox kept; refuses a perch another running session or a waiting poll holds, unless --force
  live                        Live exchanges: commune (send, joining the live list), psyche-download (your perch as JSON), signoff (leave the list)

Examples:
  vesk list
  vesk setup alpha
  vesk stop alpha
  echo hello | vesk deliver alpha beta
  echo later | vesk send alpha beta --deferred
  echo thanks | vesk reply beta alpha
  vesk poll alpha --setup
  vesk session-resume
  vesk cleanup-session
  vesk reboot alpha
  echo hi | vesk live commune alpha

vesk help COMMAND prints the same as vesk COMMAND --help.

Status tokens go to stderr; exit 0 on success, 1 on failure, 2 on a wrong form, 3 when
the work was done but could not be synced to disk (SENT_UNSYNCED:, STOPPED_UNSYNCED:...):
it stands, a power cut may still undo it, and doing it again would do it twice;
4 when a poll given --timeout or --no-wait handed nothing over (TIMEOUT:ID).

Environment: "default: resolved" and "default: your own perch" stand for the one
perch, not a worker's, whose record carries the caller's VESK_SESSION_ID, as setup
recorded it; without one, name the perch. NBX_HOME is the state directory (unset:
~/.nbx); perches in different ones never see each other. See man vesk.
)~";

// Still expected as it stands: list has no positional and no option with a value, so none of the
// reasons for a changed help applies. It serves several ways of asking: "list --help=x", because
// is_help goes by the prefix; "list extra --help", because the extra word is only a leftover when
// parse returns help; and "list -- --help", because "--" protects nothing in a command without
// positionals.
constexpr const char* kListHelpBefore =
    R"~(Show every perch: id, state, pending messages, session, deferred ones, a waiting poll (tab-separated; --json for scripts)
Usage: vesk list [OPTIONS]

Options:
  -h,--help                   Print this help message and exit
  --json                      print one JSON array for scripts instead of lines

Example: vesk list

Output: one line per perch, tab-separated columns, under a header line of
their names when stdout is a terminal (never in a pipe or a file, so scripts
read perch lines only):
  ID        the perch id
  STATE     listener, working (a helper's perch) or unreadable (damaged record)
  PENDING   messages not yet handed over, deferred ones included
  SESSION   VESK_SESSION_ID of the session that set it up or rebooted it, - for none
  DEFERRED  how many of PENDING are deferred (they wake no poll)
  POLL      waiting while a poll waits on the perch, - when none, ? when unknown
Characters that could end a line or add a column are escaped. With no perch:
nothing on stdout, "No vesks." on stderr.
--json prints one JSON array instead (also [] with no perch), one object per
perch: id, state, pending, deferred, poll_waiting (true, false or null when
unknown), session (null for none), pid, started (null when unreadable).
)~";

// The help of a command with subcommands. parse_subcommand returns live itself with help set when
// no subcommand was named, and help_text then adds SUBCOMMAND to the usage line and lists each one
// with its summary. --as is missing from the options here because it belongs to the subcommands.
// The text did not change, so rows expect it directly, "help live --bogus" among them. "
// psyche-download" has 17 characters and gets 13 spaces.
constexpr const char* kLiveHelpBefore =
    R"~(Live exchanges: commune (send, joining the live list), psyche-download (your perch as JSON), signoff (leave the list)
Usage: vesk live [OPTIONS] SUBCOMMAND

Options:
  -h,--help                   Print this help message and exit

Subcommands:
  commune                     Send the message on stdin to a perch and put yours on the live list
  psyche-download             Print your perch's state and pending messages as JSON on stdout, consuming nothing
  signoff                     Take your perch off the live list; with true, also stop the perch

Example: echo hi | vesk live commune alpha
)~";

// Serves just as the `before` of rows that also carry kLiveCommuneHelpNow, so the output of vesk
// is not compared with it. The two differ in three places: the brackets around TARGET in the usage
// line, the value type TEXT after TARGET in its entry, and "--as TEXT". Leave those as they are,
// because the test asks that the two texts differ, and this one is what a failure shows as the
// recorded outcome.
constexpr const char* kLiveCommuneHelpBefore =
    R"~(Send the message on stdin to a perch and put yours on the live list
Usage: vesk live commune [OPTIONS] [TARGET]

Positionals:
  TARGET TEXT                 the perch to send to

Options:
  -h,--help                   Print this help message and exit
  --as TEXT                   your own perch id; default: resolved

Example: echo hi | vesk live commune alpha
)~";

// help_text leaves the brackets off a positional declared as required, prints its bare name, and
// puts the option's value_name, here ID, after "--as". "  --as ID" has 9 characters and gets 21
// spaces. Rows reach this text from both sides: in "live --help commune" parse_subcommand passes
// the request down, and in "live commune a --help" parse finds it after TARGET has been filled.
constexpr const char* kLiveCommuneHelpNow =
    R"~(Send the message on stdin to a perch and put yours on the live list
Usage: vesk live commune [OPTIONS] TARGET

Positionals:
  TARGET                      the perch to send to

Options:
  -h,--help                   Print this help message and exit
  --as ID                     your own perch id; default: resolved

Example: echo hi | vesk live commune alpha
)~";

// Has the one entry in these texts that is too long for its column: "  --no-wait Excludes:
// --timeout" has 31 characters, more than the 30 where descriptions start, so its description
// stands on the next line behind 30 spaces. help_entry still breaks a long name in that way. The
// limits are told twice here, in the entries and in the closing "Bounded:" paragraph, which
// kPollHelpNow no longer has.
constexpr const char* kPollHelpBefore =
    R"~(Wait for messages to a perch, print them all and exit. A deferred message alone does not wake it. Only one poll waits per perch: a second one waits its turn
Usage: vesk poll [OPTIONS] [ID]

Positionals:
  ID TEXT                     the perch to wait on

Options:
  -h,--help                   Print this help message and exit
  --setup                     set the perch up first (harmless if it exists)
  --timeout SECONDS           wait at most SECONDS (e.g. 0.5), then end with TIMEOUT:ID, exit 4
  --no-wait Excludes: --timeout
                              hand over what is pending now, deferred included, and return at once

Example: vesk poll alpha --setup

Output: per message a header line, the body byte for byte, then a line feed
only if the body does not end with one. The header is __FROM__:SENDER LENGTH
for a message that came while the poll waited, __REPLY_TO__:SENDER LENGTH for
one already held when it started, plus " deferred" for a deferred message;
LENGTH counts body bytes.
Wakes for a normal message and then prints every pending one, deferred
included. A second poll on the same perch waits its turn.
Ends: exit 0 after printing; STOPPED:ID (exit 0) when the perch is stopped or
its state directory removed; INTERRUPTED:ID (exit 1) on SIGTERM, SIGINT,
SIGHUP or any other signal that would end it but SIGKILL and signals 32 and
33 (kept by the C library, which end it as SIGKILL does), leaving every
message for the next poll; exit 1 with the reason on any error, leaving them
too. Never reads stdin.
Only exit 0 hands messages over. Whatever a poll printed before it ended
otherwise (interrupted, killed, failed) is not a hand-over: drop it, since
every message stays for the next poll, which prints it again. Delivery is
at least once: a consumer that keeps such output sees repeats.
Bounded: --timeout SECONDS (decimal, e.g. 0.5) waits at most that long, the
wait for its turn included; --no-wait hands over every pending message,
deferred ones too, and returns at once. When nothing was handed over they
end with TIMEOUT:ID (exit 4), leaving every message for the next poll.
)~";

// The clash of the two options appears only as words, "(not with --timeout)": help_text does not
// read exclusions_, so a pair added or dropped with add_exclusion has to be put into the
// descriptions by hand. The row "poll a --no-wait --timeout 1 --help" expects this text and exit
// 0, since parse returns for help before it looks at exclusions, whereas "poll a --setup=x --help"
// is refused first. "  --timeout SECONDS" has 19 characters and gets 11 spaces.
constexpr const char* kPollHelpNow =
    R"~(Wait for messages to a perch, print them all and exit. A deferred message alone does not wake it. Only one poll waits per perch: a second one waits its turn
Usage: vesk poll [OPTIONS] ID

Positionals:
  ID                          the perch to wait on

Options:
  -h,--help                   Print this help message and exit
  --setup                     set the perch up first (harmless if it exists)
  --timeout SECONDS           wait at most SECONDS (decimal, e.g. 0.5), the wait for its turn included; with nothing handed over by then, end with TIMEOUT:ID, exit 4
  --no-wait                   hand over what is pending now, deferred included, and return at once; with nothing pending, end with TIMEOUT:ID, exit 4 (not with --timeout)

Example: vesk poll alpha --setup

Output: per message a header line, the body byte for byte, then a line feed
only if the body does not end with one. The header is __FROM__:SENDER LENGTH
for a message that came while the poll waited, __REPLY_TO__:SENDER LENGTH for
one already held when it started, plus " deferred" for a deferred message;
LENGTH counts body bytes.
Wakes for a normal message and then prints every pending one, deferred
included. A second poll on the same perch waits its turn.
Ends: exit 0 after printing; STOPPED:ID (exit 0) when the perch is stopped or
its state directory removed; INTERRUPTED:ID (exit 1) on SIGTERM, SIGINT,
SIGHUP or any other signal that would end it but SIGKILL and signals 32 and
33 (kept by the C library, which end it as SIGKILL does), leaving every
message for the next poll; exit 1 with the reason on any error, leaving them
too. Never reads stdin.
Only exit 0 hands messages over. Whatever a poll printed before it ended
otherwise (interrupted, killed, failed) is not a hand-over: drop it, since
every message stays for the next poll, which prints it again. Delivery is
at least once: a consumer that keeps such output sees repeats.
)~";

// Differs from kSetupHelpNow in the usage line, "[ID]" against "ID", and in the entry "ID TEXT".
// The word cannot be left out: the plain "setup" row gives exit 2 and "ID is missing". The
// `required` argument of add_positional decides only how the usage line looks, and parse does not
// complain about an empty slot, so the help and the check have to be kept in step by hand.
constexpr const char* kSetupHelpBefore = R"~(Register a perch so that it can receive messages
Usage: vesk setup [OPTIONS] [ID]

Positionals:
  ID TEXT                     perch id: 1-64 of [A-Za-z0-9._-], starting alphanumeric

Options:
  -h,--help                   Print this help message and exit
  --force                     take the perch over even from another session whose process still runs, with a warning naming the one that held it

Example: vesk setup alpha

Setting up a perch that exists refreshes its record for this session. One held by
another session whose recorded process still runs is not taken over: setup fails
(exit 1) and names the session holding it, unless --force is given.
)~";

// Expected for "setup --help", "setup -h alpha" and "setup alpha --help" alike: the place of the
// help word does not matter as long as it comes before a "--". Since setup has a positional, "--"
// does switch parse to positionals only, and "setup -- --help" is taken as the perch id '--help'
// and refused with exit 1. The example and the paragraph after it are parted by one blank line,
// the way add_footer joins paragraphs.
constexpr const char* kSetupHelpNow = R"~(Register a perch so that it can receive messages
Usage: vesk setup [OPTIONS] ID

Positionals:
  ID                          perch id: 1-64 of [A-Za-z0-9._-], starting alphanumeric

Options:
  -h,--help                   Print this help message and exit
  --force                     take the perch over even from another session whose process still runs, with a warning naming the one that held it

Example: vesk setup alpha

Setting up a perch that exists refreshes its record for this session. One held by
another session whose recorded process still runs is not taken over: setup fails
(exit 1) and names the session holding it, unless --force is given.
)~";

// Differs from kStopHelpNow in a single line, "ID TEXT" against "ID"; the usage line has [ID] in
// both. One line is enough for the rows to need Changed, as texts are compared down to the last
// space, and the shorter name also moves the padding from 21 spaces to 26.
constexpr const char* kStopHelpBefore =
    R"~(Remove a perch and discard its pending messages; a poll waiting on it ends
Usage: vesk stop [OPTIONS] [ID]

Positionals:
  ID TEXT                     the perch to stop

Options:
  -h,--help                   Print this help message and exit
  --all                       stop every perch of this state directory

Example: vesk stop alpha
)~";

// ID stays in brackets because "stop --all" does without one. The help does not say that exactly
// one of the two is needed; the synopsis "vesk stop ID | vesk stop --all" and the message "give
// either ID or --all" do. That rule goes by the value of the flag and not by its presence: "stop
// --all=false" is refused like plain "stop", and "stop --all=false a" stops a.
constexpr const char* kStopHelpNow =
    R"~(Remove a perch and discard its pending messages; a poll waiting on it ends
Usage: vesk stop [OPTIONS] [ID]

Positionals:
  ID                          the perch to stop

Options:
  -h,--help                   Print this help message and exit
  --all                       stop every perch of this state directory

Example: vesk stop alpha
)~";

// Both positionals are in brackets here; in kDeliverHelpNow only TARGET loses them, since FROM
// does have a default. The padding depends on the name: "  TARGET TEXT" has 13 characters and gets
// 17 spaces, "  FROM TEXT" has 11 and gets 19, so dropping the type changes the number of spaces
// while the descriptions stay in their column.
constexpr const char* kDeliverHelpBefore =
    R"~(Deliver the message on stdin (up to 1 MiB, any bytes) to a perch
Usage: vesk deliver [OPTIONS] [TARGET] [FROM]

Positionals:
  TARGET TEXT                 the perch to deliver to
  FROM TEXT                   the sending perch id (need not be set up); default: your own perch

Options:
  -h,--help                   Print this help message and exit

Example: echo hello | vesk deliver alpha beta
)~";

// Positionals are listed in the order declared, which is also the order in which take_positional
// fills them: the first word is TARGET, the second FROM, and a third becomes a leftover. In the
// row "deliver a b --help" both are filled and the help is printed all the same, without the
// NO_PERCH message that a missing perch would bring, because the request for help is answered
// ahead of the command's own work.
constexpr const char* kDeliverHelpNow =
    R"~(Deliver the message on stdin (up to 1 MiB, any bytes) to a perch
Usage: vesk deliver [OPTIONS] TARGET [FROM]

Positionals:
  TARGET                      the perch to deliver to
  FROM                        the sending perch id (need not be set up); default: your own perch

Options:
  -h,--help                   Print this help message and exit

Example: echo hello | vesk deliver alpha beta
)~";

// The --deferred entry is the same here and in kSendHelpNow: a flag has an empty value_name, so no
// type stood after it and help_text prints its name alone. What differs is the usage line and the
// two positional entries. The rows "send --help" and "send -h" hold this pair of texts.
constexpr const char* kSendHelpBefore =
    R"~(Deliver the message on stdin to a perch; --deferred holds it without waking a poll
Usage: vesk send [OPTIONS] [TARGET] [FROM]

Positionals:
  TARGET TEXT                 the perch to deliver to
  FROM TEXT                   the sending perch id (need not be set up); default: your own perch

Options:
  -h,--help                   Print this help message and exit
  --deferred                  hold the message without waking a waiting poll; the next normal message brings it along

Example: echo later | vesk send alpha beta --deferred
)~";

// "[OPTIONS]" is written into the usage line for every command, so --deferred is not named there.
// The synopsis that usage errors print, "vesk send TARGET [FROM] [--deferred]", is a separate
// string, and a new option has to be added to it by hand while its entry here follows from the
// declaration. "  --deferred" has 12 characters and gets 18 spaces.
constexpr const char* kSendHelpNow =
    R"~(Deliver the message on stdin to a perch; --deferred holds it without waking a poll
Usage: vesk send [OPTIONS] TARGET [FROM]

Positionals:
  TARGET                      the perch to deliver to
  FROM                        the sending perch id (need not be set up); default: your own perch

Options:
  -h,--help                   Print this help message and exit
  --deferred                  hold the message without waking a waiting poll; the next normal message brings it along

Example: echo later | vesk send alpha beta --deferred
)~";

// Differs from kReplyHelpNow in the usage line and in both positional entries. The literal starts
// on the line of the declaration, where many others start on the next one; that makes no
// difference, because the text begins after the opening parenthesis and white space ahead of the R
// is not part of it.
constexpr const char* kReplyHelpBefore = R"~(Answer a perch that sent you a message, body on stdin
Usage: vesk reply [OPTIONS] [TARGET] [MY_ID]

Positionals:
  TARGET TEXT                 the perch that sent you a message
  MY_ID TEXT                  your own perch id; default: resolved

Options:
  -h,--help                   Print this help message and exit

Example: echo thanks | vesk reply beta alpha
)~";

// MY_ID keeps its brackets, since a reply without it looks for the caller's own perch. In the row
// "reply a", with no session id set, that search ends with exit 1 and "Could not determine your
// perch", not with the exit 2 of a wrong form. Brackets therefore mean that the form is accepted
// without the word, not that the command will succeed without it.
constexpr const char* kReplyHelpNow = R"~(Answer a perch that sent you a message, body on stdin
Usage: vesk reply [OPTIONS] TARGET [MY_ID]

Positionals:
  TARGET                      the perch that sent you a message
  MY_ID                       your own perch id; default: resolved

Options:
  -h,--help                   Print this help message and exit

Example: echo thanks | vesk reply beta alpha
)~";

// With no positionals, help_text leaves out that section, and the single option shown is the -h
// entry that it adds itself. The text did not change, so rows expect it directly. In
// "session-resume --help x" the x is a leftover, but parse returns the request for help without
// judging leftovers; without --help the same x gives exit 2.
constexpr const char* kSessionResumeHelpBefore =
    R"~(Name each perch a restarted session can take back, with the command that resumes it (worker perches are left out)
Usage: vesk session-resume [OPTIONS]

Options:
  -h,--help                   Print this help message and exit

Example: vesk session-resume
)~";

// Another help without options of its own. "cleanup-session --all" is an unknown option although
// stop has one of that name, because find_option searches only what this one command declared. The
// long summary stands on one line: help_text does not wrap, so a line break in a summary or a
// footer has to be in the string itself.
constexpr const char* kCleanupSessionHelpBefore =
    R"~(Remove this session's perches that no poll waits on (keeping any with pending messages) and the stale files of dead polls and deliveries
Usage: vesk cleanup-session [OPTIONS]

Options:
  -h,--help                   Print this help message and exit

Example: vesk cleanup-session
)~";

// The usage line has [ID] in both texts, so the entry "ID TEXT" is the only line that differs from
// kRebootHelpNow. The `why` in its rows names more changes than that, as the same sentence is used
// for the other commands whose help changed in this way.
constexpr const char* kRebootHelpBefore =
    R"~(Restart your perch: fresh pid, start time and state, inbox kept; refuses a perch another running session or a waiting poll holds, unless --force
Usage: vesk reboot [OPTIONS] [ID]

Positionals:
  ID TEXT                     the perch to restart; default: your own perch

Options:
  -h,--help                   Print this help message and exit
  --force                     take the perch over even from another running session or a waiting poll, with a warning naming the one that held it

Example: vesk reboot alpha

A perch whose recorded process still runs in another session, or that a poll waits
on, is not taken over: reboot fails (exit 1) and names the session holding it,
unless --force is given.
)~";

// ID may be left out: "reboot" and "reboot --force" both get through the parser and fail
// afterwards with exit 1, for want of a session id to find the perch by. The --force entry is
// worded differently from the one in the setup help, because here a waiting poll counts as a
// holder too, so the two cannot share one string.
constexpr const char* kRebootHelpNow =
    R"~(Restart your perch: fresh pid, start time and state, inbox kept; refuses a perch another running session or a waiting poll holds, unless --force
Usage: vesk reboot [OPTIONS] [ID]

Positionals:
  ID                          the perch to restart; default: your own perch

Options:
  -h,--help                   Print this help message and exit
  --force                     take the perch over even from another running session or a waiting poll, with a warning naming the one that held it

Example: vesk reboot alpha

A perch whose recorded process still runs in another session, or that a poll waits
on, is not taken over: reboot fails (exit 1) and names the session holding it,
unless --force is given.
)~";

// "--as TEXT" is the only difference from kLivePsycheDownloadHelpNow. The field names in the last
// paragraph come back in the expected output of the row "live psyche-download --as alpha", from
// vesk_id to pending_count and in the same order, so a renamed field has to be changed in the
// current help and in that row. The field unreadable is not in that output, where there is no
// message at all.
constexpr const char* kLivePsycheDownloadHelpBefore =
    R"~(Print your perch's state and pending messages as JSON on stdout, consuming nothing
Usage: vesk live psyche-download [OPTIONS]

Options:
  -h,--help                   Print this help message and exit
  --as TEXT                   your own perch id; default: resolved

Example: vesk live psyche-download

Output: one JSON object: vesk_id, state, session_id, pid, started, live, then
pending (the messages, oldest first) and pending_count; unreadable lists
message files that could not be read. Each pending message has from, time,
deferred and its body: "body" (a string) when the body is valid UTF-8;
otherwise "body_encoding": "base64" and "body_base64" with the bytes in
standard base64 (RFC 4648, padded), and no "body".
)~";

// The usage line has the full path, since add_subcommand joins the parent's path and the name.
// There is no Positionals section, so any plain word is a leftover: "live psyche-download x" says
// unexpected argument 'x', and "live psyche-download -- x" says the same because there is nothing
// for "--" to protect. Quotes inside the text, as around "body_base64", need no backslash in a raw
// string.
constexpr const char* kLivePsycheDownloadHelpNow =
    R"~(Print your perch's state and pending messages as JSON on stdout, consuming nothing
Usage: vesk live psyche-download [OPTIONS]

Options:
  -h,--help                   Print this help message and exit
  --as ID                     your own perch id; default: resolved

Example: vesk live psyche-download

Output: one JSON object: vesk_id, state, session_id, pid, started, live, then
pending (the messages, oldest first) and pending_count; unreadable lists
message files that could not be read. Each pending message has from, time,
deferred and its body: "body" (a string) when the body is valid UTF-8;
otherwise "body_encoding": "base64" and "body_base64" with the bytes in
standard base64 (RFC 4648, padded), and no "body".
)~";

// Differs from kLiveSignoffHelpNow in the entries "STOP TEXT" and "--as TEXT"; [STOP] is in
// brackets in both. The error rows of signoff changed for another reason: they name "vesk live
// signoff" where they named "vesk live", which fits the way parse sets `*reached` to the
// subcommand before it reads that command's words.
constexpr const char* kLiveSignoffHelpBefore =
    R"~(Take your perch off the live list; with true, also stop the perch
Usage: vesk live signoff [OPTIONS] [STOP]

Positionals:
  STOP TEXT                   true: also stop your perch (default: false)

Options:
  -h,--help                   Print this help message and exit
  --as TEXT                   your own perch id; default: resolved

Example: vesk live signoff true
)~";

// STOP is a positional and not a flag, so flag_value does not judge it: parse stores any word, and
// "live signoff maybe" is refused afterwards with "STOP must be true or false". It does not take a
// leftover as an id slot would: "live signoff -x" ends as an unexpected argument, while in "live
// commune -x" the "-x" is judged as the id that TARGET lacks.
constexpr const char* kLiveSignoffHelpNow =
    R"~(Take your perch off the live list; with true, also stop the perch
Usage: vesk live signoff [OPTIONS] [STOP]

Positionals:
  STOP                        true: also stop your perch (default: false)

Options:
  -h,--help                   Print this help message and exit
  --as ID                     your own perch id; default: resolved

Example: vesk live signoff true
)~";

// Rows do not build on each other, so one can be added anywhere. Many pin an edge of
// CommandArguments: "--deferred --deferred=no" may repeat a flag, "--timeout 1 --timeout 2" may
// not repeat an option, "--json=-1" is false, and "poll --timeout --no-wait a" takes "--no-wait"
// as the value. Rows that expect "VESK_SESSION_ID is not set" hold only while the child has no
// session id. A new row needs its exit code and both streams in full.
const std::vector<ArgumentForm> kForms = {
    {{},
     false,
     {2, "",
      R"~(Usage: vesk COMMAND [ARGS]... where COMMAND is list|setup|stop|deliver|send|reply|poll|session-resume|cleanup-session|reboot|live
vesk: A subcommand is required (see vesk --help)
)~"},
     Changed{
         "one lowercase wording for wrong forms",
         {2, "",
          R"~(Usage: vesk COMMAND [ARGS]... where COMMAND is list|setup|stop|deliver|send|reply|poll|session-resume|cleanup-session|reboot|live
vesk: no command given (see vesk --help)
)~"}}},
    {{"--help"},
     false,
     {0, kVeskHelpBefore, ""},
     Changed{"help: an Environment note on VESK_SESSION_ID, \"default: resolved\" and NBX_HOME",
             {0, kVeskHelpNow, ""}}},
    {{"-h"},
     false,
     {0, kVeskHelpBefore, ""},
     Changed{"help: an Environment note on VESK_SESSION_ID, \"default: resolved\" and NBX_HOME",
             {0, kVeskHelpNow, ""}}},
    {{"--version"}, false, {0, "vesk 0.1.0\n", ""}},
    {{"help"},
     false,
     {0, kVeskHelpBefore, ""},
     Changed{"help: an Environment note on VESK_SESSION_ID, \"default: resolved\" and NBX_HOME",
             {0, kVeskHelpNow, ""}}},
    {{"help", "list"}, false, {0, kListHelpBefore, ""}},
    {{"help", "live"}, false, {0, kLiveHelpBefore, ""}},
    {{"help", "live", "commune"},
     false,
     {0, kLiveCommuneHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kLiveCommuneHelpNow, ""}}},
    {{"help", "bogus"},
     false,
     {2, "",
      R"~(Usage: vesk COMMAND [ARGS]... where COMMAND is list|setup|stop|deliver|send|reply|poll|session-resume|cleanup-session|reboot|live
vesk: unknown command 'bogus' (see vesk --help)
)~"}},
    {{"help", "live", "bogus"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: unknown live subcommand 'bogus' (see vesk live --help)
)~"}},
    {{"help", "poll", "extra"},
     false,
     {0, kPollHelpBefore, ""},
     Changed{"help: --timeout and --no-wait are described once, in their entries; help: a required "
             "argument shows as required, no value type (ID TEXT), --as ID, no \"Excludes:\" line",
             {0, kPollHelpNow, ""}}},
    {{"frob"},
     false,
     {2, "",
      R"~(Usage: vesk COMMAND [ARGS]... where COMMAND is list|setup|stop|deliver|send|reply|poll|session-resume|cleanup-session|reboot|live
vesk: unknown command 'frob' (see vesk --help)
)~"}},
    {{"lsit"},
     false,
     {2, "",
      R"~(Usage: vesk COMMAND [ARGS]... where COMMAND is list|setup|stop|deliver|send|reply|poll|session-resume|cleanup-session|reboot|live
vesk: unknown command 'lsit'; did you mean "list"? (see vesk --help)
)~"}},
    {{"--lsit"},
     false,
     {2, "",
      R"~(Usage: vesk COMMAND [ARGS]... where COMMAND is list|setup|stop|deliver|send|reply|poll|session-resume|cleanup-session|reboot|live
vesk: unknown option '--lsit'; did you mean "list"? (see vesk --help)
)~"}},
    {{"--hlep"},
     false,
     {2, "",
      R"~(Usage: vesk COMMAND [ARGS]... where COMMAND is list|setup|stop|deliver|send|reply|poll|session-resume|cleanup-session|reboot|live
vesk: unknown option '--hlep'; did you mean "--help"? (see vesk --help)
)~"}},
    {{"--versio"},
     false,
     {2, "",
      R"~(Usage: vesk COMMAND [ARGS]... where COMMAND is list|setup|stop|deliver|send|reply|poll|session-resume|cleanup-session|reboot|live
vesk: unknown option '--versio'; did you mean "--version"? (see vesk --help)
)~"}},
    {{"-x"},
     false,
     {2, "",
      R"~(Usage: vesk COMMAND [ARGS]... where COMMAND is list|setup|stop|deliver|send|reply|poll|session-resume|cleanup-session|reboot|live
vesk: unknown option '-x' (see vesk --help)
)~"}},
    {{"--bogus", "list"},
     false,
     {2, "", R"~(Usage: vesk list [--json]
vesk list: The following argument was not expected: --bogus (see vesk list --help)
)~"},
     Changed{
         "one lowercase wording for wrong forms; an option before the command is vesk's own",
         {2, "",
          R"~(Usage: vesk COMMAND [ARGS]... where COMMAND is list|setup|stop|deliver|send|reply|poll|session-resume|cleanup-session|reboot|live
vesk: unknown option '--bogus' (see vesk --help)
)~"}}},
    {{"--version", "list"}, false, {0, "vesk 0.1.0\n", ""}},
    {{"list", "--version"},
     false,
     {2, "", R"~(Usage: vesk list [--json]
vesk list: The following argument was not expected: --version (see vesk list --help)
)~"},
     Changed{"one lowercase wording for wrong forms", {2, "", R"~(Usage: vesk list [--json]
vesk list: unknown option '--version' (see vesk list --help)
)~"}}},
    {{"--help", "list"}, false, {0, kListHelpBefore, ""}},
    {{"-h", "setup"},
     false,
     {0, kSetupHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kSetupHelpNow, ""}}},
    {{"list", "--help"}, false, {0, kListHelpBefore, ""}},
    {{"list", "-h"}, false, {0, kListHelpBefore, ""}},
    {{"list", "--bogus"},
     false,
     {2, "", R"~(Usage: vesk list [--json]
vesk list: The following argument was not expected: --bogus (see vesk list --help)
)~"},
     Changed{"one lowercase wording for wrong forms", {2, "", R"~(Usage: vesk list [--json]
vesk list: unknown option '--bogus' (see vesk list --help)
)~"}}},
    {{"list", "-z"},
     false,
     {2, "", R"~(Usage: vesk list [--json]
vesk list: The following argument was not expected: -z (see vesk list --help)
)~"},
     Changed{"one lowercase wording for wrong forms", {2, "", R"~(Usage: vesk list [--json]
vesk list: unexpected argument '-z' (see vesk list --help)
)~"}}},
    {{"setup", "--help"},
     false,
     {0, kSetupHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kSetupHelpNow, ""}}},
    {{"setup", "-h"},
     false,
     {0, kSetupHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kSetupHelpNow, ""}}},
    {{"setup", "--bogus"}, false, {2, "", R"~(Usage: vesk setup ID
vesk setup: unknown option '--bogus' (see vesk setup --help)
)~"}},
    {{"setup", "-z"},
     false,
     {1, "", "vesk setup: invalid perch id '-z': it must start with a letter or digit\n"}},
    {{"stop", "--help"},
     false,
     {0, kStopHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kStopHelpNow, ""}}},
    {{"stop", "-h"},
     false,
     {0, kStopHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kStopHelpNow, ""}}},
    {{"stop", "--bogus"}, false, {2, "", R"~(Usage: vesk stop ID | vesk stop --all
vesk stop: unknown option '--bogus' (see vesk stop --help)
)~"}},
    {{"stop", "-z"},
     false,
     {1, "", "vesk stop: invalid perch id '-z': it must start with a letter or digit\n"}},
    {{"deliver", "--help"},
     false,
     {0, kDeliverHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kDeliverHelpNow, ""}}},
    {{"deliver", "-h"},
     false,
     {0, kDeliverHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kDeliverHelpNow, ""}}},
    {{"deliver", "--bogus"}, false, {2, "", R"~(Usage: vesk deliver TARGET [FROM]
vesk deliver: unknown option '--bogus' (see vesk deliver --help)
)~"}},
    {{"deliver", "-z"},
     false,
     {1, "", "vesk deliver: invalid perch id '-z': it must start with a letter or digit\n"}},
    {{"send", "--help"},
     false,
     {0, kSendHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kSendHelpNow, ""}}},
    {{"send", "-h"},
     false,
     {0, kSendHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kSendHelpNow, ""}}},
    {{"send", "--bogus"}, false, {2, "", R"~(Usage: vesk send TARGET [FROM] [--deferred]
vesk send: unknown option '--bogus' (see vesk send --help)
)~"}},
    {{"send", "-z"},
     false,
     {1, "", "vesk send: invalid perch id '-z': it must start with a letter or digit\n"}},
    {{"reply", "--help"},
     false,
     {0, kReplyHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kReplyHelpNow, ""}}},
    {{"reply", "-h"},
     false,
     {0, kReplyHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kReplyHelpNow, ""}}},
    {{"reply", "--bogus"}, false, {2, "", R"~(Usage: vesk reply TARGET [MY_ID]
vesk reply: unknown option '--bogus' (see vesk reply --help)
)~"}},
    {{"reply", "-z"},
     false,
     {1, "", "vesk reply: invalid perch id '-z': it must start with a letter or digit\n"}},
    {{"poll", "--help"},
     false,
     {0, kPollHelpBefore, ""},
     Changed{"help: --timeout and --no-wait are described once, in their entries; help: a required "
             "argument shows as required, no value type (ID TEXT), --as ID, no \"Excludes:\" line",
             {0, kPollHelpNow, ""}}},
    {{"poll", "-h"},
     false,
     {0, kPollHelpBefore, ""},
     Changed{"help: --timeout and --no-wait are described once, in their entries; help: a required "
             "argument shows as required, no value type (ID TEXT), --as ID, no \"Excludes:\" line",
             {0, kPollHelpNow, ""}}},
    {{"poll", "--bogus"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: unknown option '--bogus' (see vesk poll --help)
)~"}},
    {{"poll", "-z"},
     false,
     {1, "", "vesk poll: invalid perch id '-z': it must start with a letter or digit\n"}},
    {{"session-resume", "--help"}, false, {0, kSessionResumeHelpBefore, ""}},
    {{"session-resume", "-h"}, false, {0, kSessionResumeHelpBefore, ""}},
    {{"session-resume", "--bogus"}, false, {2, "", R"~(Usage: vesk session-resume
vesk session-resume: unknown option '--bogus' (see vesk session-resume --help)
)~"}},
    {{"session-resume", "-z"}, false, {2, "", R"~(Usage: vesk session-resume
vesk session-resume: unexpected argument '-z' (see vesk session-resume --help)
)~"}},
    {{"cleanup-session", "--help"}, false, {0, kCleanupSessionHelpBefore, ""}},
    {{"cleanup-session", "-h"}, false, {0, kCleanupSessionHelpBefore, ""}},
    {{"cleanup-session", "--bogus"}, false, {2, "", R"~(Usage: vesk cleanup-session
vesk cleanup-session: unknown option '--bogus' (see vesk cleanup-session --help)
)~"}},
    {{"cleanup-session", "-z"}, false, {2, "", R"~(Usage: vesk cleanup-session
vesk cleanup-session: unexpected argument '-z' (see vesk cleanup-session --help)
)~"}},
    {{"reboot", "--help"},
     false,
     {0, kRebootHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kRebootHelpNow, ""}}},
    {{"reboot", "-h"},
     false,
     {0, kRebootHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kRebootHelpNow, ""}}},
    {{"reboot", "--bogus"}, false, {2, "", R"~(Usage: vesk reboot [ID] [--force]
vesk reboot: unknown option '--bogus' (see vesk reboot --help)
)~"}},
    {{"reboot", "-z"},
     false,
     {1, "", "vesk reboot: invalid perch id '-z': it must start with a letter or digit\n"}},
    {{"live", "--help"}, false, {0, kLiveHelpBefore, ""}},
    {{"live", "-h"}, false, {0, kLiveHelpBefore, ""}},
    {{"live", "--bogus"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: A subcommand is required (see vesk live --help)
)~"},
     Changed{
         "one lowercase wording for wrong forms",
         {2, "",
          R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: give one of commune, psyche-download, signoff (see vesk live --help)
)~"}}},
    {{"live", "-z"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: A subcommand is required (see vesk live --help)
)~"},
     Changed{
         "one lowercase wording for wrong forms",
         {2, "",
          R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: give one of commune, psyche-download, signoff (see vesk live --help)
)~"}}},
    {{"list"}, false, {0, "", "No vesks.\n"}},
    {{"list", "--json"}, false, {0, "[]\n", ""}},
    {{"list", "extra"},
     false,
     {2, "", R"~(Usage: vesk list [--json]
vesk list: The following argument was not expected: extra (see vesk list --help)
)~"},
     Changed{"one lowercase wording for wrong forms", {2, "", R"~(Usage: vesk list [--json]
vesk list: unexpected argument 'extra' (see vesk list --help)
)~"}}},
    {{"list", "--jsn"},
     false,
     {2, "", R"~(Usage: vesk list [--json]
vesk list: The following argument was not expected: --jsn (see vesk list --help)
)~"},
     Changed{"one lowercase wording for wrong forms; did-you-mean for a mistyped option",
             {2, "", R"~(Usage: vesk list [--json]
vesk list: unknown option '--jsn'; did you mean "--json"? (see vesk list --help)
)~"}}},
    {{"list", "--json", "extra"},
     false,
     {2, "", R"~(Usage: vesk list [--json]
vesk list: The following argument was not expected: extra (see vesk list --help)
)~"},
     Changed{"one lowercase wording for wrong forms", {2, "", R"~(Usage: vesk list [--json]
vesk list: unexpected argument 'extra' (see vesk list --help)
)~"}}},
    {{"list", "--"}, false, {0, "", "No vesks.\n"}},
    {{"list", "--", "x"},
     false,
     {2, "", R"~(Usage: vesk list [--json]
vesk list: The following argument was not expected: x (see vesk list --help)
)~"},
     Changed{"one lowercase wording for wrong forms", {2, "", R"~(Usage: vesk list [--json]
vesk list: unexpected argument 'x' (see vesk list --help)
)~"}}},
    {{"list", "-j"},
     false,
     {2, "", R"~(Usage: vesk list [--json]
vesk list: The following argument was not expected: -j (see vesk list --help)
)~"},
     Changed{"one lowercase wording for wrong forms", {2, "", R"~(Usage: vesk list [--json]
vesk list: unexpected argument '-j' (see vesk list --help)
)~"}}},
    {{"list", "--json=true"}, false, {0, "[]\n", ""}},
    {{"list", "--json", "--json"}, false, {0, "[]\n", ""}},
    {{"list"}, true, {0, "alpha\tlistener\t0\t-\t0\t-\n", ""}},
    {{"list", "--json"},
     true,
     {0,
      R"~([{"id":"alpha","state":"listener","pending":0,"deferred":0,"poll_waiting":false,"session":null,"pid":PID,"started":"TIME"}]
)~",
      ""}},
    {{"list", "--help", "extra"}, false, {0, kListHelpBefore, ""}},
    {{"setup"}, false, {2, "", R"~(Usage: vesk setup ID
vesk setup: ID is missing (see vesk setup --help)
)~"}},
    {{"setup", "alpha"}, false, {0, "", "READY:alpha\n"}},
    {{"setup", "a", "b"}, false, {2, "", R"~(Usage: vesk setup ID
vesk setup: unexpected argument 'b' (see vesk setup --help)
)~"}},
    {{"setup", "a", "--bogus"}, false, {2, "", R"~(Usage: vesk setup ID
vesk setup: unknown option '--bogus' (see vesk setup --help)
)~"}},
    {{"setup", "-x"},
     false,
     {1, "", "vesk setup: invalid perch id '-x': it must start with a letter or digit\n"}},
    {{"setup", "--", "-x"},
     false,
     {1, "", "vesk setup: invalid perch id '-x': it must start with a letter or digit\n"}},
    {{"setup", "--", "alpha"}, false, {0, "", "READY:alpha\n"}},
    {{"setup", "--force", "alpha"}, false, {0, "", "READY:alpha\n"}},
    {{"setup", "alpha", "--force"}, false, {0, "", "READY:alpha\n"}},
    {{"setup", "--forc", "alpha"},
     false,
     {2, "", R"~(Usage: vesk setup ID
vesk setup: unknown option '--forc' (see vesk setup --help)
)~"},
     Changed{"did-you-mean for a mistyped option", {2, "", R"~(Usage: vesk setup ID
vesk setup: unknown option '--forc'; did you mean "--force"? (see vesk setup --help)
)~"}}},
    {{"setup", "../x"},
     false,
     {1, "", "vesk setup: invalid perch id '../x': it must start with a letter or digit\n"}},
    {{"setup", "alpha", "--help"},
     false,
     {0, kSetupHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kSetupHelpNow, ""}}},
    {{"setup", "--force"}, false, {2, "", R"~(Usage: vesk setup ID
vesk setup: ID is missing (see vesk setup --help)
)~"}},
    {{"setup", "alpha"}, true, {0, "", "READY:alpha\n"}},
    {{"setup", "--force=1", "alpha"}, false, {0, "", "READY:alpha\n"}},
    {{"setup", "alpha", "-"}, false, {2, "", R"~(Usage: vesk setup ID
vesk setup: unexpected argument '-' (see vesk setup --help)
)~"}},
    {{"setup", "-"},
     false,
     {1, "", "vesk setup: invalid perch id '-': it must start with a letter or digit\n"}},
    {{"stop"}, false, {2, "", R"~(Usage: vesk stop ID | vesk stop --all
vesk stop: give either ID or --all (see vesk stop --help)
)~"}},
    {{"stop", "a"}, false, {0, "", "STOPPED:a\n"}},
    {{"stop", "--all"}, false, {0, "", "STOPPED:all\n"}},
    {{"stop", "a", "--all"}, false, {2, "", R"~(Usage: vesk stop ID | vesk stop --all
vesk stop: give either ID or --all (see vesk stop --help)
)~"}},
    {{"stop", "-x"},
     false,
     {1, "", "vesk stop: invalid perch id '-x': it must start with a letter or digit\n"}},
    {{"stop", "--", "-x"},
     false,
     {1, "", "vesk stop: invalid perch id '-x': it must start with a letter or digit\n"}},
    {{"stop", "a", "b"}, false, {2, "", R"~(Usage: vesk stop ID | vesk stop --all
vesk stop: unexpected argument 'b' (see vesk stop --help)
)~"}},
    {{"stop", "alpha"}, true, {0, "", "STOPPED:alpha\n"}},
    {{"stop", "--all"}, true, {0, "", R"~(STOPPED:alpha
STOPPED:all
)~"}},
    {{"stop", "--al"},
     false,
     {2, "", R"~(Usage: vesk stop ID | vesk stop --all
vesk stop: unknown option '--al' (see vesk stop --help)
)~"},
     Changed{"did-you-mean for a mistyped option", {2, "", R"~(Usage: vesk stop ID | vesk stop --all
vesk stop: unknown option '--al'; did you mean "--all"? (see vesk stop --help)
)~"}}},
    {{"deliver"}, false, {2, "", R"~(Usage: vesk deliver TARGET [FROM]
vesk deliver: TARGET is missing (see vesk deliver --help)
)~"}},
    {{"deliver", "a"},
     false,
     {1, "",
      "vesk deliver: Could not determine your perch: VESK_SESSION_ID is not set; name it "
      "explicitly: vesk send TARGET FROM\n"}},
    {{"deliver", "a", "b", "c"}, false, {2, "", R"~(Usage: vesk deliver TARGET [FROM]
vesk deliver: unexpected argument 'c' (see vesk deliver --help)
)~"}},
    {{"deliver", "a", "b", "--deferred"}, false, {2, "", R"~(Usage: vesk deliver TARGET [FROM]
vesk deliver: unknown option '--deferred' (see vesk deliver --help)
)~"}},
    {{"deliver", "-x"},
     false,
     {1, "", "vesk deliver: invalid perch id '-x': it must start with a letter or digit\n"}},
    {{"deliver", "a", "-x"},
     false,
     {1, "", "vesk deliver: invalid perch id '-x': it must start with a letter or digit\n"}},
    {{"deliver", "--", "a"},
     false,
     {1, "",
      "vesk deliver: Could not determine your perch: VESK_SESSION_ID is not set; name it "
      "explicitly: vesk send TARGET FROM\n"}},
    {{"deliver", "a", "--bogus"}, false, {2, "", R"~(Usage: vesk deliver TARGET [FROM]
vesk deliver: unknown option '--bogus' (see vesk deliver --help)
)~"}},
    {{"deliver", "alpha", "beta"}, true, {0, "", "SENT:alpha\n"}},
    {{"deliver", "alpha"},
     true,
     {1, "",
      "vesk deliver: Could not determine your perch: VESK_SESSION_ID is not set; name it "
      "explicitly: vesk send TARGET FROM\n"}},
    {{"deliver", "nosuch", "beta"},
     false,
     {1, "", "NO_PERCH:nosuch (no perch 'nosuch' is set up; create it with: vesk setup nosuch)\n"}},
    {{"deliver", "--", "-x", "b"},
     false,
     {1, "", "vesk deliver: invalid perch id '-x': it must start with a letter or digit\n"}},
    {{"deliver", "a", "--", "-x"},
     false,
     {1, "", "vesk deliver: invalid perch id '-x': it must start with a letter or digit\n"}},
    {{"deliver", "--", "a", "b", "c"}, false, {2, "", R"~(Usage: vesk deliver TARGET [FROM]
vesk deliver: unexpected argument 'c' (see vesk deliver --help)
)~"}},
    {{"send"}, false, {2, "", R"~(Usage: vesk send TARGET [FROM] [--deferred]
vesk send: TARGET is missing (see vesk send --help)
)~"}},
    {{"send", "a", "b", "--deferred"},
     false,
     {1, "", "NO_PERCH:a (no perch 'a' is set up; create it with: vesk setup a)\n"}},
    {{"send", "a", "b", "c"}, false, {2, "", R"~(Usage: vesk send TARGET [FROM] [--deferred]
vesk send: unexpected argument 'c' (see vesk send --help)
)~"}},
    {{"send", "--deferred"}, false, {2, "", R"~(Usage: vesk send TARGET [FROM] [--deferred]
vesk send: TARGET is missing (see vesk send --help)
)~"}},
    {{"send", "alpha", "beta", "--deferred"},
     true,
     {0, "", "SENT:alpha (deferred: it wakes no poll until a normal message comes)\n"}},
    {{"send", "--deferred", "alpha", "beta"},
     true,
     {0, "", "SENT:alpha (deferred: it wakes no poll until a normal message comes)\n"}},
    {{"send", "alpha", "beta"}, true, {0, "", "SENT:alpha\n"}},
    {{"send", "a", "--defered"},
     false,
     {2, "", R"~(Usage: vesk send TARGET [FROM] [--deferred]
vesk send: unknown option '--defered' (see vesk send --help)
)~"},
     Changed{"did-you-mean for a mistyped option",
             {2, "", R"~(Usage: vesk send TARGET [FROM] [--deferred]
vesk send: unknown option '--defered'; did you mean "--deferred"? (see vesk send --help)
)~"}}},
    {{"send", "-x", "b", "--deferred"},
     false,
     {1, "", "vesk send: invalid perch id '-x': it must start with a letter or digit\n"}},
    {{"reply"}, false, {2, "", R"~(Usage: vesk reply TARGET [MY_ID]
vesk reply: TARGET is missing (see vesk reply --help)
)~"}},
    {{"reply", "a"},
     false,
     {1, "",
      "vesk reply: Could not determine your perch: VESK_SESSION_ID is not set; name it explicitly: "
      "vesk reply TARGET MY_ID\n"}},
    {{"reply", "a", "b", "c"}, false, {2, "", R"~(Usage: vesk reply TARGET [MY_ID]
vesk reply: unexpected argument 'c' (see vesk reply --help)
)~"}},
    {{"reply", "-x"},
     false,
     {1, "", "vesk reply: invalid perch id '-x': it must start with a letter or digit\n"}},
    {{"reply", "a", "-x"},
     false,
     {1, "", "vesk reply: invalid perch id '-x': it must start with a letter or digit\n"}},
    {{"reply", "beta", "alpha"},
     true,
     {1, "", "NO_MESSAGES:beta (alpha has no message from beta to reply to)\n"}},
    {{"reply", "a", "b", "--deferred"}, false, {2, "", R"~(Usage: vesk reply TARGET [MY_ID]
vesk reply: unknown option '--deferred' (see vesk reply --help)
)~"}},
    {{"poll"}, false, {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: ID is missing (see vesk poll --help)
)~"}},
    {{"poll", "a", "b"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: unexpected argument 'b' (see vesk poll --help)
)~"}},
    {{"poll", "a", "--timeout"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout: 1 required TEXT missing (see vesk poll --help)
)~"},
     Changed{"one lowercase wording for wrong forms",
             {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout needs a value: --timeout SECONDS (see vesk poll --help)
)~"}}},
    {{"poll", "a", "--timeout", "0"},
     false,
     {1, "", "NO_PERCH:a (no perch 'a' is set up; create it with: vesk setup a)\n"}},
    {{"poll", "a", "--timeout", "x"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout takes a number of seconds >= 0, such as 5 or 0.5, not 'x' (see vesk poll --help)
)~"}},
    {{"poll", "a", "--no-wait", "--timeout", "1"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout excludes --no-wait (see vesk poll --help)
)~"}},
    {{"poll", "a", "--timeout=1", "--no-wait"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout excludes --no-wait (see vesk poll --help)
)~"}},
    {{"poll", "a", "--timeout", "1", "--no-wait"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout excludes --no-wait (see vesk poll --help)
)~"}},
    {{"poll", "--setup", "alpha", "--no-wait"},
     false,
     {4, "", "TIMEOUT:alpha (nothing to hand over; pending messages stay for the next poll)\n"}},
    {{"poll", "a", "--timout", "1"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: unknown option '--timout' (see vesk poll --help)
)~"},
     Changed{"did-you-mean for a mistyped option",
             {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: unknown option '--timout'; did you mean "--timeout"? (see vesk poll --help)
)~"}}},
    {{"poll", "-x"},
     false,
     {1, "", "vesk poll: invalid perch id '-x': it must start with a letter or digit\n"}},
    {{"poll", "a", "--timeout", "-1"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout takes a number of seconds >= 0, such as 5 or 0.5, not '-1' (see vesk poll --help)
)~"}},
    {{"poll", "alpha", "--no-wait"},
     true,
     {4, "", "TIMEOUT:alpha (nothing to hand over; pending messages stay for the next poll)\n"}},
    {{"poll", "alpha", "--timeout=0"},
     true,
     {4, "", "TIMEOUT:alpha (nothing to hand over; pending messages stay for the next poll)\n"}},
    {{"poll", "alpha", "--timeout", "0.01"},
     true,
     {4, "", "TIMEOUT:alpha (nothing to hand over; pending messages stay for the next poll)\n"}},
    {{"poll", "a", "--no-wait", "--no-wait"},
     false,
     {1, "", "NO_PERCH:a (no perch 'a' is set up; create it with: vesk setup a)\n"}},
    {{"poll", "a", "--timeout", "1", "--timeout", "2"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout: At Most 1 required but received 2 (see vesk poll --help)
)~"},
     Changed{"one lowercase wording for wrong forms",
             {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout is given more than once (see vesk poll --help)
)~"}}},
    {{"poll", "--no-wait"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: ID is missing (see vesk poll --help)
)~"}},
    {{"poll", "--timeout", "1"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: ID is missing (see vesk poll --help)
)~"}},
    {{"poll", "a", "--nowait"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: unknown option '--nowait' (see vesk poll --help)
)~"},
     Changed{"did-you-mean for a mistyped option",
             {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: unknown option '--nowait'; did you mean "--no-wait"? (see vesk poll --help)
)~"}}},
    {{"poll", "a", "--setup=x"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: Could not convert: --setup = x (see vesk poll --help)
)~"},
     Changed{"one lowercase wording for wrong forms",
             {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --setup takes true or false, not 'x' (see vesk poll --help)
)~"}}},
    {{"poll", "alpha", "--timeout", ""},
     true,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout takes a number of seconds >= 0, such as 5 or 0.5, not '' (see vesk poll --help)
)~"}},
    {{"poll", "--timeout", "--no-wait", "a"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout takes a number of seconds >= 0, such as 5 or 0.5, not '--no-wait' (see vesk poll --help)
)~"}},
    {{"poll", "a", "--timeout", "nan"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout takes a number of seconds >= 0, such as 5 or 0.5, not 'nan' (see vesk poll --help)
)~"}},
    {{"poll", "--", "-x"},
     false,
     {1, "", "vesk poll: invalid perch id '-x': it must start with a letter or digit\n"}},
    {{"poll", "a", "--set"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: unknown option '--set' (see vesk poll --help)
)~"},
     Changed{"did-you-mean for a mistyped option",
             {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: unknown option '--set'; did you mean "--setup"? (see vesk poll --help)
)~"}}},
    {{"session-resume"}, false, {0, "", "No perches to resume.\n"}},
    {{"session-resume", "x"}, false, {2, "", R"~(Usage: vesk session-resume
vesk session-resume: unexpected argument 'x' (see vesk session-resume --help)
)~"}},
    {{"session-resume", "--", "x"},
     false,
     {2, "", R"~(Usage: vesk session-resume
vesk session-resume: The following argument was not expected: x (see vesk session-resume --help)
)~"},
     Changed{"one lowercase wording for wrong forms", {2, "", R"~(Usage: vesk session-resume
vesk session-resume: unexpected argument 'x' (see vesk session-resume --help)
)~"}}},
    {{"session-resume"}, true, {0, "alpha\tvesk reboot alpha && vesk poll alpha\n", ""}},
    {{"cleanup-session"},
     false,
     {0, "", R"~(vesk cleanup-session: VESK_SESSION_ID is not set, so no perch was removed
Nothing to clean up.
)~"},
     Changed{
         "without a session id it says what it left, never that nothing was to do",
         {0, "",
          R"~(vesk cleanup-session: VESK_SESSION_ID is not set, so no perch would have been removed; set it to the ending session's id to remove that session's perches
)~"}}},
    {{"cleanup-session", "x"}, false, {2, "", R"~(Usage: vesk cleanup-session
vesk cleanup-session: unexpected argument 'x' (see vesk cleanup-session --help)
)~"}},
    {{"cleanup-session", "--all"}, false, {2, "", R"~(Usage: vesk cleanup-session
vesk cleanup-session: unknown option '--all' (see vesk cleanup-session --help)
)~"}},
    {{"reboot"},
     false,
     {1, "",
      "vesk reboot: Could not determine your perch: VESK_SESSION_ID is not set; name it "
      "explicitly: vesk reboot ID\n"}},
    {{"reboot", "a"},
     false,
     {1, "", "NO_PERCH:a (no perch 'a' is set up; create it with: vesk setup a)\n"}},
    {{"reboot", "a", "b"}, false, {2, "", R"~(Usage: vesk reboot [ID] [--force]
vesk reboot: unexpected argument 'b' (see vesk reboot --help)
)~"}},
    {{"reboot", "--force"},
     false,
     {1, "",
      "vesk reboot: Could not determine your perch: VESK_SESSION_ID is not set; name it "
      "explicitly: vesk reboot ID\n"}},
    {{"reboot", "-x"},
     false,
     {1, "", "vesk reboot: invalid perch id '-x': it must start with a letter or digit\n"}},
    {{"reboot", "alpha"}, true, {0, "", "REBOOTED:alpha\n"}},
    {{"reboot", "alpha", "--force"}, true, {0, "", "REBOOTED:alpha\n"}},
    {{"reboot", "--forse", "a"},
     false,
     {2, "", R"~(Usage: vesk reboot [ID] [--force]
vesk reboot: unknown option '--forse' (see vesk reboot --help)
)~"},
     Changed{"did-you-mean for a mistyped option", {2, "", R"~(Usage: vesk reboot [ID] [--force]
vesk reboot: unknown option '--forse'; did you mean "--force"? (see vesk reboot --help)
)~"}}},
    {{"live"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: A subcommand is required (see vesk live --help)
)~"},
     Changed{
         "one lowercase wording for wrong forms",
         {2, "",
          R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: give one of commune, psyche-download, signoff (see vesk live --help)
)~"}}},
    {{"live", "bogus"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: unknown live subcommand 'bogus' (see vesk live --help)
)~"}},
    {{"live", "comune"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: unknown live subcommand 'comune'; did you mean "commune"? (see vesk live --help)
)~"}},
    {{"live", "commune"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: TARGET is missing (see vesk live --help)
)~"},
     Changed{"live subcommands name themselves, with their own usage",
             {2, "", R"~(Usage: vesk live commune TARGET [--as ID]
vesk live commune: TARGET is missing (see vesk live commune --help)
)~"}}},
    {{"live", "commune", "a"},
     false,
     {1, "",
      "vesk live: Could not determine your perch: VESK_SESSION_ID is not set; name it explicitly: "
      "vesk live commune TARGET --as ID\n"},
     Changed{"live subcommands name themselves, with their own usage",
             {1, "",
              "vesk live commune: Could not determine your perch: VESK_SESSION_ID is not set; name "
              "it explicitly: vesk live commune TARGET --as ID\n"}}},
    {{"live", "commune", "a", "b"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: unexpected argument 'b' (see vesk live --help)
)~"},
     Changed{"live subcommands name themselves, with their own usage",
             {2, "", R"~(Usage: vesk live commune TARGET [--as ID]
vesk live commune: unexpected argument 'b' (see vesk live commune --help)
)~"}}},
    {{"live", "commune", "--as"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: --as: 1 required TEXT missing (see vesk live --help)
)~"},
     Changed{"one lowercase wording for wrong forms; live subcommands name themselves, with their "
             "own usage",
             {2, "", R"~(Usage: vesk live commune TARGET [--as ID]
vesk live commune: --as needs a value: --as ID (see vesk live commune --help)
)~"}}},
    {{"live", "commune", "a", "--as", "-x"},
     false,
     {1, "", "vesk live: invalid perch id '-x': it must start with a letter or digit\n"},
     Changed{"live subcommands name themselves, with their own usage",
             {1, "",
              "vesk live commune: invalid perch id '-x': it must start with a letter or digit\n"}}},
    {{"live", "commune", "a", "--as", "alpha"},
     true,
     {1, "", "NO_PERCH:a (no perch 'a' is set up; create it with: vesk setup a)\n"}},
    {{"live", "commune", "alpha", "--as", "alpha"}, true, {0, "", "COMMUNED:alpha\n"}},
    {{"live", "commune", "-x"},
     false,
     {1, "", "vesk live: invalid perch id '-x': it must start with a letter or digit\n"},
     Changed{"live subcommands name themselves, with their own usage",
             {1, "",
              "vesk live commune: invalid perch id '-x': it must start with a letter or digit\n"}}},
    {{"live", "commune", "--bogus"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: unknown option '--bogus' (see vesk live --help)
)~"},
     Changed{"live subcommands name themselves, with their own usage",
             {2, "", R"~(Usage: vesk live commune TARGET [--as ID]
vesk live commune: unknown option '--bogus' (see vesk live commune --help)
)~"}}},
    {{"live", "commune", "--help"},
     false,
     {0, kLiveCommuneHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kLiveCommuneHelpNow, ""}}},
    {{"live", "commune", "-h"},
     false,
     {0, kLiveCommuneHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kLiveCommuneHelpNow, ""}}},
    {{"live", "psyche-download"},
     false,
     {1, "",
      "vesk live: Could not determine your perch: VESK_SESSION_ID is not set; name it explicitly: "
      "vesk live psyche-download --as ID\n"},
     Changed{"live subcommands name themselves, with their own usage",
             {1, "",
              "vesk live psyche-download: Could not determine your perch: VESK_SESSION_ID is not "
              "set; name it explicitly: vesk live psyche-download --as ID\n"}}},
    {{"live", "psyche-download", "x"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: unexpected argument 'x' (see vesk live --help)
)~"},
     Changed{"live subcommands name themselves, with their own usage",
             {2, "", R"~(Usage: vesk live psyche-download [--as ID]
vesk live psyche-download: unexpected argument 'x' (see vesk live psyche-download --help)
)~"}}},
    {{"live", "psyche-download", "--as", "alpha"},
     true,
     {0,
      R"~({"vesk_id":"alpha","state":"listener","session_id":"","pid":PID,"started":"TIME","live":false,"pending":[],"pending_count":0}
)~",
      ""}},
    {{"live", "psyche-download", "--as", "nosuch"},
     false,
     {1, "", "NO_PERCH:nosuch (no perch 'nosuch' is set up; create it with: vesk setup nosuch)\n"}},
    {{"live", "psyche-download", "--help"},
     false,
     {0, kLivePsycheDownloadHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kLivePsycheDownloadHelpNow, ""}}},
    {{"live", "psyche-download", "--bogus"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: unknown option '--bogus' (see vesk live --help)
)~"},
     Changed{"live subcommands name themselves, with their own usage",
             {2, "", R"~(Usage: vesk live psyche-download [--as ID]
vesk live psyche-download: unknown option '--bogus' (see vesk live psyche-download --help)
)~"}}},
    {{"live", "signoff"},
     false,
     {1, "",
      "vesk live: Could not determine your perch: VESK_SESSION_ID is not set; name it explicitly: "
      "vesk live signoff --as ID\n"},
     Changed{"live subcommands name themselves, with their own usage",
             {1, "",
              "vesk live signoff: Could not determine your perch: VESK_SESSION_ID is not set; name "
              "it explicitly: vesk live signoff --as ID\n"}}},
    {{"live", "signoff", "maybe"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: STOP must be true or false, not 'maybe' (see vesk live --help)
)~"},
     Changed{"live subcommands name themselves, with their own usage",
             {2, "", R"~(Usage: vesk live signoff [true|false] [--as ID]
vesk live signoff: STOP must be true or false, not 'maybe' (see vesk live signoff --help)
)~"}}},
    {{"live", "signoff", "true", "extra"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: unexpected argument 'extra' (see vesk live --help)
)~"},
     Changed{"live subcommands name themselves, with their own usage",
             {2, "", R"~(Usage: vesk live signoff [true|false] [--as ID]
vesk live signoff: unexpected argument 'extra' (see vesk live signoff --help)
)~"}}},
    {{"live", "signoff", "--as", "alpha"},
     true,
     {0, "", "SIGNED_OFF:alpha (it was not on the live list)\n"}},
    {{"live", "signoff", "true", "--as", "alpha"},
     true,
     {0, "", R"~(SIGNED_OFF:alpha (it was not on the live list)
STOPPED:alpha
)~"}},
    {{"live", "signoff", "false", "--as", "alpha"},
     true,
     {0, "", "SIGNED_OFF:alpha (it was not on the live list)\n"}},
    {{"live", "signoff", "--help"},
     false,
     {0, kLiveSignoffHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kLiveSignoffHelpNow, ""}}},
    {{"live", "signoff", "--bogus"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: unknown option '--bogus' (see vesk live --help)
)~"},
     Changed{"live subcommands name themselves, with their own usage",
             {2, "", R"~(Usage: vesk live signoff [true|false] [--as ID]
vesk live signoff: unknown option '--bogus' (see vesk live signoff --help)
)~"}}},
    {{"live", "signoff", "--as"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: --as: 1 required TEXT missing (see vesk live --help)
)~"},
     Changed{"one lowercase wording for wrong forms; live subcommands name themselves, with their "
             "own usage",
             {2, "", R"~(Usage: vesk live signoff [true|false] [--as ID]
vesk live signoff: --as needs a value: --as ID (see vesk live signoff --help)
)~"}}},
    {{"live", "--as", "alpha"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: A subcommand is required (see vesk live --help)
)~"},
     Changed{
         "one lowercase wording for wrong forms; the word after live is its subcommand",
         {2, "",
          R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: unknown live subcommand 'alpha' (see vesk live --help)
)~"}}},
    {{"live", "commune", "--as=alpha", "alpha"}, true, {0, "", "COMMUNED:alpha\n"}},
    {{"live", "-x"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: A subcommand is required (see vesk live --help)
)~"},
     Changed{
         "one lowercase wording for wrong forms",
         {2, "",
          R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: give one of commune, psyche-download, signoff (see vesk live --help)
)~"}}},
    {{"live", "psyche-download", "--", "x"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: The following argument was not expected: x (see vesk live --help)
)~"},
     Changed{"one lowercase wording for wrong forms; live subcommands name themselves, with their "
             "own usage",
             {2, "", R"~(Usage: vesk live psyche-download [--as ID]
vesk live psyche-download: unexpected argument 'x' (see vesk live psyche-download --help)
)~"}}},
    {{"live", "commune", "--", "-x"},
     false,
     {1, "", "vesk live: invalid perch id '-x': it must start with a letter or digit\n"},
     Changed{"live subcommands name themselves, with their own usage",
             {1, "",
              "vesk live commune: invalid perch id '-x': it must start with a letter or digit\n"}}},
    {{"live", "signoff", "--", "true"},
     false,
     {1, "",
      "vesk live: Could not determine your perch: VESK_SESSION_ID is not set; name it explicitly: "
      "vesk live signoff --as ID\n"},
     Changed{"live subcommands name themselves, with their own usage",
             {1, "",
              "vesk live signoff: Could not determine your perch: VESK_SESSION_ID is not set; name "
              "it explicitly: vesk live signoff --as ID\n"}}},
    {{"live", "commune", "a", "--as", "b", "--as", "c"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: --as: At Most 1 required but received 2 (see vesk live --help)
)~"},
     Changed{"one lowercase wording for wrong forms; live subcommands name themselves, with their "
             "own usage",
             {2, "", R"~(Usage: vesk live commune TARGET [--as ID]
vesk live commune: --as is given more than once (see vesk live commune --help)
)~"}}},
    {{"list", "--json=false"}, false, {0, "", "No vesks.\n"}},
    {{"list", "--json=2"}, false, {0, "[]\n", ""}},
    {{"list", "--json=-1"}, false, {0, "", "No vesks.\n"}},
    {{"list", "--json="}, false, {0, "[]\n", ""}},
    {{"list", "--json=x"},
     false,
     {2, "", R"~(Usage: vesk list [--json]
vesk list: Could not convert: --json = x (see vesk list --help)
)~"},
     Changed{"one lowercase wording for wrong forms", {2, "", R"~(Usage: vesk list [--json]
vesk list: --json takes true or false, not 'x' (see vesk list --help)
)~"}}},
    {{"list", "--json=no"}, false, {0, "", "No vesks.\n"}},
    {{"setup", "-h", "alpha"},
     false,
     {0, kSetupHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kSetupHelpNow, ""}}},
    {{"deliver", "a", "b", "--help"},
     false,
     {0, kDeliverHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kDeliverHelpNow, ""}}},
    {{"setup", "--", "--help"},
     false,
     {1, "", "vesk setup: invalid perch id '--help': it must start with a letter or digit\n"}},
    {{"list", "--", "--help"}, false, {0, kListHelpBefore, ""}},
    {{"setup", "help"}, false, {0, "", "READY:help\n"}},
    {{"list", "help"},
     false,
     {2, "", R"~(Usage: vesk list [--json]
vesk list: The following argument was not expected: help (see vesk list --help)
)~"},
     Changed{"one lowercase wording for wrong forms", {2, "", R"~(Usage: vesk list [--json]
vesk list: unexpected argument 'help' (see vesk list --help)
)~"}}},
    {{"--help", "--bogus"},
     false,
     {0, kVeskHelpBefore, ""},
     Changed{"help: an Environment note on VESK_SESSION_ID, \"default: resolved\" and NBX_HOME",
             {0, kVeskHelpNow, ""}}},
    {{"--version", "--bogus"}, false, {0, "vesk 0.1.0\n", ""}},
    {{"live", "--help", "commune"},
     false,
     {0, kLiveCommuneHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kLiveCommuneHelpNow, ""}}},
    {{"live", "commune", "a", "--help"},
     false,
     {0, kLiveCommuneHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kLiveCommuneHelpNow, ""}}},
    {{"poll", "a", "--timeout", "1", "--timeout", "2", "--help"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout: At Most 1 required but received 2 (see vesk poll --help)
)~"},
     Changed{"one lowercase wording for wrong forms",
             {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout is given more than once (see vesk poll --help)
)~"}}},
    {{"poll", "--help", "--timeout"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout: 1 required TEXT missing (see vesk poll --help)
)~"},
     Changed{"one lowercase wording for wrong forms",
             {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout needs a value: --timeout SECONDS (see vesk poll --help)
)~"}}},
    {{"poll", "a", "--timeout="},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout: 1 required TEXT missing (see vesk poll --help)
)~"},
     Changed{"one lowercase wording for wrong forms",
             {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout needs a value: --timeout SECONDS (see vesk poll --help)
)~"}}},
    {{"live", "commune", "--as="},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: --as: 1 required TEXT missing (see vesk live --help)
)~"},
     Changed{"one lowercase wording for wrong forms; live subcommands name themselves, with their "
             "own usage",
             {2, "", R"~(Usage: vesk live commune TARGET [--as ID]
vesk live commune: --as needs a value: --as ID (see vesk live commune --help)
)~"}}},
    {{"poll", "a", "--timeout", "1", "--timeout=2"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout: At Most 1 required but received 2 (see vesk poll --help)
)~"},
     Changed{"one lowercase wording for wrong forms",
             {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout is given more than once (see vesk poll --help)
)~"}}},
    {{"poll", "a", "--setup=x", "--help"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: Could not convert: --setup = x (see vesk poll --help)
)~"},
     Changed{"one lowercase wording for wrong forms",
             {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --setup takes true or false, not 'x' (see vesk poll --help)
)~"}}},
    {{"poll", "a", "--no-wait", "--timeout", "1", "--help"},
     false,
     {0, kPollHelpBefore, ""},
     Changed{"help: --timeout and --no-wait are described once, in their entries; help: a required "
             "argument shows as required, no value type (ID TEXT), --as ID, no \"Excludes:\" line",
             {0, kPollHelpNow, ""}}},
    {{"list", "extra", "--help"}, false, {0, kListHelpBefore, ""}},
    {{"poll", "a", "--bogus", "--timeout"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout: 1 required TEXT missing (see vesk poll --help)
)~"},
     Changed{"one lowercase wording for wrong forms",
             {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout needs a value: --timeout SECONDS (see vesk poll --help)
)~"}}},
    {{"list", "--jsn", "--bogus"},
     false,
     {2, "", R"~(Usage: vesk list [--json]
vesk list: The following arguments were not expected: --bogus --jsn (see vesk list --help)
)~"},
     Changed{"one lowercase wording for wrong forms; did-you-mean for a mistyped option",
             {2, "", R"~(Usage: vesk list [--json]
vesk list: unknown option '--jsn'; did you mean "--json"? (see vesk list --help)
)~"}}},
    {{"poll", "alpha", "--no-wait=false", "--timeout", "0"},
     true,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout excludes --no-wait (see vesk poll --help)
)~"}},
    {{"stop", "--all=false"}, false, {2, "", R"~(Usage: vesk stop ID | vesk stop --all
vesk stop: give either ID or --all (see vesk stop --help)
)~"}},
    {{"stop", "--all=false", "a"}, false, {0, "", "STOPPED:a\n"}},
    {{"setup", "alpha", "--force=x"},
     false,
     {2, "", R"~(Usage: vesk setup ID
vesk setup: Could not convert: --force = x (see vesk setup --help)
)~"},
     Changed{"one lowercase wording for wrong forms", {2, "", R"~(Usage: vesk setup ID
vesk setup: --force takes true or false, not 'x' (see vesk setup --help)
)~"}}},
    {{"live", "signoff", "true", "false"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: unexpected argument 'false' (see vesk live --help)
)~"},
     Changed{"live subcommands name themselves, with their own usage",
             {2, "", R"~(Usage: vesk live signoff [true|false] [--as ID]
vesk live signoff: unexpected argument 'false' (see vesk live signoff --help)
)~"}}},
    {{"live", "signoff", "--as", "a", "--as", "b"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: --as: At Most 1 required but received 2 (see vesk live --help)
)~"},
     Changed{"one lowercase wording for wrong forms; live subcommands name themselves, with their "
             "own usage",
             {2, "", R"~(Usage: vesk live signoff [true|false] [--as ID]
vesk live signoff: --as is given more than once (see vesk live signoff --help)
)~"}}},
    {{"list", "--help=x"}, false, {0, kListHelpBefore, ""}},
    {{"setup", "--", "a", "b"}, false, {2, "", R"~(Usage: vesk setup ID
vesk setup: unexpected argument 'b' (see vesk setup --help)
)~"}},
    {{"stop", "--", "--all"},
     false,
     {1, "", "vesk stop: invalid perch id '--all': it must start with a letter or digit\n"}},
    {{"deliver", "--", "--bogus"},
     false,
     {1, "", "vesk deliver: invalid perch id '--bogus': it must start with a letter or digit\n"}},
    {{"live", "commune", "--as", "alpha", "--", "alpha"}, true, {0, "", "COMMUNED:alpha\n"}},
    {{"list", "--json", "--"}, false, {0, "[]\n", ""}},
    {{"-", "list"},
     false,
     {2, "", R"~(Usage: vesk list [--json]
vesk list: The following argument was not expected: - (see vesk list --help)
)~"},
     Changed{
         "one lowercase wording for wrong forms; an option before the command is vesk's own",
         {2, "",
          R"~(Usage: vesk COMMAND [ARGS]... where COMMAND is list|setup|stop|deliver|send|reply|poll|session-resume|cleanup-session|reboot|live
vesk: unknown option '-' (see vesk --help)
)~"}}},
    {{"list", "-"},
     false,
     {2, "", R"~(Usage: vesk list [--json]
vesk list: The following argument was not expected: - (see vesk list --help)
)~"},
     Changed{"one lowercase wording for wrong forms", {2, "", R"~(Usage: vesk list [--json]
vesk list: unexpected argument '-' (see vesk list --help)
)~"}}},
    {{"help", "help"},
     false,
     {2, "",
      R"~(Usage: vesk COMMAND [ARGS]... where COMMAND is list|setup|stop|deliver|send|reply|poll|session-resume|cleanup-session|reboot|live
vesk: unknown command 'help' (see vesk --help)
)~"}},
    {{"help", "--help"},
     false,
     {2, "",
      R"~(Usage: vesk COMMAND [ARGS]... where COMMAND is list|setup|stop|deliver|send|reply|poll|session-resume|cleanup-session|reboot|live
vesk: unknown command '--help' (see vesk --help)
)~"}},
    {{"help", "--bogus"},
     false,
     {2, "",
      R"~(Usage: vesk COMMAND [ARGS]... where COMMAND is list|setup|stop|deliver|send|reply|poll|session-resume|cleanup-session|reboot|live
vesk: unknown command '--bogus' (see vesk --help)
)~"}},
    {{"help", "-x"},
     false,
     {2, "",
      R"~(Usage: vesk COMMAND [ARGS]... where COMMAND is list|setup|stop|deliver|send|reply|poll|session-resume|cleanup-session|reboot|live
vesk: unknown command '-x' (see vesk --help)
)~"}},
    {{"help", "live", "commune", "extra"},
     false,
     {0, kLiveCommuneHelpBefore, ""},
     Changed{"help: a required argument shows as required, no value type (ID TEXT), --as ID, no "
             "\"Excludes:\" line",
             {0, kLiveCommuneHelpNow, ""}}},
    {{"help", "live", "--bogus"}, false, {0, kLiveHelpBefore, ""}},
    {{"poll", "a", "--timeout", "1e400"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout takes a number of seconds >= 0, such as 5 or 0.5, not '1e400' (see vesk poll --help)
)~"}},
    {{"poll", "a", "--timeout", " 1"},
     false,
     {2, "", R"~(Usage: vesk poll ID [--setup] [--timeout SECONDS | --no-wait]
vesk poll: --timeout takes a number of seconds >= 0, such as 5 or 0.5, not ' 1' (see vesk poll --help)
)~"}},
    {{"session-resume", "--help", "x"}, false, {0, kSessionResumeHelpBefore, ""}},
    {{"live", "signoff", "-x"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: unexpected argument '-x' (see vesk live --help)
)~"},
     Changed{"live subcommands name themselves, with their own usage",
             {2, "", R"~(Usage: vesk live signoff [true|false] [--as ID]
vesk live signoff: unexpected argument '-x' (see vesk live signoff --help)
)~"}}},
    {{"live", "psyche-download", "-x"},
     false,
     {2, "",
      R"~(Usage: vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; each takes --as ID
vesk live: unexpected argument '-x' (see vesk live --help)
)~"},
     Changed{"live subcommands name themselves, with their own usage",
             {2, "", R"~(Usage: vesk live psyche-download [--as ID]
vesk live psyche-download: unexpected argument '-x' (see vesk live psyche-download --help)
)~"}}},
    {{"reply", "--", "-x"},
     false,
     {1, "", "vesk reply: invalid perch id '-x': it must start with a letter or digit\n"}},
    {{"send", "a", "b", "--deferred", "--deferred=no"},
     true,
     {1, "", "NO_PERCH:a (no perch 'a' is set up; create it with: vesk setup a)\n"}},
};

// What changes from run to run: the home, a perch record's pid and time.
std::string normalized(const std::string& text, const VeskHome& home) {
  // Works on a copy, so the caller's output stays as it was. Only what vesk printed goes through
  // here: the table holds the placeholders already. Both streams get the same treatment, though
  // the pid and start time in the table stand on stdout alone.
  std::string out = text;
  // The search goes on from the place just replaced, so every occurrence is reached: with the home
  // /tmp/x, "a /tmp/x b /tmp/x" is found at 2, becomes "a $HOME b /tmp/x", and the next search
  // from 2 finds 10. It ends because each turn removes one occurrence and the placeholder brings
  // none back. That needs a path that is not empty, as an empty string is found at every position.
  for (std::size_t at = out.find(home.path().string()); at != std::string::npos;
       at = out.find(home.path().string(), at)) {
    // Cuts out the length of the path and not of the placeholder, so the rest of a longer path
    // survives: under the home /tmp/x, "/tmp/x/live" becomes "$HOME/live". No expected text in the
    // table holds $HOME, so a message that starts to name the home fails its row, and the failure
    // reads the same from run to run.
    out.replace(at, home.path().string().size(), "$HOME");
  }
  // Takes only a run of digits after the key, so the key, its place in the object and the fact
  // that a number stands there are still tested: "pid":4711 and "pid":9 both become "pid":PID,
  // while "pid":null is left alone and would fail the row. The result is no longer valid JSON,
  // since PID has no quotes, so it can be compared as text but not parsed.
  out = std::regex_replace(out, std::regex("\"pid\":[0-9]+"), "\"pid\":PID");
  // The class [^"] stops the match at the next quote; a plain .* would run on to the last quote of
  // the line and swallow fields after the time, such as "live" and "pending". A null start time is
  // not matched and would fail the row. An empty string is matched and turns into TIME, so the
  // form of the time is not tested here.
  return std::regex_replace(out, std::regex("\"started\":\"[^\"]*\""), "\"started\":\"TIME\"");
}

// Spells a row's command line for the failure trace, each word in single quotes, so that words
// with spaces and empty words can be seen: {"poll", "alpha", "--timeout", ""} gives vesk 'poll'
// 'alpha' '--timeout' ''. With no words it is just vesk. A quote inside a word is not escaped, so
// the line is for reading, and nothing compares or runs it.
std::string shown(const std::vector<std::string>& arguments) {
  std::string line = "vesk";
  for (const std::string& argument : arguments) {
    // The space goes ahead of each word, so the line has none at its end.
    line += " '" + argument + "'";
  }
  return line;
}

// Compares two results from the table with each other, to tell whether a Changed entry changes
// anything. The output of vesk does not go through here: the test checks it part by part, so that
// a failure names the part that differs.
bool same(const Result& a, const Result& b) {
  // One side of each comparison is made a std::string because == on two const char* compares
  // addresses. Two literals with the same characters may lie at different places, so a `now`
  // copied from its `before` could otherwise pass as changed. The exit codes are compared first,
  // and the strings are built only when those are equal.
  return a.exit_code == b.exit_code && std::string(a.out) == b.out && std::string(a.err) == b.err;
}

// Runs the whole table in one test. A failed EXPECT lets the loop go on, so one run reports every
// row that differs, each with its own trace. The order within a row matters: the entry itself is
// checked, then a home is made, then alpha is set up if the row asks for it, and only then does
// the form run. What is compared is the finished command's exit code and streams, so parsing and
// the command's own work are tested together.
TEST(Arguments, EachFormPrintsWhatItPrintedBeforeOrWhatItWasChangedTo) {
  for (const ArgumentForm& form : kForms) {
    // gtest adds this text to each failure reported until the end of the loop body. It is needed
    // to find the row, as all rows share the same EXPECT lines. For a changed row it holds the
    // reason and the recorded outcome as well, so the reader can see whether vesk went back to
    // `before` or does something new. The text is put together for passing rows too, so all of its
    // parts must be readable strings.
    SCOPED_TRACE(shown(form.arguments) + (form.with_perch ? " (alpha set up)" : "") +
                 (form.changed ? std::string(" changed on purpose: ") + form.changed->why +
                                     "\nbefore, exit " + std::to_string(form.before.exit_code) +
                                     ", stdout:\n" + form.before.out + "stderr:\n" + form.before.err
                               : std::string(" unchanged")));
    // Checks the table and not vesk. It stands ahead of the run so that it is reported even when
    // the setup below ends the test. Without it, a `now` copied from `before` would leave a row
    // that claims a change where there is none, and its reason would mislead whoever reads a
    // failure.
    if (form.changed) {
      // The results may share any two parts: the "--help" row differs in stdout alone and passes,
      // while a pair equal in code, stdout and stderr fails. As this is an EXPECT, the form is
      // still run and checked against `now`.
      EXPECT_FALSE(same(form.before, form.changed->now)) << "marked changed, but it is not";
    }
    // Made inside the loop, so each row has its own object, gone before the next row starts. Rows
    // rely on that: "list --json=false" expects "No vesks." although rows above it set up alpha.
    // With one object for all rows, a perch left by one form could show up in the output of a
    // later one. normalized() also takes the path from it, so it has to live until the last check
    // of the row.
    VeskHome home;
    if (form.with_perch) {
      // An ASSERT, unlike the checks below, because without alpha the row's expected outcome means
      // nothing. It returns from the test at once, so the rows after it are not run either. Only
      // the exit code is looked at; what setup prints is tested by rows of its own. In the "setup
      // alpha" row with a perch, setup runs twice on the same home and must say READY:alpha again.
      ASSERT_EQ(home.run({"setup", "alpha"}).status.code, 0);
    }
    // Every form gets the same "hi\n", as deliver, send, reply and live commune take their message
    // from stdin. The other forms get it too, so their expected output must not depend on it. No
    // row may wait without end: each poll in the table has --no-wait, a timeout of at most 0.01
    // seconds on a perch that exists, a request for help, or an error that ends it. A new poll row
    // needs one of these as well.
    proc::Output out = home.run(form.arguments, "hi\n");
    // A reference into the table and not a copy: both arms are results that live in kForms. A
    // changed row that falls back to its recorded outcome fails here, because `before` is no
    // longer an accepted answer: "list extra" must say "unexpected argument 'extra'", and the
    // earlier wording is refused.
    const Result& expected = form.changed ? form.changed->now : form.before;
    // The three checks are separate, so a wrong code does not hide a wrong text. The code is not
    // to be guessed from the streams: "cleanup-session" without a session id prints a notice on
    // stderr and must still end with 0, and "poll alpha --no-wait" with nothing pending must end
    // with 4 and not 1.
    EXPECT_EQ(out.status.code, expected.exit_code);
    // The left side is a std::string, so this compares content, and exactly: a missing line feed
    // at the end, a tab turned into spaces or one space too few in a help column fails the row.
    // The usage errors in the table expect "" here, which tests that a wrong form prints nothing
    // where a script would read data.
    EXPECT_EQ(normalized(out.standard_output, home), expected.out);
    // A usage error is two lines here: the synopsis of the command the error belongs to, then the
    // message with a pointer to that command's --help. A changed synopsis therefore fails every
    // usage-error row of its command, and those rows have to be updated together. Rows that print
    // help expect "", so a warning printed beside the help is caught too.
    EXPECT_EQ(normalized(out.standard_error, home), expected.err);
  }
}

}  // namespace
}  // namespace vesk
