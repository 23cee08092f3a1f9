#!/bin/sh
# `make run`'s script as a user runs it from a repository folder: the
# journal writer daemon and the service start on ./var; Ctrl+C (SIGINT to
# the terminal's foreground process group) stops the service in order,
# then the script stops the daemon, and it ends with the service's exit
# status 0, leaving no process behind. The simulated tape library it writes
# has ten tapes of 64 GiB.
# usage: run_test.sh SOURCE_DIR BIN_DIR
set -u
src=$1
bin=$2
work=$(mktemp -d "${KR_TEST_TMP:-/tmp}/run_test.XXXXXX")
group=""
cleanup() {
    [ -n "$group" ] && kill -KILL "-$group" 2>/dev/null
    [ -n "${daemon:-}" ] && kill -KILL "$daemon" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    cat "$work/out" 2>/dev/null
    exit 1
}

# A repository folder whose build is this build; the service's ports are
# this run's own (the settings file is kept when it is there).
mkdir -p "$work/build/release" "$work/var/etc"
ln -s "$bin" "$work/build/release/bin"
port=$((22000 + $$ % 500 * 4))
printf '[Communications]\nFFXPort=%d\nAdminPort=%d\nMSRPCPort=%d\n[Console Interface]\nServiceName=%d\n' \
    $((port + 1)) $((port + 2)) $((port + 3)) "$port" > "$work/var/etc/QBSVC.INI"
cd "$work" || fail "no work folder"

# The script leads a process group of its own, as a terminal's foreground job.
setsid sh "$src/scripts/run" release > out 2>&1 < /dev/null &
group=$!
i=0
until grep -q "Initialization is complete." out; do
    kill -0 "$group" 2>/dev/null || fail "the script ended before the service had started"
    i=$((i + 1))
    [ $i -le 900 ] || fail "the service did not start within 90 s"
    sleep 0.1
done
grep -q "^Console port: $port " out || fail "the console port is not the settings file's $port"
daemon=$(pgrep -P "$group" -x kr-jnl) || fail "no kr-jnl started by the script"
# The simulated library's ten tapes hold 64 GiB each (TapeLength in KB).
[ "$(grep -c '^TapeLength=67108864$' var/etc/DUREDER.INI)" -eq 10 ] || fail "the library's tapes are not 64 GiB"

kill -INT "-$group"
i=0
while kill -0 "$group" 2>/dev/null; do
    i=$((i + 1))
    [ $i -le 600 ] || fail "the script did not end within 60 s of Ctrl+C"
    sleep 0.1
done
wait "$group"
status=$?
group=""
[ "$status" -eq 0 ] || fail "the script ended with status $status after Ctrl+C"
grep -q "Service $port down" out || fail "the service did not stop in order"
kill -0 "$daemon" 2>/dev/null && fail "kr-jnl outlived the script"
daemon=""
echo "ok"
