#!/usr/bin/env python3
"""Turns the README blocks marked for one scenario into a shell script.

A block is marked by a line `<!-- readme-test SCENARIO: run -->` (its commands run in order) or
`<!-- readme-test SCENARIO: file PATH -->` (its lines are added to PATH), right before the
indented code block. The example names and system paths are replaced by the test's own
(`--map FROM TO`, in the order given); a path under /etc left unmapped stops the test rather
than touch the machine. A command followed by `# {...}` must print exactly that.

Usage: readme-blocks.py README SCENARIO [--map FROM TO]...
"""
import re
import shlex
import sys

MARK = re.compile(r"^\s*<!-- readme-test (\S+): (run|file (\S+)) -->\s*$")
EXPECTED = re.compile(r"^(?P<command>.*\S)\s+#\s+(?P<output>\{.*\})\s*$")


def blocks(lines, scenario):
    i = 0
    while i < len(lines):
        mark = MARK.match(lines[i])
        i += 1
        if not mark or mark.group(1) != scenario:
            continue
        while i < len(lines) and not lines[i].strip():
            i += 1
        if i == len(lines):
            sys.exit("readme-blocks: a mark at the end of the README")
        indent = len(lines[i]) - len(lines[i].lstrip(" "))
        body = []
        while i < len(lines) and (not lines[i].strip() or
                                  len(lines[i]) - len(lines[i].lstrip(" ")) >= indent):
            body.append(lines[i][indent:])
            i += 1
        while body and not body[-1].strip():
            body.pop()
        yield mark.group(2).split(" ")[0], mark.group(3), "\n".join(body)


def main():
    readme, scenario, *rest = sys.argv[1:]
    maps = []
    while rest:
        if len(rest) < 3 or rest[0] != "--map":
            sys.exit("readme-blocks: bad arguments")
        maps.append((rest[1], rest[2]))
        rest = rest[3:]

    def mapped(text):
        for old, new in maps:
            text = text.replace(old, new)
        if re.search(r"(?<![\w.])/etc/", text):
            sys.exit("readme-blocks: the README names a path the test does not map:\n" + text)
        return text

    with open(readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    found = 0
    for kind, path, body in blocks(lines, scenario):
        found += 1
        print(f"# README block {found} ({kind}{' ' + path if path else ''})")
        if kind == "file":
            target = mapped(path)
            print(f"mkdir -p {shlex.quote(target.rsplit('/', 1)[0])}")
            print(f"cat >>{shlex.quote(target)} <<'__README_BLOCK__'\n{mapped(body)}\n__README_BLOCK__")
            continue
        for line in mapped(body).split("\n"):
            expected = EXPECTED.match(line)
            if expected:
                line = f"expect_output {shlex.quote(expected['output'])} {expected['command']}"
            print(line)
    if not found:
        sys.exit(f"readme-blocks: no block is marked for {scenario}")


main()
