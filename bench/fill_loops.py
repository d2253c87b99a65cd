#!/usr/bin/env python3
"""Finds the loops of the fill tests in an ARM build and reports, per loop,
its instructions and any access to the stack inside it.

    bench/fill_loops.py OBJDUMP OBJECT

OBJECT is the ARM object (or program) that holds the pattern walks; a loop
is the code from the target of a conditional backward branch up to that
branch, within one of the fill test functions, that holds no call, no
unconditional branch and no return: the loops that run while the memory is
good. The failure reports sit out of line and jump back into them, which
makes further backward branches; those ranges hold the report's call and
are left out. Prints one line per loop and a last line
"stack accesses in fill loops: N"."""
import re
import subprocess
import sys

FUNCTIONS = ("arithmetic_sequence<DramWords>", "specific_value<DramWords>", "random_value<DramWords>")
# Loads, stores and pushes whose address is the stack pointer.
STACK = re.compile(r"\[sp\b|\bsp!|\b(push|pop)\b|\b(stm|ldm)\w*\s+sp\b")
LINE = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
# Conditional branches only: a loop closes with one, while the jumps back
# from the out-of-line failure reports are unconditional.
BRANCH = re.compile(r"^(b(eq|ne|cs|cc|hs|lo|mi|pl|hi|ls|ge|lt|gt|le)|cbn?z)(\.[nw])?$")
TARGET = re.compile(r"\b([0-9a-f]+) <")
# What a loop of the good path never holds: calls, unconditional branches
# (b, b.n, b.w) and returns.
LEAVES = re.compile(r"^(bl|blx|b|bx)(\.[nw])?$")
RETURNS = re.compile(r"\bpc\b")


def functions(objdump, path):
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-C", path], check=True, capture_output=True,
                          text=True).stdout
    name, body = None, []
    for line in text.splitlines():
        header = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if header:
            if name:
                yield name, body
            name, body = header.group(1), []
            continue
        m = LINE.match(line)
        if m and name:
            body.append((int(m.group(1), 16), m.group(2), m.group(3)))
    if name:
        yield name, body


def main():
    objdump, path = sys.argv[1], sys.argv[2]
    stack_total = 0
    for name, body in functions(objdump, path):
        test = next((f for f in FUNCTIONS if f in name and "lambda" not in name), None)
        if test is None:
            continue
        for address, mnemonic, operands in body:
            if not BRANCH.match(mnemonic):
                continue
            target = TARGET.search(operands)
            if not target or int(target.group(1), 16) >= address:
                continue
            start = int(target.group(1), 16)
            loop = [(a, m, o) for a, m, o in body if start <= a <= address]
            if any(LEAVES.match(m) or RETURNS.search(o) for a, m, o in loop):
                continue
            stack = [f"{a:x}: {m} {o}" for a, m, o in loop if STACK.search(m + " " + o)]
            stack_total += len(stack)
            print(f"{test.split('<')[0]:20} loop {start:5x}-{address:5x}: {len(loop):4} instructions, "
                  f"{len(stack)} stack accesses" + "".join("\n    " + s for s in stack))
    print(f"stack accesses in fill loops: {stack_total}")


if __name__ == "__main__":
    main()
