#!/bin/sh
# Makes sure the Debian packages a set of make targets needs are there. As root it
# installs what is missing; otherwise it names the packages and the command, and fails.
# Usage: deps.sh run|test|analysis
#   run       the firmware and vboard (make run, debug, view)
#   test      those and every test (make test), with the browser tests' npm packages
#   analysis  clang with libFuzzer and the sanitizers' run-time, clang-tidy, cppcheck
#             (make fuzz, make lint; on top of the others)
set -eu

RUN_PACKAGES="cmake make g++ pkg-config python3 \
gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib \
libxbyak-dev libelf-dev libpng-dev libcli11-dev libfmt-dev libcpp-httplib-dev"
# The reference core of the oracle tests, GoogleTest, a real GDB against the board's
# server, and headless Chromium for the browser tests.
TEST_PACKAGES="$RUN_PACKAGES libunicorn-dev libgtest-dev gdb-multiarch chromium fonts-dejavu-core"
# Node.js for the browser tests; any node with npm will do (Debian's, or one already there).
command -v npm >/dev/null 2>&1 || TEST_PACKAGES="$TEST_PACKAGES nodejs npm"
ANALYSIS_PACKAGES="clang libclang-rt-14-dev clang-tidy cppcheck"

case "${1:-}" in
    run) PACKAGES=$RUN_PACKAGES ;;
    test) PACKAGES=$TEST_PACKAGES ;;
    analysis) PACKAGES=$ANALYSIS_PACKAGES ;;
    *) echo "usage: $0 run|test|analysis" >&2; exit 2 ;;
esac
set_name=$1
BROWSER_TESTS="$(dirname "$0")/../tests/system/browser"

# The browser tests' npm packages, exactly as package-lock.json pins them.
npm_packages() {
    [ "$set_name" = test ] || return 0
    lock="$BROWSER_TESTS/package-lock.json"
    [ -f "$lock" ] || return 0
    [ "$BROWSER_TESTS/node_modules/.package-lock.json" -nt "$lock" ] && return 0
    echo "installing the browser tests' npm packages"
    (cd "$BROWSER_TESTS" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
}

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
if [ -z "$missing" ]; then
    npm_packages
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    echo "installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing >/dev/null
    npm_packages
else
    echo "missing Debian packages:$missing; install them with: sudo apt-get install$missing" >&2
    exit 1
fi
