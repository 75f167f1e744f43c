#!/usr/bin/env python3
"""Checks a man page against the program's --help.

    check_page.py [--commands] [--synopsis] [--in-every-synopsis OPTION]...
                  [--tests] [--forbid TEXT]... [--require TEXT]... PAGE PROGRAM

Every option that `PROGRAM --help` prints must appear in PAGE, but one the
page says it left out (a comment ".\\" omitted from --help: OPTION (why)",
which make_page.py writes).
With --synopsis, each also in one of the program's synopses (the lines of
SYNOPSIS, split at .br, that begin with its name), the test harness's
--gtest_ flags aside, which "[GoogleTest flags]" stands for; and each
--in-every-synopsis OPTION in every one of them. With --tests, every test
that `PROGRAM --gtest_list_tests` lists must be named in the TESTS section.
--forbid TEXT fails a page that holds TEXT, as roff or as plain words (a
build tree's path in the page of an installed program, a parser's artefact); --require TEXT one that does not. With
--commands, so must every command it lists, recursively (`vesk live` and its
own subcommands): each as a subsection whose heading starts with the command
(".SS vesk live signoff ..."), holding every option of that command's --help,
and no argument that the command's usage line (printed on a wrong form)
requires may show there as optional ("[ID]").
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


def required_arguments(program, words):
    """The arguments that the usage line of a wrong form shows bare, in each
    of its alternatives ("vesk stop ID | vesk stop --all" requires none)."""
    environment = dict(os.environ, LC_ALL="C")
    result = subprocess.run([program, *words, "--check-page-no-such-option"], capture_output=True,
                            text=True, env=environment, check=False)
    lines = result.stderr.splitlines()
    if not lines or not lines[0].startswith("Usage: "):
        return set()
    required = None
    unbracketed = re.sub(r"\[[^\]]*\]", "", lines[0][len("Usage: "):])
    for form in unbracketed.split(" | "):
        bare = set(re.findall(r"\b[A-Z][A-Z_]+\b", form))
        required = bare if required is None else required & bare
    return required or set()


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
        heading = next(heading for heading in subsections(page)
                       if heading == name or heading.startswith(name + " "))
        for argument in sorted(required_arguments(program, words)):
            if f"[{argument}]" in heading:
                problems.append(f"`{name}`: its required {argument} shows as optional: {heading}")
    for command in commands_of(text):
        check_commands(program, page, [*words, command], problems)


def render_warnings(page_path):
    if not shutil.which("man"):
        return []
    environment = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    result = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page_path],
                            capture_output=True, text=True, env=environment, check=False)
    return [f"man: {line}" for line in result.stderr.splitlines() if line.strip()]


def section(roff, name):
    """The roff of one .SH section, without its heading."""
    match = re.search(r"^\.SH \"?" + re.escape(name) + r"\"?\n(.*?)(?=^\.SH |\Z)", roff,
                      flags=re.M | re.S)
    return match.group(1) if match else ""


def synopses(roff, name):
    """The plain text of each synopsis of the program `name`."""
    found = []
    for block in re.split(r"^\.br\n", section(roff, "SYNOPSIS"), flags=re.M):
        text = plain(block).strip()
        if text.split()[:1] == [name]:
            found.append(text)
    return found


def check_synopses(program, page, options, in_every, problems):
    name = os.path.basename(program)
    texts = synopses(page, name)
    if not texts:
        problems.append(f"no synopsis of {name}")
        return
    for option in sorted(options):
        if option.startswith("--gtest_"):
            continue
        if not any(mentions(text, option) for text in texts):
            problems.append(f"option {option} of `{name} --help` missing from every synopsis")
    for option in in_every:
        for number, text in enumerate(texts, 1):
            # The synopsis of --help and --version runs nothing.
            if not mentions(text, option) and not mentions(text, "--help"):
                problems.append(f"option {option} missing from synopsis {number} of {name}: "
                                f"{text}")


def check_tests(program, page, problems):
    environment = dict(os.environ, LC_ALL="C", GTEST_COLOR="no")
    result = subprocess.run([program, "--gtest_list_tests"], capture_output=True, text=True,
                            env=environment, check=False)
    listed = [line.strip() for line in result.stdout.splitlines() if line.startswith("  ")]
    if result.returncode != 0 or not listed:
        problems.append(f"`{program} --gtest_list_tests` listed no test")
    tests = plain(section(page, "TESTS"))
    for test in listed:
        if not mentions(tests, test):
            problems.append(f"test {test} missing from TESTS")


def main():
    arguments = sys.argv[1:]
    flags = {"--commands": False, "--synopsis": False, "--tests": False}
    valued = {"--in-every-synopsis": [], "--forbid": [], "--require": []}
    rest = []
    while arguments:
        argument = arguments.pop(0)
        if argument in flags:
            flags[argument] = True
        elif argument in valued and arguments:
            valued[argument].append(arguments.pop(0))
        else:
            rest.append(argument)
    if len(rest) != 2:
        sys.exit(__doc__)
    page_path, program = rest
    with open(page_path, encoding="utf-8") as page_file:
        page = page_file.read()

    problems = []
    everything = plain(page)
    omitted = set(re.findall(r'^\.\\" omitted from --help: (\S+) ', page, flags=re.M))
    options = options_of(help_text(program, []))
    for option in sorted(options - omitted):
        if not mentions(everything, option):
            problems.append(f"option {option} of `{os.path.basename(program)} --help` missing")
    if flags["--commands"]:
        check_commands(program, page, [], problems)
    if flags["--synopsis"]:
        check_synopses(program, page, options - omitted, valued["--in-every-synopsis"],
                       problems)
    if flags["--tests"]:
        check_tests(program, page, problems)
    for text in valued["--forbid"]:
        if text in page or text in everything:
            problems.append(f"holds {text!r}")
    for text in valued["--require"]:
        if text not in everything:
            problems.append(f"does not say {text!r}")
    problems += render_warnings(page_path)
    for problem in problems:
        print(f"{page_path}: {problem}")
    if problems:
        sys.exit(1)
    print(f"{page_path}: every command and option of --help is there")


if __name__ == "__main__":
    main()
