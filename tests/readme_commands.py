#!/usr/bin/env python3
"""Checks the README's commands that can run here.

    readme_commands.py SOURCE_DIR

- "Install and package" starts with `bash .ci/deps`, before any cmake, which a
  fresh machine lacks, and .ci/deps exists;
- its way to get the source without git works: the `git archive` command it
  gives, run as written (in a scratch directory, against this checkout),
  and the `tar` command after it leave a tree that holds .ci/deps and the
  top CMakeLists.txt (skipped, exit 77, outside a git checkout);
- the JUnit example says where its report lands.

Prints what is wrong and exits 1; exits 0 when nothing is.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile


def section(text, heading):
    match = re.search(r"^## " + re.escape(heading) + r"\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    return match.group(1) if match else ""


def blocks(text):
    return re.findall(r"^```sh\n(.*?)^```", text, re.M | re.S)


def command(line):
    return line.split("#", 1)[0].strip()


def main():
    source = os.path.abspath(sys.argv[1])
    with open(os.path.join(source, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    problems = []
    install = section(text, "Install and package")
    install_blocks = blocks(install)
    first = [command(line) for line in install_blocks[0].splitlines() if command(line)] \
        if install_blocks else []
    if not first or first[0] != "bash .ci/deps":
        problems.append(f"Install and package does not start with `bash .ci/deps`: {first[:1]}")
    if not os.path.isfile(os.path.join(source, ".ci", "deps")):
        problems.append(".ci/deps is missing")
    if "junit.xml   # JUnit report, in build/junit.xml" not in text:
        problems.append("the JUnit example does not say that its report lands in build/")

    archive = [command(line) for block in install_blocks for line in block.splitlines()
               if command(line).startswith("git archive")]
    unpack = [command(line) for block in install_blocks for line in block.splitlines()
              if command(line).startswith("tar ")]
    if not archive or not unpack:
        problems.append("Install and package gives no way to get the source without git")
    git_dir = subprocess.run(["git", "-C", source, "rev-parse", "--absolute-git-dir"],
                             capture_output=True, text=True, check=False)
    skipped = False
    if archive and unpack and git_dir.returncode == 0 and shutil.which("tar"):
        scratch = tempfile.mkdtemp(prefix="readme-commands-")
        try:
            environment = dict(os.environ, GIT_DIR=git_dir.stdout.strip())
            for each in (archive[0], unpack[0] + " && test -f .ci/deps && test -f CMakeLists.txt"):
                ran = subprocess.run(["sh", "-c", each], cwd=scratch, env=environment,
                                     capture_output=True, text=True, check=False)
                if ran.returncode != 0:
                    problems.append(f"`{each}` exited {ran.returncode}: {ran.stderr.strip()}")
                    break
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    elif archive and unpack:
        skipped = True
    for problem in problems:
        print(f"README.md: {problem}")
    if problems:
        sys.exit(1)
    if skipped:
        print("README.md: not a git checkout; the archive command was not run")
        sys.exit(77)
    print("README.md: its install commands hold")


if __name__ == "__main__":
    main()
