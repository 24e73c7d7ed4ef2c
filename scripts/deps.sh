#!/bin/sh
# Makes sure the Debian packages the build needs are there. As root it installs what is
# missing; otherwise it names the packages and the command, and fails.
set -eu

PACKAGES="cmake make g++ pkg-config python3 \
gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib \
libunicorn-dev libxbyak-dev libelf-dev libpng-dev libcli11-dev libfmt-dev libgtest-dev libcpp-httplib-dev \
gdb-multiarch chromium fonts-dejavu-core"
# Node.js for the browser tests; any node with npm will do (Debian's, or one already there).
command -v npm >/dev/null 2>&1 || PACKAGES="$PACKAGES nodejs npm"
# Fuzzing (clang with libFuzzer and the sanitizers' run-time) and static analysis:
# `deps.sh --analysis`, for make fuzz and make lint.
ANALYSIS_PACKAGES="clang libclang-rt-14-dev clang-tidy cppcheck"
if [ "${1:-}" = "--analysis" ]; then
    PACKAGES="$ANALYSIS_PACKAGES"
elif [ "$#" -gt 0 ]; then
    PACKAGES="$*"
fi
BROWSER_TESTS="$(dirname "$0")/../tests/system/browser"

# The browser tests' npm packages, exactly as package-lock.json pins them.
npm_packages() {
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
