#!/bin/sh
# Runs each libFuzzer target for a while from its committed corpus (fuzz/corpus/<target>,
# left as it is). New inputs go to BUILD/found/<target>; a crash, leak or hang fails the
# run and leaves its input in BUILD/crashes/<target>. With 0 seconds each target only runs
# its corpus, mutating nothing. FUZZ_SEED fixes the mutations (CI's run, so that a landing
# does not hinge on luck); unset, each run draws its own. The last line says what the run
# found. Usage: fuzz.sh BUILD SECONDS TARGET...
set -eu
build=$1 seconds=$2
shift 2
status=0
failures="" new=0
# The files a folder holds, one a line: the new inputs are those that were not there before.
files() { find "$1" -type f | sort; }
for t in "$@"; do
    found="$build/found/$t" crashes="$build/crashes/$t"
    mkdir -p "$found" "$crashes"
    found_before=$(files "$found")
    if [ "$seconds" -gt 0 ]; then
        echo "fuzz_$t: ${seconds} s from fuzz/corpus/$t"
        how="-max_total_time=$seconds"
    else
        echo "fuzz_$t: the corpus fuzz/corpus/$t"
        how="-runs=0"
    fi
    if ! "$build/fuzz_$t" "$how" -seed="${FUZZ_SEED:-0}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$crashes/" "$found" "fuzz/corpus/$t" >"$build/fuzz_$t.log" 2>&1; then
        echo "fuzz_$t: found a failure, input in $crashes (log: $build/fuzz_$t.log)" >&2
        inputs=$(sed -n 's/.*Test unit written to //p' "$build/fuzz_$t.log" | tr '\n' ' ')
        failures="$failures${failures:+, }${inputs:-fuzz_$t without an input (log: $build/fuzz_$t.log)}"
        status=1
    fi
    grep -E "^#[0-9]+[[:space:]]+DONE" "$build/fuzz_$t.log" | tail -1 || true
    new=$((new + $(files "$found" | grep -cvxF "$found_before" || true)))
done

if [ "$seconds" -gt 0 ]; then
    what="$# targets, $seconds s each"
else
    what="$# targets, their corpus only"
fi
if [ -z "$failures" ]; then
    echo "fuzz: $what: no crash, no hang; new inputs: $new, in $build/found"
else
    echo "fuzz: $what: FAILED: ${failures% }; new inputs: $new, in $build/found" >&2
fi
exit $status
