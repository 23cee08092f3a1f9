#!/bin/sh
# QBREINIT as a person runs it on `make run`'s root: refused while the
# service runs; after it stopped, `QBREINIT 200` empties the set-up and
# sets the tapes to 200 MB, holding the service's lock meanwhile (a
# service started then stops at start; a QBREINIT killed meanwhile is
# simply run again); the next start comes up and its console answers.
# Then the refusals on roots of its own: bad arguments, a tape without
# FileName, a FileName that is a path, a CachePath that holds the root.
# usage: qbreinit_test.sh SOURCE_DIR BIN_DIR
set -u
src=$1
bin=$2
reinit="$bin/QBREINIT"
work=$(mktemp -d "${KR_TEST_TMP:-/tmp}/qbreinit_test.XXXXXX")
group=""
holder=""
cleanup() {
    [ -n "$group" ] && kill -KILL "-$group" 2>/dev/null
    [ -n "$holder" ] && kill -KILL "$holder" 2>/dev/null
    exec 3>&- 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    cat "$work/out" 2>/dev/null | tail -n 20
    exit 1
}
rootkey='Software\Korrind Systems\Quillbank\2.0'
text40000='Usage: QBREINIT [<size of each tape in Megabytes> - at least 100]'
text40014='The service KRSVC is not stopped.  Please NET STOP KRSVC before running QBREINIT.'
removing='Removing catalog, disk cache, old job logs, journals, and the simulated tape data...'

# Starts `make run` in the work folder and waits for the service (90 s).
run_start() {
    setsid sh "$src/scripts/run" release > "$work/out" 2>&1 < /dev/null &
    group=$!
    i=0
    until grep -q "Initialization is complete." "$work/out"; do
        kill -0 "$group" 2>/dev/null || fail "make run ended before the service had started"
        i=$((i + 1))
        [ $i -le 900 ] || fail "the service did not start within 90 s"
        sleep 0.1
    done
}
# Ctrl+C, as at the terminal, and the end of the script (60 s).
run_stop() {
    kill -INT "-$group"
    i=0
    while kill -0 "$group" 2>/dev/null; do
        i=$((i + 1))
        [ $i -le 600 ] || fail "make run did not end within 60 s of Ctrl+C"
        sleep 0.1
    done
    wait "$group"
    group=""
}

# ---- make run's root -----------------------------------------------------
mkdir -p "$work/build/release" "$work/var/etc"
ln -s "$bin" "$work/build/release/bin"
port=$((23000 + $$ % 500 * 4))
printf '[Communications]\nFFXPort=%d\nAdminPort=%d\nMSRPCPort=%d\n[Console Interface]\nServiceName=%d\n' \
    $((port + 1)) $((port + 2)) $((port + 3)) "$port" > "$work/var/etc/QBSVC.INI"
cd "$work" || fail "no work folder"
root="$work/var"
export KR_ROOT="$root"
run_start
grep -q '^TapeDir=tapes$' var/etc/DUREDER.INI || fail "make run's DUREDER.INI has no TapeDir"

# While the service runs: refused, nothing deleted.
mkdir -p var/tapes var/cache && : > var/tapes/tape3.img && : > var/cache/c1
out=$("$reinit" 200); status=$?
[ "$status" -eq 1 ] && [ "$out" = "$text40014" ] || fail "QBREINIT with the service running: $status '$out'"
[ -f var/tapes/tape3.img ] && [ -f var/cache/c1 ] || fail "QBREINIT deleted while the service ran"
run_stop

# The set-up as a used one leaves it.
for i in 0 1 2 3 4 5 6 7 8 9; do echo "tape $i" > "var/tapes/tape$i.img"; done
mkdir -p var/journal/Inbound/task var/journal/Outbound var/cache/sub var/data/protected/MediaSub
echo j > var/journal/JOURNAL.DAT
echo i > var/journal/Inbound/task/j1
echo o > var/journal/Outbound/o1
echo c > var/cache/sub/c2
echo u > var/data/unprotected.dat
for f in DevA.dat JUKEBOX.IDX media.dat MediaSet.dat volumemap.dat RotBin.dat MediaSub/x keep.dat notDev.dat; do
    echo p > "var/data/protected/$f"
done
echo outside > "$work/outside"
ln -s "$work/outside" var/data/link
# What stays of the protected folder: all but the five catalog patterns
# (the service's own media database among them).
catalog() { grep -i -e '^dev' -e '^juke' -e '^media' -e '^volu' -e '^rot'; }
ls -A var/data/protected | catalog | grep -q -i '^rotbin\.dss$' || fail "no media database to delete: $(ls var/data/protected)"
keep=$(ls -A var/data/protected | grep -v -x -F "$(ls -A var/data/protected | catalog)" | tr '\n' ' ')

# A QBREINIT killed while it holds the service's lock: its output (a full
# pipe) holds it inside its run. A service started meanwhile stops at start.
mkfifo "$work/fifo"
exec 3<> "$work/fifo"
head -c 65536 /dev/zero >&3
"$reinit" 200 > "$work/fifo" &
holder=$!
# Blocked in its first line of output (a probe of the lock before that
# would itself be the holder QBREINIT finds).
i=0
until grep -q pipe_write "/proc/$holder/wchan" 2>/dev/null; do
    i=$((i + 1))
    [ $i -le 100 ] || fail "QBREINIT did not reach its output"
    sleep 0.1
done
flock -n var/run/krsvc.pid true && fail "QBREINIT does not hold the service's lock"
timeout 60 "$bin/krsvc" -noservice > "$work/svc.out" 2>&1 < /dev/null
status=$?
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "a service started while QBREINIT held the lock: $status"
grep -q "already runs on this root" "$work/svc.out" || fail "the service's refusal: $(tail -n 3 "$work/svc.out")"
kill -KILL "$holder"
wait "$holder" 2>/dev/null
holder=""
exec 3>&-

# Run again, to its end.
out=$("$reinit" 200); status=$?
[ "$status" -eq 0 ] || fail "QBREINIT 200 ended with $status: $out"
[ "$out" = "$removing
and setting tape size to 200 Megabytes per tape..." ] || fail "QBREINIT 200 printed '$out'"
[ -z "$(ls var/tapes)" ] || fail "tape images left: $(ls var/tapes)"
[ ! -e var/journal/JOURNAL.DAT ] || fail "JOURNAL.DAT left"
[ -d var/journal/Inbound ] && [ -z "$(ls -A var/journal/Inbound)" ] || fail "Inbound not emptied or gone"
[ -d var/journal/Outbound ] && [ -z "$(ls -A var/journal/Outbound)" ] || fail "Outbound not emptied or gone"
[ -d var/cache ] && [ -z "$(ls -A var/cache)" ] || fail "the cache not emptied or gone"
[ "$(ls -A var/data)" = "protected" ] || fail "data holds $(ls -A var/data)"
[ "$(cat "$work/outside")" = outside ] || fail "the link's target was touched"
left=$(ls -A var/data/protected | tr '\n' ' ')
[ "$left" = "$keep" ] || fail "the protected folder holds '$left', not '$keep'"
case "$keep" in *keep.dat*notDev.dat*) ;; *) fail "the kept files: $keep" ;; esac
[ "$(grep -c '^TapeLength=' var/etc/DUREDER.INI)" -eq 10 ] || fail "not ten tapes"
[ "$(grep -c '^TapeLength=204800$' var/etc/DUREDER.INI)" -eq 10 ] || fail "the tapes are not 200 MB"

run_start
timeout 60 "$bin/e2econsole" "$port" 'im\Version' > "$work/console.out" 2>&1 ||
    fail "the console did not answer: $(cat "$work/console.out")"
run_stop

# ---- roots of its own ----------------------------------------------------
# An installed, stopped root with two tapes beyond the first five.
fresh() {
    r="$work/r$1"
    mkdir -p "$r/etc" "$r/tapes" "$r/data/protected" "$r/cache" "$r/journal"
    : > "$r/etc/QBSVC.INI"
    { sh "$src/scripts/tape-library"; printf '[TAPE10]\nFileName=t10.img\nTapeLength=1024\n[TAPE12]\nFileName=t12.img\nTapeLength=1024\n'; } \
        > "$r/etc/DUREDER.INI"
    echo t > "$r/tapes/tape0.img"
    echo d > "$r/data/d1"
    echo x > "$r/x"
    KR_ROOT="$r"
}
sum() { find "$1" -type f | sort | xargs md5sum | md5sum; }

fresh 1
before=$(sum "$r")
for args in 99 3000000 abc "100 2" -5 ""; do
    [ -z "$args" ] && continue
    # shellcheck disable=SC2086
    out=$(KR_ROOT="$r" "$reinit" $args); status=$?
    [ "$status" -eq 1 ] && [ "$out" = "$text40000" ] || fail "QBREINIT $args: $status '$out'"
done
[ "$(sum "$r")" = "$before" ] || fail "a usage error changed the root"

out=$(KR_ROOT="$r" "$reinit" 100); status=$?
[ "$status" -eq 0 ] || fail "QBREINIT 100 on its own root: $status '$out'"
# TAPE10 follows TAPE9; TAPE12 does not follow and is not a tape of the run.
[ "$(grep -c '^TapeLength=102400$' "$r/etc/DUREDER.INI")" -eq 11 ] && [ "$(grep -c '^TapeLength=1024$' "$r/etc/DUREDER.INI")" -eq 1 ] ||
    fail "QBREINIT 100 set $(grep TapeLength "$r/etc/DUREDER.INI")"
[ -d "$r/data" ] && [ ! -e "$r/data/d1" ] && [ ! -e "$r/tapes/tape0.img" ] || fail "QBREINIT 100 left its root"

fresh 2
sed -i '/^\[TAPE2\]$/,/^\[/{/^FileName=/d}' "$r/etc/DUREDER.INI"
out=$(KR_ROOT="$r" "$reinit"); status=$?
[ "$status" -eq 1 ] || fail "a tape without FileName: $status"
[ "$out" = "$removing
DUREDER.INI error: missing FileName for a tape please reinstall the Quillbank Evaulation software.: TAPE2" ] ||
    fail "a tape without FileName printed '$out'"
[ -f "$r/tapes/tape0.img" ] && [ -f "$r/data/d1" ] || fail "a tape without FileName: something was deleted"

fresh 3
sed -i 's/^FileName=tape1.img$/FileName=..\/x/' "$r/etc/DUREDER.INI"
out=$(KR_ROOT="$r" "$reinit"); status=$?
[ "$status" -eq 1 ] && [ -f "$r/x" ] && [ -f "$r/tapes/tape0.img" ] && [ -f "$r/data/d1" ] ||
    fail "FileName=../x: $status '$out'"

fresh 4
echo sentinel > "$work/sentinel"
"$bin/krreg" --root "$r" set "$rootkey" CachePath sz "$work" > /dev/null || fail "krreg"
out=$(KR_ROOT="$r" "$reinit"); status=$?
[ "$status" -eq 1 ] && [ "$out" = "Cannot delete directory '$work', NT error 1" ] || fail "CachePath holding the root: $status '$out'"
[ -f "$work/sentinel" ] && [ -f "$r/tapes/tape0.img" ] && [ -f "$r/data/d1" ] || fail "CachePath holding the root: deleted"
for bad in / /usr "$r" "$bin"; do
    "$bin/krreg" --root "$r" set "$rootkey" CachePath sz "$bad" > /dev/null
    out=$(KR_ROOT="$r" "$reinit"); status=$?
    [ "$status" -eq 1 ] && [ -f "$r/data/d1" ] || fail "CachePath $bad: $status '$out'"
done

mkdir -p "$work/r5/etc" && sh "$src/scripts/tape-library" > "$work/r5/etc/DUREDER.INI"
out=$(KR_ROOT="$work/r5" "$reinit"); status=$?
[ "$status" -eq 1 ] && [ "$out" = "Quillbank registry information not found - the Quillbank Evaluation software is not properly installed" ] ||
    fail "a root without an installation: $status '$out'"
echo "ok"
