#!/bin/sh
# The README's roads, run as a person pastes them, so that the README
# cannot drift from the system: the shell blocks ("```sh") of its section
# "On one machine" (in a test host of its own, whose /srv is a fresh
# tmpfs, so that the README's /srv/data and its ports are this run's own),
# or of "On two hosts", "Versions" and "Tapes" (on a pair in this run's
# folder instead of /tmp/pair). Blocks run one after the other in one
# shell that stops at the first failing command; `make build` is the
# build under test, and `make run` starts the service in the background,
# as in a shell of its own, and waits for its start.
# usage: readme_road.sh SOURCE_DIR BIN_DIR local|pair
set -eu
src=$1
bin=$2
road=$3
[ "$(id -u)" -eq 0 ] || { echo "skip: the README's roads need root"; exit 77; }
mkdir -p "${KR_TEST_TMP:-/tmp}"
work=$(mktemp -d "${KR_TEST_TMP:-/tmp}/readme_$road.XXXXXX")
cleanup() {
    if [ -f "$work/run.group" ]; then
        group=$(cat "$work/run.group")
        kill -INT "-$group" 2>/dev/null || true
        i=0
        while kill -0 "$group" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
        kill -KILL "-$group" 2>/dev/null || true
    fi
    [ ! -f "$work/pair/pair.env" ] || "$src/tests/e2e/pair.sh" down "$work/pair" > /dev/null 2>&1 || true
    [ ! -d "$work/hosts" ] || "$src/tests/support/krhost.sh" down "$work/hosts" > /dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

case "$road" in
local) sections='On one machine' ;;
pair) sections='On two hosts|Versions|Tapes' ;;
*) echo "usage: readme_road.sh SOURCE_DIR BIN_DIR local|pair" >&2; exit 2 ;;
esac

# A repository folder whose build is this build.
mkdir -p "$work/build/release"
ln -s "$bin" "$work/build/release/bin"
ln -s "$src/tests" "$work/tests"
ln -s "$src/scripts" "$work/scripts"

# The blocks of the road's sections, in the README's order.
awk -v want="^($sections)\$" '
    /^#+ / { h = $0; sub(/^#+ /, "", h); on = (h ~ want); next }
    on && /^```sh[ \t]*$/ { inblock = 1; next }
    inblock && /^```/ { inblock = 0; print ""; next }
    inblock { print }
' "$src/README.md" > "$work/blocks"
[ -s "$work/blocks" ] || { echo "FAIL: the README has no shell block in: $sections"; exit 1; }

{
    echo 'set -eux'
    echo "cd '$work'"
    while IFS= read -r line; do
        case "$line" in
        'make build') echo ': make build: the build under test' ;;
        'make run')
            echo 'set +x'
            echo "setsid sh scripts/run release > '$work/run.out' 2>&1 < /dev/null &"
            echo "echo \$! > '$work/run.group'"
            echo "i=0; until grep -q 'Initialization is complete.' '$work/run.out'; do kill -0 \$(cat '$work/run.group'); i=\$((i + 1)); [ \$i -le 1200 ]; sleep 0.1; done"
            echo "cat '$work/run.out'"
            echo 'set -x' ;;
        *) printf '%s\n' "$line" | sed "s#/tmp/pair#$work/pair#g" ;;
        esac
    done < "$work/blocks"
} > "$work/road.sh"

if [ "$road" = local ]; then
    "$src/tests/support/krhost.sh" up "$work/hosts" readme || exit $?
    mkdir -p /srv
    status=0
    "$src/tests/support/krhost.sh" exec "$work/hosts" readme sh -c \
        'mount -t tmpfs -o mode=0755 tmpfs /srv && bash "$1"' road "$work/road.sh" || status=$?
else
    status=0
    bash "$work/road.sh" || status=$?
fi
[ $status -eq 0 ] || { echo "FAIL: the README's road stopped (status $status)"; cat "$work/run.out" 2>/dev/null | tail -n 40; exit 1; }
echo ok
