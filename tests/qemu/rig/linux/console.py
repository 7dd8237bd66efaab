"""What the Linux guests' inits say to the host on the console, read in one
place: each "@@ step NAME: COMMAND" ... "@@ exit NAME CODE" pair (the step
helper of init_common.sh) as a Step with the output between, and every other
"@@ WORDS" line as a mark."""

import dataclasses
import re

STEP = re.compile(r"@@ step (\S+): (.*)")
EXIT = re.compile(r"@@ exit (\S+) (\d+)")


@dataclasses.dataclass
class Step:
    name: str
    command: str
    output: str = ""  # what the command printed, with the kernel's lines that came meanwhile
    exit: int = None  # None when the step never ended


class GuestConsole:
    """One boot's console as the init's steps and marks; text is the whole console."""

    def __init__(self, text):
        self.text = text
        self.steps = {}  # name -> the first Step of that name
        self.marks = []  # the "@@ ..." lines that are no step's, without "@@ "
        running = None
        lines = []
        for line in text.splitlines():
            started, ended = STEP.fullmatch(line), EXIT.fullmatch(line)
            if started:
                running, lines = Step(started[1], started[2]), []
                self.steps.setdefault(running.name, running)
            elif ended and running and ended[1] == running.name:
                running.output, running.exit = "".join(f"{line}\n" for line in lines), int(ended[2])
                running = None
            elif line.startswith("@@ ") and not ended:
                self.marks.append(line[3:])
            if running and not started:
                lines.append(line)

    def __contains__(self, words):
        return words in self.text

    def said(self, words):
        """Whether the init printed the line "@@ words"."""
        return words in self.marks

    def exit(self, name):
        step = self.steps.get(name)
        return step.exit if step else None

    def exits(self):
        """{step: exit code} of the steps that ended."""
        return {name: step.exit for name, step in self.steps.items() if step.exit is not None}

    def output(self, name):
        step = self.steps.get(name)
        return step.output if step else ""

    def first_line(self, name):
        """The first line a step printed, "" when none."""
        return (self.output(name).splitlines() or [""])[0]

    def mark(self, name):
        """The words after "@@ name" on its first line, "" for a bare mark;
        None when there is no such line."""
        found = self.all_marks(name)
        return found[0] if found else None

    def all_marks(self, name):
        return [mark[len(name):].strip() for mark in self.marks if mark == name or mark.startswith(f"{name} ")]
