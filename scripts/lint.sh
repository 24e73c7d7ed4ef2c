#!/bin/sh
# Static analysis of the board and the firmware: clang-tidy (checks in .clang-tidy) over
# the sources in the host build's compile_commands.json (the board, and the firmware's
# application as the host tests build it), and cppcheck over every source of both and
# of the examples.
# Any finding fails. Usage: lint.sh HOST_BUILD_DIR
set -eu
build=$1
db="$build/compile_commands.json"
[ -f "$db" ] || { echo "lint: no $db; build the host first (make host)" >&2; exit 1; }
root=$(pwd)

files=$(python3 - "$db" "$root" <<'PY'
import json, sys
db, root = sys.argv[1], sys.argv[2]
seen = sorted({e["file"] for e in json.load(open(db))
               if e["file"].startswith(root + "/sim/") or e["file"].startswith(root + "/firmware/")})
print("\n".join(seen))
PY
)
# clang-tidy parses with clang: the GCC-only flags the run loop is built with (see
# sim/CMakeLists.txt) are left out of the commands it reads.
tidy="$build/tidy"
mkdir -p "$tidy"
python3 - "$db" "$tidy/compile_commands.json" <<'PY'
import json, sys
gcc_only = {"-fno-crossjumping", "-fno-gcse"}
entries = json.load(open(sys.argv[1]))
for e in entries:
    if "command" in e:
        e["command"] = " ".join(a for a in e["command"].split(" ") if a not in gcc_only)
    if "arguments" in e:
        e["arguments"] = [a for a in e["arguments"] if a not in gcc_only]
json.dump(entries, open(sys.argv[2], "w"), indent=1)
PY
echo "clang-tidy: $(echo "$files" | wc -l) files"
jobs=$(nproc 2>/dev/null || echo 2)
if ! echo "$files" | xargs -P "$jobs" -n 2 clang-tidy -p "$tidy" --quiet >"$build/clang-tidy.log" 2>&1; then
    grep -E "(warning|error):" "$build/clang-tidy.log" | sort -u >&2
    echo "clang-tidy: findings above (full output: $build/clang-tidy.log)" >&2
    exit 1
fi

# Suppressed: a model resets itself from its constructor on purpose (no dynamic binding
# wanted), settings structs are taken by value to be kept, and C++20 defines the right
# shift of a negative value (arithmetic), which the core's ASR relies on. cppcheck cannot
# parse the case labels the data-processing table makes with a macro, nor the run loop's
# tables of label addresses (a GCC extension clang shares); the compiler and clang-tidy do.
echo "cppcheck: sim firmware examples"
cppcheck -q -j "$jobs" --std=c++20 --language=c++ --enable=warning,performance,portability --inline-suppr \
    --error-exitcode=1 -I sim -I firmware/Inc -I firmware/platform/Inc \
    --suppress=missingIncludeSystem --suppress=virtualCallInConstructor --suppress=passedByValue --suppress=shiftTooManyBitsSigned \
    --suppress=syntaxError:sim/core/CpuExecute.h --suppress=syntaxError:sim/core/CpuRun.cpp \
    sim firmware examples
echo "lint: clean"
