#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Mutation testing of the tool's own code (cli/ and procfs/).

Makes mutants mechanically, one classic change at a time (relational,
arithmetic and logical operators, constants and characters one up or down,
negated conditions, deleted statements, strings and fopen modes, swapped
record fields), builds each in a copy of the tree of its own (incrementally)
and runs the unit tests (stopping at the first failure) and, where they all
pass, the end-to-end test, each under a time limit.  A mutant is caught when
a test fails or runs out of time (said apart in the output), equivalent for
certain when its object file is byte-identical to the original's, or listed
as equivalent in equivalent.txt beside this file with the reason it cannot
be told apart.  Any other survivor fails the run.

Each mutant is keyed by file, function, operator, the text it changes, its
replacement and its place among the same changes in that function, so an
edit elsewhere in a file does not rename it.

  tests/mutation/run.py [--jobs N] [--list] [--only KEY-PREFIX]
"""
import argparse
import concurrent.futures
import os
import glob
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TOP = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
HERE = os.path.join(TOP, "tests", "mutation")
SOURCES = ["cli/main.cpp", "cli/tarvel.cpp", "procfs/procfs.cpp"]
UNIT_SECONDS = 5
E2E_SECONDS = 120

TOKEN = re.compile(r"""
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<string>"(?:\\.|[^"\\])*")
  | (?P<char>'(?:\\.|[^'\\])+')
  | (?P<number>\b\d+\b)
  | (?P<word>\b[A-Za-z_]\w*\b)
  | (?P<op>&&|\|\||<=|>=|==|!=|\+=|-=|->|<<|>>|[-+*/%<>!=])
""", re.VERBOSE | re.DOTALL)

RELATIONAL = ["<", "<=", ">", ">=", "==", "!="]
SWAPS = {
    "&&": ["||"], "||": ["&&"],
    "+": ["-"], "-": ["+"], "*": ["/"], "/": ["*"], "%": ["*"],
    "+=": ["-="], "-=": ["+="],
    "true": ["false"], "false": ["true"],
}
FIELDS = ["previous", "requested", "read_back"]
STRINGS = {
    '"r"': ['"r+"', '"w"', '"a+"'],
    '"w"': ['"w+"', '"a"', '"r+"'],
    '"%d"': ['"%i"', '"%u"', '"%x"'],
}


def char_value(text):
    """The value of a C character literal, or None."""
    body = text[1:-1]
    escapes = {"\\t": 9, "\\n": 10, "\\v": 11, "\\f": 12, "\\r": 13,
               "\\0": 0, "\\\\": 92, "\\'": 39}
    if body in escapes:
        return escapes[body]
    if len(body) == 1:
        return ord(body)
    return None


def char_literal(value):
    named = {9: "\\t", 10: "\\n", 11: "\\v", 12: "\\f", 13: "\\r", 0: "\\0",
             92: "\\\\", 39: "\\'"}
    if value in named:
        return "'" + named[value] + "'"
    if 32 <= value < 127:
        return "'" + chr(value) + "'"
    return "'\\x%02x'" % value


def functions(text):
    """(start, end, name) of each function body at the top level."""
    found = []
    for match in re.finditer(r"^[A-Za-z][^\n;]*?\b(\w+)\([^;{]*\)\s*\n\{\n",
                             text, re.M):
        depth, i = 0, match.end() - 2
        while i < len(text):
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            if depth == 0:
                break
            i += 1
        found.append((match.end() - 2, i + 1, match.group(1)))
    return found


def matching_paren(text, start):
    depth = 0
    for i in range(start, len(text)):
        depth += {"(": 1, ")": -1}.get(text[i], 0)
        if depth == 0:
            return i
    return None


def changes_in(body):
    """(operator, position, old text, new text) for one function body."""
    for token in TOKEN.finditer(body):
        kind, old, at = token.lastgroup, token.group(), token.start()
        if kind == "comment":
            continue
        if kind == "op" and old in RELATIONAL:
            for new in RELATIONAL:
                if new != old:
                    yield "relational", at, old, new
        elif old in SWAPS and kind in ("op", "word"):
            for new in SWAPS[old]:
                yield "swap", at, old, new
        elif kind == "op" and old == "!" and body[at + 1] != "=":
            yield "negation", at, old, ""
        elif kind == "number":
            for new in (int(old) + 1, int(old) - 1):
                if new >= 0:
                    yield "constant", at, old, str(new)
        elif kind == "char" and char_value(old) is not None:
            for new in (char_value(old) + 1, char_value(old) - 1):
                yield "character", at, old, char_literal(new)
        elif kind == "string":
            for new in STRINGS.get(old, ['""'] if old != '""' else []):
                yield "string", at, old, new
        elif kind == "word" and old in FIELDS and body[at - 1] in ".>":
            for new in FIELDS:
                if new != old:
                    yield "field", at, old, new
        elif kind == "word" and old in ("if", "while"):
            open_at = body.index("(", at)
            close = matching_paren(body, open_at)
            condition = body[open_at + 1:close]
            yield ("negation", open_at + 1, condition,
                   "!(" + condition + ")")
    # Each statement on a line of its own, deleted.
    for line in re.finditer(r"^\t+([\w(*][^\n{}]*;)$", body, re.M):
        statement = line.group(1)
        if not re.match(r"(int|bool|int32_t|int64_t|FILE|number_scan|const)\b",
                        statement):
            yield "deletion", line.start(1), statement, ""


def mutants():
    """Every mutant: (key, file, new text of the file, description)."""
    made = []
    for name in SOURCES:
        with open(os.path.join(TOP, name)) as source:
            text = source.read()
        for start, end, function in functions(text):
            body = text[start:end]
            seen = {}
            for operator, at, old, new in changes_in(body):
                what = re.sub(r"\s+", " ", "%s %s -> %s" % (
                    operator, old.strip(), new.strip()))
                seen[what] = seen.get(what, 0) + 1
                key = "%s:%s:%s#%d" % (name, function, what, seen[what])
                where = start + at
                line = text.count("\n", 0, where) + 1
                mutated = text[:where] + new + text[where + len(old):]
                made.append((key, name, mutated, "line %d: %s" % (line, what)))
    return made


def read_equivalents():
    listed = {}
    with open(os.path.join(HERE, "equivalent.txt")) as listing:
        for line in listing:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            key, _, reason = line.partition(" | ")
            if not reason.strip():
                sys.exit("equivalent.txt: no reason given for " + key)
            listed[key] = reason
    return listed


def run(command, cwd, seconds, env=None):
    """(status, output); a status of None is a timeout.  The command runs
    in a session of its own, which is killed whole afterwards: a mutant's
    test may fork children that would loop on."""
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL,
                               start_new_session=True, env=env)
    try:
        output, _ = process.communicate(timeout=seconds)
        status = process.returncode
    except subprocess.TimeoutExpired:
        status = None
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    if status is None:
        output, _ = process.communicate()
    return status, output.decode(errors="replace")


def object_of(tree, name):
    """The object file that the build makes of the source NAME, whichever
    target it belongs to."""
    found = glob.glob(os.path.join(tree, "build", os.path.dirname(name), "CMakeFiles", "*.dir",
                                   os.path.basename(name) + ".o"))
    if len(found) != 1:
        raise SystemExit("mutation: %d object files for %s in %s" % (len(found), name, tree))
    return found[0]


class Worker:
    """A copy of the tree with a build of its own."""

    def __init__(self, root, number):
        self.tree = os.path.join(root, "tree%d" % number)
        self.seconds = {}
        # A test killed at its time limit leaves its temporary folders:
        # here, where the run removes them, not in the machine's /tmp.
        self.env = dict(os.environ, TMPDIR=os.path.join(root, "tmp%d" % number))
        # The tree as git sees it, by the tests' library.
        subprocess.run(["bash", "-c", '. "$0/tests/lib/harness.bash"; bench_mode; copy_tree "$0" "$1"',
                        TOP, self.tree], check=True)
        # Open to all, as /tmp is: some tests run as nobody.
        os.mkdir(self.env["TMPDIR"])
        os.chmod(self.env["TMPDIR"], 0o1777)
        build = os.path.join(self.tree, "build")
        for step in (["cmake", "-G", "Ninja", "-S", self.tree, "-B", build,
                      "-DBUILD_TESTING=ON", "-DCMAKE_BUILD_TYPE=Release",
                      "-DTARVEL_HARDENING=OFF",
                      # no arm64 build: the mutants run here only
                      "-DTARVEL_ARM64_CXX="],
                     ["cmake", "--build", build, "--target", "tarvel",
                      "unit_tests"]):
            status, output = run(step, self.tree, 600)
            if status != 0:
                sys.exit("mutation: the original does not build:\n" + output)
        self.originals = {}
        for name in SOURCES:
            with open(object_of(self.tree, name), "rb") as built:
                self.originals[name] = built.read()
        status, output = self.test()
        if status != "passed":
            sys.exit("mutation: the original fails its tests:\n" + output)

    def test(self):
        """The unit tests, the quick ones first, then the end-to-end test."""
        build = os.path.join(self.tree, "build")
        unit = [os.path.join(build, "tests", "unit_tests"),
                "--gtest_fail_fast", "--gtest_brief=1"]
        for tests in ("-NumberModel.*", "NumberModel.*"):
            status, output = self.timed("unit", unit + ["--gtest_filter=" + tests],
                                        build, UNIT_SECONDS)
            if status is None:
                return "timeout (unit)", output
            if status != 0:
                return "caught (unit)", output
        status, output = self.timed("build", ["ninja", "-C", build, "tarvel"],
                                    self.tree, 300)
        if status != 0:
            return "not compiling", output
        status, output = self.timed("e2e", [os.path.join(self.tree, "tests", "e2e",
                                                          "run.sh"),
                                            os.path.join(build, "tarvel")],
                                    build, E2E_SECONDS)
        if status is None:
            return "timeout (e2e)", output
        if status == 77:
            sys.exit("mutation: the end-to-end test skipped:\n" + output)
        if status != 0:
            return "caught (e2e)", output
        return "passed", output

    def timed(self, phase, command, cwd, seconds):
        started = time.monotonic()
        try:
            return run(command, cwd, seconds, self.env)
        finally:
            self.seconds[phase] = (self.seconds.get(phase, 0)
                                   + time.monotonic() - started)

    def judge(self, mutant):
        key, name, text, _ = mutant
        path = os.path.join(self.tree, name)
        with open(path) as source:
            original = source.read()
        with open(path, "w") as source:
            source.write(text)
        try:
            build = os.path.join(self.tree, "build")
            status, _ = self.timed("build", ["ninja", "-C", build, os.path.relpath(
                object_of(self.tree, name), build)], self.tree, 300)
            if status != 0:
                return "not compiling"
            with open(object_of(self.tree, name), "rb") as built:
                if built.read() == self.originals[name]:
                    return "identical object"
            status, _ = self.timed("build", ["ninja", "-C", build, "unit_tests"],
                                   self.tree, 300)
            if status != 0:
                return "not compiling"
            return self.test()[0]
        finally:
            with open(path, "w") as source:
                source.write(original)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--only", default="")
    options = parser.parse_args()
    made = [m for m in mutants() if m[0].startswith(options.only)]
    if len({m[0] for m in made}) != len(made):
        sys.exit("mutation: two mutants share a key")
    if options.list:
        for key, _, _, what in made:
            print(key, "|", what)
        return 0
    equivalents = read_equivalents()
    started = time.monotonic()
    root = tempfile.mkdtemp(prefix="tarvel-mutation.")
    os.chmod(root, 0o755)
    try:
        jobs = max(1, min(options.jobs, len(made)))
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            workers = list(pool.map(lambda n: Worker(root, n), range(jobs)))
        free = list(workers)
        results = {}

        def judge(mutant):
            worker = free.pop()
            try:
                return mutant[0], worker.judge(mutant)
            finally:
                free.append(worker)

        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            for key, verdict in pool.map(judge, made):
                results[key] = verdict
    finally:
        shutil.rmtree(root, ignore_errors=True)
    spent = {}
    for worker in workers:
        for phase, seconds in worker.seconds.items():
            spent[phase] = spent.get(phase, 0) + seconds
    print("time in each phase, all jobs together: " + ", ".join(
        "%s %.0f s" % item for item in sorted(spent.items())))
    return report(made, results, equivalents, time.monotonic() - started,
                  jobs)


def report(made, results, equivalents, seconds, jobs):
    survivors, equivalent, counts = [], [], {}
    for key, _, _, what in made:
        verdict = results[key]
        if verdict == "passed":
            if key in equivalents:
                verdict = "listed equivalent"
                equivalent.append(key)
            else:
                survivors.append((key, what))
                verdict = "survived"
        counts[verdict] = counts.get(verdict, 0) + 1
    stale = sorted(set(equivalents) - {k for k, _, _, _ in made})
    print("| outcome | mutants |")
    print("|---|---|")
    print("| made | %d |" % len(made))
    for verdict in ("caught (unit)", "caught (e2e)", "timeout (unit)",
                    "timeout (e2e)", "not compiling", "identical object",
                    "listed equivalent", "survived"):
        print("| %s | %d |" % (verdict, counts.get(verdict, 0)))
    print("%d mutants in %.0f s with %d jobs" % (len(made), seconds, jobs))
    caught_listed = [k for k in equivalents
                     if k not in stale and results[k] != "passed"]
    for key in caught_listed:
        print("listed as equivalent, yet %s: %s" % (results[key], key))
    for key in stale:
        print("listed as equivalent, but no such mutant: %s" % key)
    for key, _, _, what in made:
        if results[key].startswith("timeout") or results[key] == "identical object":
            print("%s, counted as caught or equivalent: %s (%s)" % (results[key], key, what))
    for key, what in survivors:
        print("SURVIVED %s (%s)" % (key, what))
    bad = len(survivors) + len(caught_listed) + len(stale)
    print("%d passed, %d failed" % (len(made) - len(survivors), len(survivors)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
