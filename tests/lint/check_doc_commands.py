#!/usr/bin/env python3
"""check_doc_commands.py --source DIR --rawdump PROGRAM --build DIR: every
command line that the README and docs/ show, in code blocks and in inline
code, is one that exists and that a test or the demo runs.

Of each shown command of the project's own programs:
- rawdump: the command must be one `rawdump --help` lists and each option one
  its `--help` lists; the command, and each option with it, must appear in
  one statement of a test, a CMake test command, a script of scripts/ or
  .ci/run that runs rawdump (in tests/rawdump/, which test the tool itself,
  every statement does);
- the linux/ scripts (offline-dump-boot, offline-dump-install-driver): the
  same, in a statement that names the script or in a test that the build
  runs on it, the command and options found in the script;
- the scripts of scripts/ and the tests' own scripts (python3 tests/...):
  tracked, and run with the same command and options by another script or a
  test, or the demo itself (scripts/demo, which a person runs);
- ctest: each -R names a test of the build, each -L a label; cmake: each
  --preset one of CMakePresets.json, each --target a target of the tree;
- programs of the build (build/..., build-bench/...): a target of that
  folder, each option in its sources. Benchmarks and the test programs are
  run by hand or by ctest, so only their existence is checked.
Relative links between the pages must lead to a page and a heading.
Fails on any gap, and when it cannot check (no pages, no rawdump)."""

import argparse
import ast
import io
import json
import os
import re
import subprocess
import sys
import tokenize

PAGES_GLOBS = ("README.md", "CONTRIBUTING.md", "docs")
LINUX_SCRIPTS = ("offline-dump-boot", "offline-dump-install-driver")
# The demo is what a person runs: what it runs is exercised, and so is it.
ROOTS = ("scripts/demo",)
# The Linux side's host tests run its scripts against a fake rawdump: what
# they expect the scripts to call is no run of rawdump.
FAKE_RAWDUMP_TESTS = ("tests/linux/",)
# Words of a statement that say it runs rawdump.
RAWDUMP_MARKER = re.compile(r"^(rawdump|Rawdump|RAWDUMP_PATH|RAWDUMP|\$rawdump|\$\{rawdump\})$|/rawdump$")
WORD = re.compile(r"[A-Za-z0-9_.$/@+%*^~-]+")
SHELL_SEPARATORS = re.compile(r"\s(?:&&|\|\||\||;)\s")
ENV_ASSIGNMENT = re.compile(r"^[A-Z_][A-Z0-9_]*=")


class Gaps:
    def __init__(self):
        self.found = []

    def add(self, shown, message):
        self.found.append(f"{shown.where}: `{shown.text}`: {message}")


class Shown:
    """One command line of a page: its words, without sudo, a prompt or the
    environment, and where it is."""

    def __init__(self, page, line, text, words):
        self.where = f"{page}:{line}"
        self.text = text
        self.words = words


# --- The pages -------------------------------------------------------------

def pages(source):
    found = []
    for name in PAGES_GLOBS:
        path = os.path.join(source, name)
        if os.path.isdir(path):
            for folder, _, files in os.walk(path):
                found += [os.path.join(folder, file) for file in files if file.endswith(".md")]
        elif os.path.exists(path):
            found.append(path)
    return sorted(found)


def command_words(text):
    """The commands of a shell line, each as (words, run): run when a runner
    (sudo, bash, python3, a prompt, an environment) stood before it."""
    text = re.sub(r"(^|\s)#.*$", "", text).strip()
    prompt = text.startswith("$ ")
    if prompt:
        text = text[2:]
    commands = []
    for part in SHELL_SEPARATORS.split(text):
        words = part.split()
        run = prompt
        while words and (words[0] in ("sudo", "exec", "bash", "python3", "sh") or ENV_ASSIGNMENT.match(words[0])):
            words = words[1:]
            run = True
        if words:
            commands.append((words, run))
    return commands


def is_project_command(words):
    first = words[0]
    return (first == "rawdump" or os.path.basename(first) in LINUX_SCRIPTS or first in ("ctest", "cmake")
            or re.match(r"^(scripts|tests|bench|linux)/", first) is not None
            or re.match(r"^build[^/]*/", first) is not None)


def shown_commands(source, page, rawdump_commands):
    relative = os.path.relpath(page, source)
    with open(page) as text:
        lines = text.read().split("\n")
    shown = []
    fence = False
    paragraph = []

    # In prose a bare name (`rawdump`, `tests/driver/`) is no command line:
    # one is run there (bash ..., sudo ...) or has arguments. A rawdump
    # command with an option (`verify --data`) is rawdump's.
    def take(line, text, prose=False):
        for words, run in command_words(text):
            if prose and words[0] in rawdump_commands and options_of(words[1:]):
                words = ["rawdump"] + words
            if is_project_command(words) and (not prose or run or len(words) > 1):
                shown.append(Shown(relative, line, " ".join(words), words))

    def inline(paragraph):
        joined = " ".join(text for _, text in paragraph)
        for match in re.finditer(r"`([^`]+)`", joined):
            line = next(number for number, text in paragraph if match.group(1).split()[0] in text)
            take(line, match.group(1), prose=True)

    number = 0
    while number < len(lines):
        line = lines[number]
        number += 1
        if line.lstrip().startswith("```"):
            inline(paragraph)
            paragraph = []
            fence = not fence
            continue
        if fence:
            text = line
            while text.endswith("\\") and number < len(lines):
                text = text[:-1] + " " + lines[number].strip()
                number += 1
            take(number, text.strip())
        elif line.strip():
            paragraph.append((number, line))
        else:
            inline(paragraph)
            paragraph = []
    inline(paragraph)
    return shown


def check_links(source, page_list, gaps):
    def headings(path):
        with open(path) as text:
            titles = [line.lstrip("#").strip() for line in text if line.startswith("#")]
        return {re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-") for title in titles}

    for page in page_list:
        with open(page) as text:
            body = re.sub(r"```.*?```", "", text.read(), flags=re.S)
        for match in re.finditer(r"\]\(([^)\s]+)\)", body.replace("\n", " ")):
            target = match.group(1)
            if "://" in target or target.startswith("mailto:"):
                continue
            file, _, anchor = target.partition("#")
            path = os.path.normpath(os.path.join(os.path.dirname(page), file)) if file else page
            where = os.path.relpath(page, source)
            if not os.path.exists(path):
                gaps.found.append(f"{where}: the link ({target}) leads to no file")
            elif anchor and path.endswith(".md") and anchor not in headings(path):
                gaps.found.append(f"{where}: the link ({target}) leads to no heading of {file or 'this page'}")


# --- What the tests and the demo run ---------------------------------------

class Statement:
    def __init__(self, path, words):
        self.path = path
        self.words = words
        self.set = set(words)


def words_of(text):
    """A text's words, and of each the parts a path or a name holds:
    "$root/tests/qemu/scenarios.py" gives "tests/qemu/scenarios.py",
    "scenarios.py" and "scenarios" too."""
    words = []
    for word in WORD.findall(text):
        words.append(word)
        pieces = word.split("/")
        words += ["/".join(pieces[index:]) for index in range(1, len(pieces)) if pieces[index]]
        words += [part for part in re.split(r"[./:]", word) if part]
    return words


def shell_statements(path, text):
    statements = []
    logical = ""
    for line in text.split("\n"):
        stripped = line.strip()
        if stripped.startswith("#"):
            continue
        stripped = re.sub(r"\s#\s.*$", "", stripped)
        if stripped.endswith("\\"):
            logical += stripped[:-1] + " "
            continue
        logical += stripped
        statements.append(Statement(path, words_of(logical.replace("=", " "))))
        logical = ""
    return statements


def python_statements(path, text):
    statements = []
    words = []
    try:
        for token in tokenize.generate_tokens(io.StringIO(text).readline):
            if token.type == tokenize.STRING:
                try:
                    value = ast.literal_eval(token.string)
                    value = value if isinstance(value, str) else value.decode(errors="replace")
                except (ValueError, SyntaxError):
                    value = token.string  # an f-string: its text, fields and all
                words += words_of(value.replace("=", " "))
            elif token.type == tokenize.NAME:
                words.append(token.string)
            elif token.type in (tokenize.NEWLINE, tokenize.ENDMARKER):
                if words:
                    statements.append(Statement(path, words))
                words = []
    except (tokenize.TokenError, SyntaxError) as error:
        sys.exit(f"check_doc_commands: cannot read {path}: {error}")
    return statements


CPP_TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|R"\((.*?)\)"|"((?:\\.|[^"\\])*)"|\'(?:\\.|[^\'\\])*\'|;|[A-Za-z_]\w*',
                       re.S)


def cpp_statements(path, text):
    statements = []
    words = []
    for match in CPP_TOKEN.finditer(text):
        token = match.group(0)
        if token.startswith(("//", "/*", "'")):
            continue
        if token == ";":
            if words:
                statements.append(Statement(path, words))
            words = []
        elif token.startswith(("\"", "R\"")):
            literal = match.group(1) if match.group(1) is not None else match.group(2)
            words += words_of(literal.replace("=", " "))
        else:
            words.append(token)
    if words:
        statements.append(Statement(path, words))
    return statements


def cmake_statements(path, text):
    text = re.sub(r"(^|\s)#[^\n]*", "", text)
    statements = []
    for match in re.finditer(r"\b\w+\s*\(((?:[^()]|\([^()]*\))*)\)", text):
        statements.append(Statement(path, words_of(match.group(1).replace("=", " "))))
    return statements


def tracked_files(source):
    """The tree's files: git's, or, outside a checkout, all but the build
    folders and hidden ones (.ci/ kept)."""
    try:
        listed = subprocess.run(["git", "-C", source, "ls-files"], capture_output=True, text=True)
    except OSError:
        listed = None
    if listed is not None and listed.returncode == 0 and listed.stdout.strip():
        return listed.stdout.split()
    files = []
    for folder, subfolders, names in os.walk(source):
        subfolders[:] = [name for name in subfolders
                         if not name.startswith("build") and (not name.startswith(".") or name == ".ci")]
        files += [os.path.relpath(os.path.join(folder, name), source) for name in names]
    return files


def runner_statements(source, tracked):
    """Every statement of what runs: the tests, the build's test commands, the
    scripts (the demo among them) and CI."""
    statements = []
    for name in tracked:
        if not (name.startswith(("tests/", "scripts/", ".ci/")) or os.path.basename(name) == "CMakeLists.txt"):
            continue
        if name.startswith("tests/lint/"):
            continue
        path = os.path.join(source, name)
        try:
            with open(path, errors="replace") as file:
                text = file.read()
        except OSError:
            continue
        if name.endswith(".py"):
            statements += python_statements(name, text)
        elif name.endswith((".cpp", ".h")):
            statements += cpp_statements(name, text)
        elif os.path.basename(name) == "CMakeLists.txt" or name.endswith(".cmake"):
            statements += cmake_statements(name, text)
        elif name.endswith(".sh") or "." not in os.path.basename(name):
            statements += shell_statements(name, text)
    return statements


def linux_script_tests(statements):
    """The test files the build runs on a linux/ script: their statements
    need not name it."""
    tests = {}
    for statement in statements:
        if not statement.path.endswith("CMakeLists.txt"):
            continue
        scripts = [script for script in LINUX_SCRIPTS if script in statement.set]
        files = {word for word in statement.words if word.endswith(".py") and "/" not in word}
        for script in scripts:
            for file in files:
                tests.setdefault(script, set()).add(os.path.join(os.path.dirname(statement.path), file))
    return tests


# --- The checks ------------------------------------------------------------

def options_of(words):
    return [word.split("=", 1)[0] for word in words if re.match(r"^--?[A-Za-z]", word)]


def first_plain(words):
    for word in words:
        if word.startswith("-"):
            return None
        return word
    return None


def help_text(program, *arguments):
    result = subprocess.run([program, *arguments, "--help"], capture_output=True, text=True)
    if result.returncode != 0:
        return None
    return result.stdout + result.stderr


def rawdump_commands(program):
    text = help_text(program)
    if text is None or "Subcommands:" not in text:
        sys.exit(f"check_doc_commands: {program} --help lists no commands")
    return set(re.findall(r"^  ([a-z][a-z-]*) ", text.split("Subcommands:", 1)[1], re.M))


def runs(statements, needed, marker=None, files=None):
    for statement in statements:
        if files is not None and statement.path not in files and not (marker and marker(statement)):
            continue
        if files is None and marker and not marker(statement):
            continue
        if all(word in statement.set for word in needed):
            return True
    return False


def rawdump_marker(statement):
    return (not statement.path.startswith(FAKE_RAWDUMP_TESTS)
            and any(RAWDUMP_MARKER.search(word) for word in statement.words))


def check_rawdump(shown, args, statements, commands, gaps):
    words = shown.words[1:]
    command = first_plain(words)
    if command is not None and command not in commands:
        gaps.add(shown, f"rawdump has no command '{command}'")
        return
    helped = help_text(args.rawdump, *([command] if command else []))
    if helped is None:
        gaps.add(shown, "its --help fails")
        return
    tool_tests = {statement.path for statement in statements if statement.path.startswith("tests/rawdump/")}
    for option in options_of(words) or [None]:
        if option is not None and not re.search(rf"(^|[\s,]){re.escape(option)}\b", helped, re.M):
            gaps.add(shown, f"rawdump {command or ''} has no option {option} (its --help lists none)")
            continue
        needed = [word for word in (command, option) if word]
        if not runs(statements, needed, marker=rawdump_marker, files=tool_tests):
            gaps.add(shown, f"no test or demo runs rawdump {' '.join(needed)}")


def check_linux_script(shown, args, statements, script_tests, gaps):
    name = os.path.basename(shown.words[0])
    with open(os.path.join(args.source, "linux", name)) as file:
        body = file.read()
    words = shown.words[1:]
    command = first_plain(words)
    needed = [word for word in [command] + options_of(words) if word]
    for word in needed:
        if not re.search(rf"(^|[\s|(\"']){re.escape(word)}([\s)|\"']|$)", body, re.M):
            gaps.add(shown, f"linux/{name} knows no '{word}'")
            return

    def names_script(statement):
        return name in statement.set or name.replace("-", "_") in statement.set

    if not runs(statements, needed, marker=names_script, files=script_tests.get(name, set())):
        gaps.add(shown, f"no test runs {name} {' '.join(needed)}".rstrip())


def check_tracked_script(shown, args, statements, tracked, gaps):
    path = shown.words[0]
    if path not in tracked:
        gaps.add(shown, f"{path} is not a file of the tree")
        return
    words = shown.words[1:]
    with open(os.path.join(args.source, path), errors="replace") as file:
        body = file.read()
    argument = first_plain(words)
    arguments = [argument] if argument and not argument.startswith(("/", ".")) and "/" not in argument else []
    needed = arguments + options_of(words)
    for word in options_of(words):
        if word not in body:
            gaps.add(shown, f"{path} takes no {word}")
            return
    if path.startswith("bench/"):
        return  # benchmarks are run by hand, never by the suite
    if path in ROOTS:
        for word in arguments:
            if not re.search(rf"\b{re.escape(word)}\b", body):
                gaps.add(shown, f"{path} takes no '{word}'")
        return
    base = os.path.basename(path)

    def names_script(statement):
        return statement.path != path and (path in statement.set or base in statement.set)

    if not runs(statements, needed or [base], marker=names_script):
        gaps.add(shown, f"no test, script or CI runs {path} {' '.join(needed)}".rstrip())


def check_build_program(shown, args, tracked, gaps):
    parts = shown.words[0].split("/")
    folder, program = "/".join(parts[1:-1]), parts[-1]
    lists = os.path.join(args.source, folder, "CMakeLists.txt")
    if not os.path.exists(lists):
        gaps.add(shown, f"no folder {folder} of the tree builds it")
        return
    with open(lists) as file:
        if not re.search(rf"add_executable\(\s*{re.escape(program)}\b", file.read()):
            gaps.add(shown, f"{folder}/CMakeLists.txt builds no {program}")
            return
    sources = ""
    for name in tracked:
        if name.startswith(folder + "/") and name.endswith((".cpp", ".h")):
            with open(os.path.join(args.source, name)) as file:
                sources += file.read()
    for option in options_of(shown.words[1:]):
        if not option.startswith("--gtest_") and f'"{option}"' not in sources:
            gaps.add(shown, f"{program} takes no {option} ({folder} never names it)")


def option_values(words, names):
    return [words[index + 1] for index, word in enumerate(words[:-1]) if word in names]


def check_ctest(shown, tests, labels, presets, gaps):
    words = shown.words
    for pattern in option_values(words, ("-R", "--tests-regex")):
        pattern = pattern.strip("'\"")
        if not any(re.search(pattern, test) for test in tests):
            gaps.add(shown, f"no test of the build matches -R {pattern}")
    for label in option_values(words, ("-L", "--label-regex")):
        if label.isupper():
            continue  # a placeholder: LABEL
        if not any(re.search(label, known) for known in labels):
            gaps.add(shown, f"no test of the build has the label {label}")
    for preset in option_values(words, ("--preset",)):
        if preset not in presets["testPresets"]:
            gaps.add(shown, f"CMakePresets.json has no test preset {preset}")


def check_cmake(shown, targets, presets, gaps):
    words = shown.words
    kind = "buildPresets" if "--build" in words else "configurePresets"
    for preset in option_values(words, ("--preset",)):
        if preset not in presets[kind]:
            gaps.add(shown, f"CMakePresets.json has no {kind[:-7]} preset {preset}")
    for target in option_values(words, ("--target",)):
        if target not in targets:
            gaps.add(shown, f"the tree defines no target {target}")


def build_facts(build, source, tracked):
    listed = subprocess.run(["ctest", "--test-dir", build, "-N"], capture_output=True, text=True)
    tests = re.findall(r"^\s*Test\s+#\d+: (\S+)", listed.stdout, re.M)
    if listed.returncode != 0 or not tests:
        sys.exit(f"check_doc_commands: ctest -N in {build} lists no tests: {listed.stderr}")
    printed = subprocess.run(["ctest", "--test-dir", build, "--print-labels"], capture_output=True, text=True)
    labels = re.findall(r"^\s+(\S+)$", printed.stdout, re.M)
    with open(os.path.join(source, "CMakePresets.json")) as file:
        data = json.load(file)
    presets = {kind: {preset["name"] for preset in data.get(kind, [])}
               for kind in ("configurePresets", "buildPresets", "testPresets")}
    targets = set()
    for name in tracked:
        if os.path.basename(name) == "CMakeLists.txt" or name.endswith(".cmake"):
            with open(os.path.join(source, name)) as file:
                targets |= set(re.findall(r"add_(?:executable|custom_target|library)\(\s*([\w-]+)", file.read()))
    return tests, labels, presets, targets


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="the tree's root")
    parser.add_argument("--rawdump", required=True, help="the rawdump program")
    parser.add_argument("--build", required=True, help="a configured build folder, for its tests")
    parser.add_argument("--list", action="store_true", help="print the commands found, and check nothing")
    args = parser.parse_args()

    if not os.access(args.rawdump, os.X_OK):
        sys.exit(f"check_doc_commands: no rawdump program at {args.rawdump}")
    commands = rawdump_commands(args.rawdump)
    page_list = pages(args.source)
    shown = [command for page in page_list for command in shown_commands(args.source, page, commands)]
    if not shown:
        sys.exit(f"check_doc_commands: no command found in the pages of {args.source}")
    if args.list:
        for command in shown:
            print(f"{command.where}: {command.text}")
        return 0

    tracked = set(tracked_files(args.source))
    statements = runner_statements(args.source, sorted(tracked))
    script_tests = linux_script_tests(statements)
    tests, labels, presets, targets = build_facts(args.build, args.source, tracked)
    gaps = Gaps()
    for command in shown:
        first = command.words[0]
        if first == "rawdump":
            check_rawdump(command, args, statements, commands, gaps)
        elif os.path.basename(first) in LINUX_SCRIPTS:
            check_linux_script(command, args, statements, script_tests, gaps)
        elif first == "ctest":
            check_ctest(command, tests, labels, presets, gaps)
        elif first == "cmake":
            check_cmake(command, targets, presets, gaps)
        elif first.startswith("build"):
            check_build_program(command, args, tracked, gaps)
        else:
            check_tracked_script(command, args, statements, tracked, gaps)
    check_links(args.source, page_list, gaps)

    for gap in gaps.found:
        print(gap)
    print(f"check_doc_commands: {len(shown)} commands in {len(page_list)} pages, {len(gaps.found)} gaps")
    return 1 if gaps.found else 0


if __name__ == "__main__":
    sys.exit(main())
