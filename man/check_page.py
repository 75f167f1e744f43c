#!/usr/bin/env python3
"""Checks a man page against the program's --help.

    check_page.py [--commands] PAGE PROGRAM

Every option that `PROGRAM --help` prints must appear in PAGE. With
--commands, so must every command it lists, recursively (`vesk live` and its
own subcommands): each as a subsection whose heading starts with the command
(".SS vesk live signoff ..."), holding every option of that command's --help.
The help flag itself, which every command has, must appear once anywhere.
When man(1) is there, the page must also render without a warning.

Prints what is missing and exits 1; exits 0 when nothing is.
"""

import os
import re
import shutil
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")


def help_text(program, words):
    environment = dict(os.environ, LC_ALL="C", GTEST_COLOR="no")
    result = subprocess.run([program, *words, "--help"], capture_output=True, text=True,
                            env=environment, check=False)
    if result.returncode != 0:
        sys.exit(f"check_page: `{' '.join([program, *words])} --help` exited with "
                 f"{result.returncode}")
    return result.stdout


def options_of(text):
    """The options named in a help text's entries: the first column of each
    indented line that starts with a dash ("  -h,--help   Print...",
    "  --vesk-bin=PATH")."""
    options = set()
    for line in text.splitlines():
        stripped = line.strip()
        if line.startswith("  ") and stripped.startswith("-"):
            options.update(OPTION.findall(re.split(r" {2,}|=", stripped)[0]))
    return options


def commands_of(text):
    """The names listed under "Subcommands:"."""
    names, inside = [], False
    for line in text.splitlines():
        if not line.startswith(" "):
            inside = line.strip() == "Subcommands:"
        elif inside and line.strip():
            names.append(line.split()[0])
    return names


def plain(roff):
    """The page's words without roff: requests lose their names, escapes
    their backslashes."""
    lines = []
    for line in roff.splitlines():
        if line.startswith('.\\"'):
            continue
        if line.startswith("."):
            line = line.split(" ", 1)[1] if " " in line else ""
        line = re.sub(r"\\f[BIRP]", "", line)
        line = line.replace("\\-", "-").replace("\\&", "").replace("\\e", "\\").replace('"', "")
        lines.append(line)
    return "\n".join(lines)


def subsections(roff):
    """Each ".SS" heading, in plain words, with the plain text under it."""
    found = {}
    for block in re.split(r"^(?=\.S[SH] )", roff, flags=re.M):
        if block.startswith(".SS "):
            heading, _, body = block.partition("\n")
            found[plain(heading).strip()] = plain(block)
    return found


def mentions(text, option):
    return re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])", text) is not None


def check_commands(program, page, words, problems):
    text = help_text(program, words)
    name = " ".join([os.path.basename(program), *words])
    if words:
        sections = [body for heading, body in subsections(page).items()
                    if heading == name or heading.startswith(name + " ")]
        if not sections:
            problems.append(f"no subsection for `{name}`")
            return
        for option in sorted(options_of(text) - {"-h", "--help"}):
            if not mentions(sections[0], option):
                problems.append(f"`{name}`: option {option} missing from its subsection")
    for command in commands_of(text):
        check_commands(program, page, [*words, command], problems)


def render_warnings(page_path):
    if not shutil.which("man"):
        return []
    environment = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    result = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page_path],
                            capture_output=True, text=True, env=environment, check=False)
    return [f"man: {line}" for line in result.stderr.splitlines() if line.strip()]


def main():
    arguments = sys.argv[1:]
    recurse = "--commands" in arguments
    arguments = [argument for argument in arguments if argument != "--commands"]
    if len(arguments) != 2:
        sys.exit(__doc__)
    page_path, program = arguments
    with open(page_path, encoding="utf-8") as page_file:
        page = page_file.read()

    problems = []
    everything = plain(page)
    for option in sorted(options_of(help_text(program, []))):
        if not mentions(everything, option):
            problems.append(f"option {option} of `{os.path.basename(program)} --help` missing")
    if recurse:
        check_commands(program, page, [], problems)
    problems += render_warnings(page_path)
    for problem in problems:
        print(f"{page_path}: {problem}")
    if problems:
        sys.exit(1)
    print(f"{page_path}: every command and option of --help is there")


if __name__ == "__main__":
    main()
