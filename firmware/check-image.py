#!/usr/bin/env python3
"""Checks a firmware image after its link and prints its figures.

The chip's limits always hold: the image must fit its flash and RAM (the linker sees to
that), the worst-case stack must fit in the RAM the static data leaves, the reset vector
must have the Thumb bit (a Cortex-M only runs Thumb code), and no heap allocator may be
linked in unless allowed. Budgets are the image's own, smaller limits: a figure above one
is an error, or with --over-budget warn a warning.

The stack depth is taken from the image itself: the call graph from its disassembly (so
inlining, tail calls and library code are as linked), each function's frame from the
compiler's stack-usage figures in the objects' .ci files, and for library code, which
has none, from the stack adjustments in its instructions. Any frame of unknown size fails
the check. A call whose target is not known, and a recursion (newlib's stdio has one),
fail it too, or with --unknown-calls warn make the depth a lower bound, printed as such.
"""

import argparse
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field

FLASH_START, FLASH_SIZE = 0x08000000, 64 * 1024
RAM_START, RAM_SIZE = 0x20000000, 20 * 1024
RESERVE_SECTION = "._user_heap_stack"

# The core stacks eight words on exception entry (no floating-point unit).
EXCEPTION_FRAME = 32
# Vector table words: stack top, reset, NMI, hard fault, then the configurable ones.
RESET_WORD, NMI_WORD, HARDFAULT_WORD = 1, 2, 3
# The one exception that runs in normal operation; named when others are as deep.
SYSTICK_WORD = 15

# Any of these in the image means something allocates from a heap.
HEAP_SYMBOLS = re.compile(
    r"^(_?(malloc|calloc|realloc|free|sbrk)(_r)?"  # the C library's allocator
    r"|_Zn[wa][jm].*"  # operator new, new[]
    r"|_Zd[la]Pv.*)$"  # operator delete, delete[]
)

# Calls through a pointer in library code, with what they reach. Every other indirect
# call fails the check.
INDIRECT_CALLS = {
    # Runs the pre-initialiser and initialiser tables.
    "__libc_init_array": {"tables": [".preinit_array", ".init_array"]},
    # Jump to the transactional-memory hooks only when they are linked in (weak).
    "register_tm_clones": {"symbols": ["_ITM_registerTMCloneTable"]},
    "deregister_tm_clones": {"symbols": ["_ITM_deregisterTMCloneTable"]},
}


class CheckFailed(Exception):
    pass


def run(*command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise CheckFailed(f"{' '.join(command)} failed: {result.stderr.strip()}")
    return result.stdout


@dataclass
class Section:
    name: str
    size: int
    vma: int
    lma: int
    flags: str


@dataclass
class Function:
    address: int
    names: list
    end: int = 0
    frame: int = None  # bytes; None when they cannot be bounded
    calls: set = field(default_factory=set)  # addresses, the caller's frame stays
    tail_calls: set = field(default_factory=set)  # addresses, the caller's frame is gone
    unknown_calls: list = field(default_factory=list)  # (name, how, where) of calls not followed

    @property
    def name(self):
        return self.names[0]


class Image:
    def __init__(self, elf, objdump, readelf):
        self.elf = elf
        self.objdump = objdump
        self.sections = self._read_sections(run(objdump, "-h", "-w", elf))
        self.symbols = self._read_symbols(run(readelf, "-sW", elf))

    @staticmethod
    def _read_sections(text):
        sections = {}
        for line in text.splitlines():
            m = re.match(r"\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+\S+\s+(.*)", line)
            if m:
                name, size, vma, lma, flags = m.groups()
                sections[name] = Section(name, int(size, 16), int(vma, 16), int(lma, 16), flags)
        return sections

    @staticmethod
    def _read_symbols(text):
        symbols = []
        for line in text.splitlines():
            m = re.match(r"\s*\d+:\s+([0-9a-f]+)\s+(\d+)\s+(\w+)\s+(\w+)\s+\w+\s+(\S+)\s+(\S+)$", line)
            if m:
                value, size, kind, bind, index, name = m.groups()
                symbols.append((name, int(value, 16), int(size), kind, bind, index))
        return symbols

    def defined(self, name):
        return any(s[0] == name and s[5] not in ("UND", "ABS") for s in self.symbols)

    def words(self, section_name):
        """The 32-bit little-endian words of a section's contents."""
        if section_name not in self.sections or self.sections[section_name].size == 0:
            return []
        data = bytearray()
        for line in run(self.objdump, "-s", "-j", section_name, self.elf).splitlines():
            m = re.match(r"\s*[0-9a-f]+((?: [0-9a-f]{1,8}){1,4})  ", line)
            if m:
                data += bytes.fromhex("".join(m.group(1).split()))
        return [int.from_bytes(data[i : i + 4], "little") for i in range(0, len(data) - 3, 4)]


def sizes(image):
    """Flash: up to the last loaded byte. Static RAM: up to the end of the zeroed data."""
    flash_end, ram_end = FLASH_START, RAM_START
    for s in image.sections.values():
        if "ALLOC" not in s.flags or s.size == 0:
            continue
        if "LOAD" in s.flags and FLASH_START <= s.lma < FLASH_START + FLASH_SIZE:
            flash_end = max(flash_end, s.lma + s.size)
        if s.name != RESERVE_SECTION and RAM_START <= s.vma < RAM_START + RAM_SIZE:
            ram_end = max(ram_end, s.vma + s.size)
    reserve = image.sections.get(RESERVE_SECTION)
    return flash_end - FLASH_START, ram_end - RAM_START, reserve.size if reserve else 0


# ---- Stack depth --------------------------------------------------------------------------


def compiler_frames(objects):
    """Frame sizes by symbol name from the .ci files next to the objects."""
    frames = {}
    for obj in objects:
        ci = os.path.splitext(obj)[0] + ".ci"
        if not os.path.exists(ci):
            raise CheckFailed(f"{ci} missing: the objects must be built with -fcallgraph-info=su")
        with open(ci) as f:
            for m in re.finditer(r'node: \{ title: "([^"]*)" label: "([^"]*)"', f.read()):
                title, label = m.groups()
                usage = re.search(r"\\n(\d+) bytes \(([a-z,]+)\)$", label)
                if not usage:
                    continue  # a function declared here, defined elsewhere
                name = title.rsplit(":", 1)[-1]  # local functions carry their file
                size, kind = int(usage.group(1)), usage.group(2)
                if kind == "dynamic":
                    raise CheckFailed(f"{name} has a stack frame of run-time size")
                frames[name] = max(size, frames.get(name, 0))
    return frames


def register_count(text):
    count = 0
    for item in text.strip("{} ").split(","):
        item = item.strip()
        m = re.fullmatch(r"r(\d+)-r(\d+)", item)
        count += int(m.group(2)) - int(m.group(1)) + 1 if m else 1
    return count


def instruction_frame(instructions):
    """Bytes a function takes from the stack, from its instructions: every push and every
    stack-pointer decrement counted once, which bounds any path through it."""
    total = 0
    for _, mnemonic, operands in instructions:
        op = mnemonic.split(".")[0]
        if op == "push" or (op in ("stmdb", "stmfd") and operands.startswith("sp!")):
            total += 4 * register_count(operands[operands.index("{") :])
        elif op in ("sub", "subw") and re.match(r"sp, (sp, )?#\d+$", operands):
            total += int(operands.rsplit("#", 1)[1])
        elif re.match(r"str\w*$", op) and re.search(r"\[sp, #-(\d+)\]!$", operands):
            total += int(re.search(r"#-(\d+)", operands).group(1))
        elif operands.startswith("sp,") or operands.startswith("sp!"):
            allowed = (op in ("add", "addw") and re.match(r"sp, (sp, )?#\d+$", operands)) or op in ("ldmia", "ldmfd")
            if not allowed:
                return None
    return total


CONDITION = re.compile(r"(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)$")


def branch_kind(mnemonic):
    """b, bl, blx, bx, cbz or cbnz, without width and condition; None for other instructions."""
    op = mnemonic.split(".")[0]
    if op in ("cbz", "cbnz"):
        return op
    op = CONDITION.sub("", op) if op.startswith("b") else op
    return op if op in ("b", "bl", "blx", "bx") else None


def call_graph(image, frames, errors):
    functions = {}
    for name, value, size, kind, bind, index in image.symbols:
        if kind != "FUNC" or index in ("UND", "ABS"):
            continue
        address = value & ~1
        f = functions.setdefault(address, Function(address, []))
        f.names.append((0 if bind == "GLOBAL" else 1 if bind == "WEAK" else 2, name))
        f.end = max(f.end, address + size)
    starts = sorted(functions)
    text = image.sections[".text"]
    for i, address in enumerate(starts):
        f = functions[address]
        f.names = [n for _, n in sorted(f.names)]
        if f.end == address:  # no size given: up to the next function
            f.end = starts[i + 1] if i + 1 < len(starts) else text.vma + text.size

    listing = {}
    for line in run(image.objdump, "-d", "--no-show-raw-insn", "-w", image.elf).splitlines():
        m = re.match(r"\s*([0-9a-f]+):\t(\S+)\s*([^@;]*)", line)
        if m and not m.group(2).startswith("."):
            listing[int(m.group(1), 16)] = (m.group(2), m.group(3).strip())

    for address in starts:
        f = functions[address]
        body = [(a, *listing[a]) for a in sorted(listing) if f.address <= a < f.end]
        known = [frames[n] for n in f.names if n in frames]
        f.frame = max(known) if known else instruction_frame(body)
        for at, mnemonic, operands in body:
            op = branch_kind(mnemonic) or CONDITION.sub("", mnemonic.split(".")[0])
            target = re.match(r"([0-9a-f]+) <", operands.split(",")[-1].strip())
            if branch_kind(mnemonic) and target:
                to = int(target.group(1), 16)
                if f.address <= to < f.end:
                    continue  # a branch within the function
                if to not in functions:
                    errors.append(f"{f.name} branches to 0x{to:x} at 0x{at:x}, which is not a function")
                elif op in ("bl", "blx"):
                    f.calls.add(to)
                else:
                    f.tail_calls.add(to)
            elif indirect(op, operands):
                resolve_indirect(image, f, at, functions, errors)
    return functions


def indirect(op, operands):
    """A branch through a register or a loaded address, not a return."""
    if op == "blx" or (op == "bx" and operands != "lr"):
        return True
    if op == "mov" and operands.startswith("pc,"):
        return True
    if op == "ldr" and operands.startswith("pc,"):
        return not operands.startswith("pc, [sp]")
    if op in ("ldm", "ldmia", "ldmfd", "ldmdb") and "pc" in operands:
        return not operands.startswith("sp!")
    return False


def resolve_indirect(image, f, at, functions, errors):
    known = next((INDIRECT_CALLS[n] for n in f.names if n in INDIRECT_CALLS), None)
    if known is None:
        f.unknown_calls.append((f.name, "calls through a pointer at", f"0x{at:x}"))
        return
    for table in known.get("tables", []):
        for word in image.words(table):
            if (word & ~1) in functions:
                f.calls.add(word & ~1)
            else:
                errors.append(f"{table} entry 0x{word:x} is not a function")
    for name in known.get("symbols", []):
        if image.defined(name):
            f.unknown_calls.append((f.name, "may reach", name))


def deepest(functions, errors):
    """Worst-case depth from each function: its frame plus its deepest call, or its deepest
    tail call at its own level. Returns depth, path by address, and the calls on any way
    from it that the check does not follow (the depth is then a lower bound)."""
    memo, active = {}, []

    def visit(address):
        if address in memo:
            return memo[address]
        if address in active:
            # A recursion bounds nothing: what it adds is past the depth counted, as for a
            # call through a pointer.
            cycle = [functions[a].name for a in active[active.index(address) :]] + [functions[address].name]
            return 0, [], frozenset({(functions[address].name, "recurses through", " -> ".join(cycle))})
        active.append(address)
        f = functions[address]
        frame = f.frame
        if frame is None:
            errors.append(f"{f.name}: the stack use of its instructions cannot be bounded")
            frame = 0
        # The deepest way on; of equal ones the longer, so the path shows where it ends.
        best = (frame, [(address, False)])
        unknown = frozenset(f.unknown_calls)
        for callee in sorted(f.calls | f.tail_calls):
            depth, path, beyond = visit(callee)
            unknown |= beyond
            tail = callee not in f.calls
            option = (depth if tail else frame + depth, [(address, tail)] + path)
            if (option[0], len(option[1])) > (best[0], len(best[1])):
                best = option
        active.pop()
        memo[address] = (*best, unknown)
        return memo[address]

    return visit


def short_names(image, names):
    """Demangled, without namespaces or parameters, for the report."""
    filt = os.path.join(os.path.dirname(image.objdump), os.path.basename(image.objdump).replace("objdump", "c++filt"))
    try:
        out = run(filt, *names).splitlines()
    except (CheckFailed, OSError):
        out = names
    result = {}
    for raw, pretty in zip(names, out):
        pretty = pretty.replace("(anonymous namespace)::", "").split("(", 1)[0]
        result[raw] = pretty
    return result


def stack_depth(image, objects, errors):
    functions = call_graph(image, compiler_frames(objects), errors)
    vectors = image.words(".isr_vector")
    handlers = {}
    for index, word in enumerate(vectors[1:], start=1):
        if word != 0 and (word & ~1) in functions:
            handlers.setdefault(index, word & ~1)
    for index in (RESET_WORD, NMI_WORD, HARDFAULT_WORD):
        if index not in handlers:
            raise CheckFailed(f"vector table word {index} does not point at a function")
    visit = deepest(functions, errors)

    # One configurable exception on the thread (they all run at priority 0, so none
    # pre-empts another; a hard fault on the thread nests alike), then an NMI on it. A
    # fault inside a handler would add one more frame, but it ends the run for good.
    thread_depth, thread_path, _ = visit(handlers[RESET_WORD])
    first_level = [i for i in handlers if i not in (RESET_WORD, NMI_WORD)]
    deepest_first = max(first_level, key=lambda i: (visit(handlers[i])[0], i == SYSTICK_WORD))
    levels = [handlers[deepest_first], handlers[NMI_WORD]]
    total = thread_depth + sum(EXCEPTION_FRAME + visit(a)[0] for a in levels)
    # Any of them may run, so what any of them reaches unfollowed leaves the total a lower bound.
    unknown = frozenset().union(*(visit(a)[2] for a in handlers.values()))

    names = short_names(image, sorted({functions[a].name for a in functions}))
    steps = []
    for address, tail in thread_path:
        f = functions[address]
        steps.append(f"{names[f.name]} ~>" if tail else f"{names[f.name]} {f.frame}")
    path = " -> ".join(steps).replace("~> -> ", "~> ")
    nesting = ", ".join(f"+ {names[functions[a].name]} {EXCEPTION_FRAME}+{visit(a)[0]}" for a in levels)
    # What is not followed, one item per function and kind: "f calls through a pointer at a, b".
    grouped = {}
    for name, how, where in sorted(unknown):
        grouped.setdefault((names[name], how), []).append(where)
    unfollowed = [f"{name} {how} {', '.join(wheres)}" for (name, how), wheres in grouped.items()]
    return total, f"{path}, {nesting}", unfollowed


# ---- Checks -------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("elf")
    parser.add_argument("--objdump", default="arm-none-eabi-objdump")
    parser.add_argument("--readelf", default="arm-none-eabi-readelf")
    parser.add_argument("--flash-budget", type=int)
    parser.add_argument("--ram-budget", type=int)
    parser.add_argument("--stack-budget", type=int)
    parser.add_argument("--over-budget", choices=("error", "warn"), default="error",
                        help="what a figure above its budget is")
    parser.add_argument("--allow-heap", action="store_true", help="a heap allocator is printed, not an error")
    parser.add_argument("--unknown-calls", choices=("error", "warn"), default="error",
                        help="what a call the stack check does not follow (through a pointer, or a recursion) is; "
                             "warn: the depth is a lower bound")
    parser.add_argument("--quiet", action="store_true", help="print nothing but errors")
    parser.add_argument("--objects", nargs="*", default=[],
                        help="objects whose .ci files give the frames; with them the stack is checked")
    args = parser.parse_args()

    label = os.path.basename(args.elf)
    errors, notes = [], []

    def say(line):
        if not args.quiet:
            print(line)

    over = []  # (figure against its budget, the make setting that moves it)

    def budget(figure, value, limit, setting, bound=""):
        if limit is None:
            return f"{figure} {bound}{value} B"
        if value > limit:
            over.append((f"{figure} {bound}{value} B of {limit} B", setting))
            if args.over_budget == "error":
                errors.append(f"{figure} {bound}{value} B is over its budget of {limit} B")
        return f"{figure} {bound}{value} B of {limit} B"

    try:
        image = Image(args.elf, args.objdump, args.readelf)
        flash, ram, reserve = sizes(image)
        if args.flash_budget is None:
            figures = f"flash {flash} B of {FLASH_SIZE} ({flash * 100 / FLASH_SIZE:.1f} %)"
        else:
            figures = budget("flash", flash, args.flash_budget, "FLASH_BUDGET")
        if args.ram_budget is None:
            figures += f", static RAM {ram} B of {RAM_SIZE} ({ram * 100 / RAM_SIZE:.1f} %)"
        else:
            figures += ", " + budget("static RAM", ram, args.ram_budget, "RAM_BUDGET")
        say(f"{label}: {figures}, plus {reserve} B reserved for heap and stack")

        heap = sorted({s[0] for s in image.symbols if s[5] not in ("UND", "ABS") and HEAP_SYMBOLS.match(s[0])})
        if heap and args.allow_heap:
            notes.append("a heap allocator is linked in (allowed): " + ", ".join(heap))
        elif heap:
            errors.append("heap functions in the image: " + ", ".join(heap) + " (make ALLOW_HEAP=1 allows a heap)")

        vectors = image.words(".isr_vector")
        if len(vectors) <= RESET_WORD:
            errors.append("no vector table at the start of flash")
        elif vectors[RESET_WORD] & 1 == 0:
            errors.append(
                f"the reset vector 0x{vectors[RESET_WORD]:08x} lacks the Thumb bit: "
                "the image is not Cortex-M code (built without -mcpu=cortex-m3 -mthumb?)"
            )

        if args.objects:
            depth, path, unknown = stack_depth(image, args.objects, errors)
            bound = "at least " if unknown else ""
            say(f"{label}: {budget('stack', depth, args.stack_budget, 'STACK_BUDGET', bound)} ({path})")
            if unknown and args.unknown_calls == "error":
                errors.extend(f"{u}, which the stack check does not follow" for u in unknown)
            elif unknown:
                notes.append(f"warning: the stack is at least {depth} B, past calls the check does not follow: "
                             f"{'; '.join(unknown)} (make ALLOW_INDIRECT_CALLS=0 makes this an error)")
            # The chip's own limit: the stack grows down from the end of RAM onto the static data.
            if depth > RAM_SIZE - ram:
                errors.append(f"stack {bound}{depth} B does not fit in the {RAM_SIZE - ram} B of RAM after the static data")
    except CheckFailed as e:
        errors.append(str(e))

    if over and args.over_budget == "warn" and not errors:
        settings = " ".join(f"{setting}=N" for _, setting in over)
        notes.append(f"warning: over budget, within the chip: {', '.join(f for f, _ in over)} (to move: make {settings})")
    for n in notes:
        say(f"{label}: {n}")
    for e in errors:
        print(f"{label}: error: {e}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
