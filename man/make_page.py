#!/usr/bin/env python3
"""Writes a man page from its source, taking each command's part from --help.

    make_page.py --source FILE --output FILE --name NAME --version V --date "15 Dec 2026" PROGRAM

The source is roff, kept beside the program. A line `@help WORDS...` stands
for the help of `PROGRAM WORDS... --help`, run now and turned into roff: its
usage line as a subsection heading, then its summary, arguments, options,
subcommands, example and notes. So what the page says of a command's form
is what the program says, and cannot drift from it.

Before an `@help` line, `@omit-paragraph TEXT` leaves out each paragraph of
the help that begins with TEXT, `@replace-paragraph TEXT|NEW` puts NEW in
its place, and `@omit-entry NAME|WHY` leaves out the entry of option NAME,
saying why in a comment that check_page.py reads (the test harness's
boilerplate has no place in the page).

With `--installed-dir DIR`, the program's own directory, wherever it is
named in the help (the default tool of an installed suite lies beside it),
is given as DIR, where the program is installed, so that the page says what
the installed program does, not where the build tree was.
"""

import argparse
import datetime
import os
import re
import subprocess
import sys

# "  NAME   description": the name column ends at a gap of two spaces or more.
ENTRY = re.compile(r"^  (\S.*?)(?: {2,}(\S.*))?$")
HEADING = re.compile(r"^([A-Z][A-Za-z ]{0,40}):$")


def escape(text):
    """Text for a roff line: backslashes and minus signs as roff wants them,
    and no line that starts like a request."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def quoted(text):
    return '"' + escape(text).replace('"', '\\(dq') + '"'


def entry_name(name):
    """`--as TEXT` as bold option and italic value; `-h,--help` as two flags."""
    words = name.replace(",", ", ").split(" ")
    flag, _, value = words[0].partition("=")
    head = "\\fB" + escape(flag) + "\\fR"
    if value:
        head += "=\\fI" + escape(value) + "\\fR"
    for word in words[1:]:
        if word.startswith("-"):
            head += " \\fB" + escape(word) + "\\fR"
        elif word:
            head += " \\fI" + escape(word) + "\\fR"
    return head


def run_help(program, words):
    environment = dict(os.environ, LC_ALL="C", GTEST_COLOR="no", COLUMNS="80")
    result = subprocess.run([program, *words, "--help"], capture_output=True, text=True,
                            env=environment, check=False)
    if result.returncode != 0 or not result.stdout.strip():
        sys.exit(f"make_page: `{program} {' '.join(words)} --help` exited with "
                 f"{result.returncode}: {result.stderr.strip()}")
    return result.stdout.splitlines()


class HelpPage:
    """The parts of one --help text, in order: ("usage", text), ("text", line),
    ("break",), ("heading", text), ("entry", name, [description lines]),
    ("example", text)."""

    def __init__(self, lines):
        self.parts = []
        for line in lines:
            self._add(line.rstrip())

    def _add(self, line):
        last = self.parts[-1] if self.parts else None
        if not line:
            self.parts.append(("break",))
        elif line.startswith("Usage: "):
            self.parts.append(("usage", line[len("Usage: "):]))
        elif line.startswith("Example: "):
            self.parts.append(("example", line[len("Example: "):]))
        elif HEADING.match(line) and not line.startswith(" "):
            self.parts.append(("heading", HEADING.match(line).group(1)))
        elif line.startswith("    ") and last and last[0] == "entry":
            last[2].append(line.strip())
        elif line.startswith("  ") and ENTRY.match(line):
            name, description = ENTRY.match(line).groups()
            self.parts.append(("entry", name, [description] if description else []))
        else:
            self.parts.append(("text", line.strip()))


def edited(parts, edits):
    """The parts with the source's edits made: paragraphs omitted or
    replaced, entries omitted (each leaving a comment that says why)."""
    out = []
    skipping = False
    previous = None
    for part in parts:
        kind = part[0]
        if kind == "text":
            if previous != "text":  # a paragraph begins
                skipping = False
                for edit, prefix, new in edits:
                    if edit == "paragraph" and part[1].startswith(prefix):
                        skipping = True
                        if new is not None:
                            out.append(("text", new))
            previous = kind
            if skipping:
                continue
        else:
            previous = kind
            skipping = False
        if kind == "entry":
            name = part[1].split("=")[0]
            why = [new for edit, each, new in edits if edit == "entry" and each == name]
            if why:
                out.append(("comment", f"omitted from --help: {name} ({why[0]})"))
                continue
        out.append(part)
    return out


def help_roff(program, words, edits=(), installed_dir=None):
    """The roff of `program words... --help`. A command's help (words given)
    leaves out its -h,--help entry, which the page gives once."""
    lines = run_help(program, words)
    if installed_dir:
        own = os.path.dirname(os.path.realpath(program)) + "/"
        lines = [line.replace(own, installed_dir.rstrip("/") + "/") for line in lines]
    parts = edited(HelpPage(lines).parts, edits)
    if words:
        # The command's form heads its subsection; its summary follows.
        parts.sort(key=lambda part: part[0] != "usage")
    out = []
    new_paragraph = False  # the next text line starts a paragraph
    for part in parts:
        kind = part[0]
        if kind == "usage" and words:
            out.append(".SS " + quoted(part[1].replace(" [OPTIONS]", "")))
        elif kind == "usage":
            out += [".PP", "\\fBUsage:\\fR " + escape(part[1])]
            new_paragraph = True
        elif kind == "heading" and part[1] in ("Options", "Positionals"):
            # Arguments and options read as one list under their command.
            continue
        elif kind == "heading" and (words or part[1] == "Subcommands"):
            out += [".PP", escape(part[1]) + ":"]
        elif kind == "heading":
            # A whole program's groups of flags (the test harness's).
            out.append(".SS " + quoted(part[1]))
        elif kind == "entry":
            if not (words and part[1] in ("-h,--help", "-h, --help")):
                out += [".TP", entry_name(part[1])]
                out += [escape(line) for line in part[2]] or ["\\&"]
            new_paragraph = True
        elif kind == "example":
            out += [".PP", "Example:", ".RS", ".EX", escape(part[1]), ".EE", ".RE"]
            new_paragraph = True
        elif kind == "text":
            if new_paragraph:
                out.append(".PP")
                new_paragraph = False
            out.append(escape(part[1]))
        elif kind == "break":
            new_paragraph = True
        elif kind == "comment":
            out.append('.\\" ' + part[1])
    return out


def release_date(text):
    return datetime.datetime.strptime(text, "%d %b %Y").strftime("%Y-%m-%d")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--date", required=True, help='the release date, e.g. "15 Dec 2026"')
    parser.add_argument("--installed-dir", help="where the program is installed")
    parser.add_argument("program")
    arguments = parser.parse_args()

    lines = [
        f'.\\" Made by make_page.py from {os.path.basename(arguments.source)} and the --help of '
        f"{arguments.name}; edit those, not this file.",
        f'.TH {arguments.name.upper()} 1 {release_date(arguments.date)} '
        f'"{arguments.name} {arguments.version}" "User Commands"',
        # No hyphenation (the paragraph macros restore HY): a word broken at a
        # hyphen cannot be copied whole.
        ".nr HY 0",
        ".nh",
        ".ad l",
    ]
    edits = []
    with open(arguments.source, encoding="utf-8") as source:
        for line in source.read().splitlines():
            if line.startswith("@omit-paragraph "):
                edits.append(("paragraph", line.split(" ", 1)[1], None))
            elif line.startswith("@replace-paragraph "):
                prefix, _, new = line.split(" ", 1)[1].partition("|")
                edits.append(("paragraph", prefix, new))
            elif line.startswith("@omit-entry "):
                name, _, why = line.split(" ", 1)[1].partition("|")
                edits.append(("entry", name, why))
            elif line.startswith("@help"):
                lines += help_roff(arguments.program, line.split()[1:], edits,
                                   arguments.installed_dir)
                edits = []
            else:
                lines.append(line)
    with open(arguments.output, "w", encoding="utf-8") as output:
        output.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
