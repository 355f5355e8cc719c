#!/usr/bin/env python3
"""Compiles the sources of a ninja target with -fsyntax-only: every
diagnostic of the compiler's front end (clang's thread-safety analysis among
them) and no object, in well under half the time of a build.

  scripts/syntax_only.py BUILD_DIR TARGET [JOBS]

BUILD_DIR is a configured CMake + Ninja build (clang). The target's custom
commands (generated sources) run first as they are; each source file is then
checked once, with the flags its compile command has. Exits 1 when any file
fails, after showing that file's diagnostics.
"""
import concurrent.futures
import os
import re
import subprocess
import sys

DEPFILE = re.compile(r" -MD -MT \S+ -MF \S+")
OUTPUT_AND_COMPILE = re.compile(r" -o \S+ -c (\S+)$")
ARCHIVE = re.compile(r"(^|&& )\S*(llvm-)?(ar|ranlib) ")


def main() -> int:
    build, target = sys.argv[1], sys.argv[2]
    jobs = int(sys.argv[3]) if len(sys.argv) > 3 else os.cpu_count() or 1
    commands = subprocess.run(["ninja", "-C", build, "-t", "commands", target],
                              check=True, capture_output=True, text=True).stdout.splitlines()
    checks, seen = [], set()
    for command in commands:
        m = OUTPUT_AND_COMPILE.search(command)
        if m:
            if m.group(1) not in seen:
                seen.add(m.group(1))
                checks.append((m.group(1), DEPFILE.sub("", command[:m.start()]) + " -fsyntax-only " + m.group(1)))
        elif not ARCHIVE.search(command):
            subprocess.run(command, shell=True, check=True, cwd=build, stdout=subprocess.DEVNULL)

    def check(item):
        source, command = item
        r = subprocess.run(command, shell=True, cwd=build, capture_output=True, text=True)
        return source, r.returncode, r.stdout + r.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for source, rc, out in pool.map(check, checks):
            if rc != 0:
                failed += 1
                print(f"--- {source}\n{out}", end="")
            elif out:
                print(out, end="")
    print(f"syntax check of {target}: {len(checks)} files, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
