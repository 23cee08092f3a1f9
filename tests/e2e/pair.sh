#!/bin/sh
# Two servers on one machine for the end-to-end test and benchmark: a
# source host and a target host (test hosts of tests/support/krhost.sh:
# each its own network namespace, address, host name, /run and rpcbind),
# each running `krsvc -noservice` on its own root, and `kr-jnl` on the
# source's root in the root mount namespace, mounted over the protected
# folder, so that programs of this machine write through it.
#
#   pair.sh up DIR          make both hosts and start everything
#   pair.sh start-dst DIR   (re)start the target's service
#   pair.sh start-src DIR   (re)start the source's service
#   pair.sh down DIR        stop everything and remove the hosts
#   pair.sh protect DIR [--type dynamic|interval:MIN|registry[:MIN]|import] [--folder SUB]
#                  [--exclude SUB] [--schedule on|off]
#                  [--store replica|holdfast] [STEP...]
#                           as an administrator of the target, through
#                           `csuiclient calls` in the target's host: the
#                           source's platform pair (its C: into the target's
#                           C:\replica), a weekly schedule (every half hour
#                           on, or off), and the policy "protect" of that job
#                           type (dynamic by default) of C:\prot (or
#                           C:\prot\SUB), SUB of it left out with --exclude,
#                           into the replica (default) or the target's
#                           Holdfast store; a registry policy (every MIN
#                           minutes, or once) has no rules and sends the
#                           source's registry into the target's C:\regreplica;
#                           an import (for job control's test mode) has no
#                           rules either; then the source registers with the target
#                           (im\TSAdd) and the pair comes Up. Its client's
#                           lines, then "policy N" last. Client steps after
#                           the options (STEP...) end the same session, and
#                           the caller registers the source itself
#   pair.sh admin DIR src|dst STEP...
#                           `csuiclient calls` with the steps in the source's
#                           or the target's host: an administrator's session
#                           of that host's service
#   pair.sh console DIR src|dst [--until TEXT] LINE
#                           a line typed on a service's command screen
#
# DIR/pair.env holds, as shell assignments: SRC_NS DST_NS SRC_ADDR DST_ADDR
# SRC_HOST DST_HOST SRC_PORT DST_PORT SRC_ROOT DST_ROOT SRC_PID DST_PID
# JNL_PID PROT REPLICA DST_SVC. Each host's volume C: is its own folder (DIR/src,
# DIR/dst). Programs: $KRSVC and $KRJNL, else the release build's; the
# target runs $KRSVC_DST when it is set (a test build of the service),
# kept as DST_SVC for its restarts.
# KR_PAIR_TREE names a folder (outside DIR/src, on the same file system)
# that "up" moves in as the protected folder before the filter mounts over
# it: a large tree made behind the filter, as a server's files are there
# before the product is installed.
# KR_PAIR_SETTINGS (INI text) is added to both services' settings;
# KR_PAIR_LIBRARY (DUREDER.INI text, or "run" for `make run`'s) gives the
# target a tape library.
# Where namespaces, rpcbind or FUSE mounts are refused, "up" prints one
# line beginning "skip:" and exits 77.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
hosts="$top/tests/support/krhost.sh"
KRSVC=${KRSVC:-$top/build/release/bin/krsvc}
KRJNL=${KRJNL:-$top/build/release/bin/kr-jnl}
KRREG=${KRREG:-$top/build/release/bin/krreg}
CSUICLIENT=${CSUICLIENT:-$top/build/release/bin/csuiclient}
E2ECONSOLE=${E2ECONSOLE:-$top/build/release/bin/e2econsole}

usage() { echo "usage: pair.sh up|start-dst|down|protect|admin|console DIR [ARG...]" >&2; exit 2; }
[ $# -ge 2 ] || usage
cmd=$1
dir=$(realpath -m "$2")
shift 2
case "$cmd" in protect | admin | console) ;; *) [ $# -eq 0 ] || usage ;; esac
env="$dir/pair.env"
tag=$(printf '%s' "$dir" | md5sum | cut -c1-6)
src_host="krsrc$tag"
dst_host="krdst$tag"
rootkey='Software\Korrind Systems\Quillbank\2.0'
skip() { echo "skip: $*"; exit 77; }

# Waits (at most 30 s) until the service of the root has started.
svc_wait() {
    i=0
    while [ $i -lt 300 ]; do
        grep -q "Initialization is complete." "$1/stdout" 2>/dev/null && return 0
        kill -0 "$2" 2>/dev/null || { echo "pair: the service of $1 ended:" >&2; tail -n 5 "$1/stderr" >&2; return 1; }
        sleep 0.1
        i=$((i + 1))
    done
    echo "pair: the service of $1 did not start in time" >&2
    return 1
}

# Starts the service program `svc` inside a host; prints its pid. The
# service user's own hive is the root's (XDG_CONFIG_HOME), never the
# machine user's: a registry restore replaces it.
svc_start() {
    host=$1 root=$2 svc=$3
    rm -f "$root/stdout" "$root/stderr"
    "$hosts" exec "$dir/hosts" "$host" env KR_ROOT="$root" XDG_CONFIG_HOME="$root/config" NOTIFY_SOCKET= \
        "$svc" -noservice \
        > "$root/stdout" 2> "$root/stderr" < /dev/null &
    echo $!
}

# A fresh root whose volume C: is `volume`, with the shared partner key.
root_make() {
    root=$1 volume=$2 port=$3
    mkdir -p "$root/etc" "$volume"
    printf '[Console Interface]\nServiceName=%s\nDefaultScreenLogFilename=svc.log\nVolumeLevel=2\nOutboundBufferSize=1048576\n' "$port" \
        > "$root/etc/QBSVC.INI"
    printf '[Communications]\nRPCIdempotentTimeout=5\nRPCNonIdempotentTimeout=20\n' >> "$root/etc/QBSVC.INI"
    # Settings a caller adds to both services (KR_PAIR_SETTINGS, INI text).
    if [ -n "${KR_PAIR_SETTINGS:-}" ]; then printf '%s' "$KR_PAIR_SETTINGS" >> "$root/etc/QBSVC.INI"; fi
    # The journals' disk is this machine's, shared with whatever else runs on it: a disk fuller than the
    # default high-water mark (95 %) would refuse new journals (unless the caller names a mark).
    case "${KR_PAIR_SETTINGS:-}" in
        *DiskHighWaterPercent=*) ;;
        *) printf '[Journal Management]\nDiskHighWaterPercent=100\n' >> "$root/etc/QBSVC.INI" ;;
    esac
    cp "$dir/partner.key" "$root/etc/partner.key"
    chmod 0600 "$root/etc/partner.key"
    "$KRREG" --root "$root" set "$rootkey\\Volumes" C sz "$volume"
}

down() {
    if [ -f "$env" ]; then
        . "$env"
        for pid in ${SRC_PID:-} ${DST_PID:-}; do kill -9 "$pid" 2>/dev/null || true; done
        if [ -n "${JNL_PID:-}" ] && kill -0 "$JNL_PID" 2>/dev/null; then
            kill -TERM "$JNL_PID" 2>/dev/null || true
            i=0
            while kill -0 "$JNL_PID" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
            kill -9 "$JNL_PID" 2>/dev/null || true
        fi
    fi
    # A killed daemon leaves its mount behind, answering ENOTCONN, which
    # a test of the folder itself (test -d, mountpoint) cannot see through:
    # ask the mount table.
    if grep -qsF " $dir/src/prot " /proc/self/mounts; then
        fusermount3 -uz "$dir/src/prot" 2>/dev/null || umount -l "$dir/src/prot" 2>/dev/null || true
    fi
    [ -d "$dir/hosts" ] && "$hosts" down "$dir/hosts" || true
    rm -f "$env"
}

case "$cmd" in
up)
    [ "$(id -u)" -eq 0 ] || skip "the pair needs root (namespaces and a FUSE mount)"
    [ -c /dev/fuse ] || skip "no FUSE device here"
    for p in "$KRSVC" "${KRSVC_DST:-$KRSVC}" "$KRJNL" "$KRREG"; do [ -x "$p" ] || { echo "pair: $p is not built" >&2; exit 2; }; done
    mkdir -p "$dir"
    down
    rm -rf "$dir/src" "$dir/dst" "$dir/hosts"
    mkdir -p "$dir/src" "$dir/dst/replica"
    if [ -n "${KR_PAIR_TREE:-}" ]; then mv "$KR_PAIR_TREE" "$dir/src/prot"; else mkdir "$dir/src/prot"; fi
    out=$("$hosts" up "$dir/hosts" "$src_host" "$dst_host") || { status=$?; echo "$out"; exit $status; }
    head -c 48 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$dir/partner.key"
    port_base=$((30000 + $(printf '%d' "0x$tag") % 20000))
    src_port=$port_base
    dst_port=$((port_base + 1))
    src_root="$dir/src/root"
    dst_root="$dir/dst/root"
    root_make "$src_root" "$dir/src" "$src_port"
    root_make "$dst_root" "$dir/dst" "$dst_port"
    printf '[NT File Store]\nActivateFilter=1\nFilterPrimaryControl=1\n' >> "$src_root/etc/QBSVC.INI"
    printf '[NT File Store]\nActivateFilter=0\n' >> "$dst_root/etc/QBSVC.INI"
    # The target's simulated tape library (KR_PAIR_LIBRARY, DUREDER.INI text),
    # its tape images in the target's root; without it the target has none.
    # Its small tapes fill after few blocks, which media services would
    # otherwise take for bad media and pause the library for the operator.
    # "run" gives it `make run`'s library (scripts/tape-library).
    if [ "${KR_PAIR_LIBRARY:-}" = run ]; then
        "$top/scripts/tape-library" > "$dst_root/etc/DUREDER.INI"
    elif [ -n "${KR_PAIR_LIBRARY:-}" ]; then
        printf '%s' "$KR_PAIR_LIBRARY" > "$dst_root/etc/DUREDER.INI"
    fi
    if [ -n "${KR_PAIR_LIBRARY:-}" ]; then
        "$KRREG" --root "$dst_root" set "$rootkey" MINWRITE dword 1
    fi
    "$KRREG" --root "$src_root" set 'SYSTEM\CurrentControlSet\Services\kr-jnl\Parameters' FilteredFolders \
        multi_sz "$dir/src/prot"

    KR_ROOT="$src_root" "$KRJNL" --root "$src_root" > "$dir/kr-jnl.out" 2>&1 < /dev/null &
    jnl_pid=$!
    i=0
    while ! mountpoint -q "$dir/src/prot" && [ $i -lt 100 ]; do
        kill -0 $jnl_pid 2>/dev/null || break
        sleep 0.1
        i=$((i + 1))
    done
    if ! mountpoint -q "$dir/src/prot"; then
        reason=$(tail -n 1 "$dir/kr-jnl.out" 2>/dev/null || true)
        kill -9 $jnl_pid 2>/dev/null || true
        "$hosts" down "$dir/hosts"
        skip "the protected folder could not be mounted: $reason"
    fi

    dst_svc=${KRSVC_DST:-$KRSVC}
    src_pid=$(svc_start "$src_host" "$src_root" "$KRSVC")
    dst_pid=$(svc_start "$dst_host" "$dst_root" "$dst_svc")
    cat > "$env" <<EOF
SRC_NS=$("$hosts" netns "$dir/hosts" "$src_host")
DST_NS=$("$hosts" netns "$dir/hosts" "$dst_host")
SRC_ADDR=$("$hosts" addr "$dir/hosts" "$src_host")
DST_ADDR=$("$hosts" addr "$dir/hosts" "$dst_host")
SRC_HOST=$src_host
DST_HOST=$dst_host
SRC_PORT=$src_port
DST_PORT=$dst_port
SRC_ROOT=$src_root
DST_ROOT=$dst_root
SRC_PID=$src_pid
DST_PID=$dst_pid
JNL_PID=$jnl_pid
PROT=$dir/src/prot
REPLICA=$dir/dst/replica
DST_SVC=$dst_svc
EOF
    svc_wait "$src_root" "$src_pid" && svc_wait "$dst_root" "$dst_pid" || { down; exit 1; }
    ;;
start-dst | start-src)
    [ -f "$env" ] || { echo "pair: $dir is not up" >&2; exit 2; }
    . "$env"
    case "$cmd" in
    start-dst) side=DST old=$DST_PID host=$DST_HOST root=$DST_ROOT svc=${DST_SVC:-$KRSVC} ;;
    *) side=SRC old=$SRC_PID host=$SRC_HOST root=$SRC_ROOT svc=$KRSVC ;;
    esac
    kill -9 "$old" 2>/dev/null || true
    i=0
    while kill -0 "$old" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    pid=$(svc_start "$host" "$root" "$svc")
    sed -i "s/^${side}_PID=.*/${side}_PID=$pid/" "$env"
    svc_wait "$root" "$pid"
    ;;
protect)
    [ -f "$env" ] || { echo "pair: $dir is not up" >&2; exit 2; }
    . "$env"
    type=2 folder='C:\prot' exclude='' schedule=on store=1 regmap= rules=
    while [ $# -gt 0 ]; do
        case "$1" in --*) [ $# -ge 2 ] || usage ;; *) break ;; esac
        case "$1" in
        --type)
            case "$2" in
            dynamic) type=2 ;;
            import) type=8 rules=- ;;
            registry) type=10:4294967295 regmap='C:\regreplica' ;;
            registry:*)
                minutes=${2#registry:}
                case "$minutes" in '' | *[!0-9]*) echo "pair: the interval is minutes: $2" >&2; exit 2 ;; esac
                type="10:$minutes" regmap='C:\regreplica' ;;
            interval:*)
                minutes=${2#interval:}
                case "$minutes" in '' | *[!0-9]*) echo "pair: the interval is minutes: $2" >&2; exit 2 ;; esac
                type="3:$minutes" ;;
            *) echo "pair: a job type is dynamic, interval:MIN, registry[:MIN] or import: $2" >&2; exit 2 ;;
            esac ;;
        --folder) folder="$folder\\$(printf '%s' "$2" | tr / '\\')" ;;
        --exclude) exclude=$(printf '%s' "$2" | tr / '\\') ;;
        --schedule)
            case "$2" in on | off) schedule=$2 ;; *) echo "pair: the schedule is on or off: $2" >&2; exit 2 ;; esac ;;
        --store)
            case "$2" in replica) store=1 ;; holdfast) store=2 ;; *) echo "pair: the store is replica or holdfast: $2" >&2; exit 2 ;; esac ;;
        --*) usage ;;
        *) break ;;
        esac
        shift 2
    done
    # Client steps after the options run in the same session, before the
    # source registers: a caller that gives them registers it itself.
    steps=$#
    [ "$schedule" = on ] && off= || off="schedmodify sched off"
    # A folder's rule is its contents with their subfolders: "FOLDER\*"; a
    # registry policy and an import have none.
    [ "$rules" = - ] || rules="$folder\\*"
    lookup="ruleslookup rules"
    [ -z "$regmap" ] || rules=-
    [ "$rules" != - ] || lookup=
    out=$(timeout 120 "$hosts" exec "$dir/hosts" "$DST_HOST" env KR_ROOT="$DST_ROOT" "$CSUICLIENT" calls "$DST_HOST" \
        jobnotify 1 ${regmap:+regmap} ${regmap:+"$regmap"} ppcreate "$SRC_HOST" C 'C:\replica' await 8 schedcreate $off \
        ${exclude:+exclude} ${exclude:+"$folder\\$exclude\\*"} deststore "$store" \
        policycreate protect pp sched "$type" "$rules" policyenum pp $lookup "$@") \
        || { printf '%s\n' "$out"; exit 1; }
    printf '%s\n' "$out"
    policy=$(printf '%s\n' "$out" | sed -n 's/^policycreate 0x00000000 id \([0-9]*\) .*/\1/p')
    [ -n "$policy" ] || { echo "pair: no policy was made" >&2; exit 1; }
    [ "$steps" -eq 0 ] || { echo "policy $policy"; exit 0; }
    # The source registers with the target: the pair comes Up, and with it
    # the policy is scheduled.
    "$here/pair.sh" console "$dir" src "im\\TSAdd \"$DST_HOST\"" > /dev/null || { echo "pair: im\\TSAdd failed" >&2; exit 1; }
    "$here/pair.sh" console "$dir" dst --until "name='$SRC_HOST', state=Up" 'ps\PPDisplayAll' > /dev/null \
        || { echo "pair: the source's pair did not come Up" >&2; exit 1; }
    echo "policy $policy"
    ;;
admin)
    [ -f "$env" ] || { echo "pair: $dir is not up" >&2; exit 2; }
    [ $# -ge 1 ] || usage
    . "$env"
    case "$1" in src) host=$SRC_HOST root=$SRC_ROOT ;; dst) host=$DST_HOST root=$DST_ROOT ;; *) usage ;; esac
    shift
    exec timeout 180 "$hosts" exec "$dir/hosts" "$host" env KR_ROOT="$root" "$CSUICLIENT" calls "$host" "$@"
    ;;
console)
    [ -f "$env" ] || { echo "pair: $dir is not up" >&2; exit 2; }
    [ $# -ge 2 ] || usage
    . "$env"
    case "$1" in src) host=$SRC_HOST port=$SRC_PORT ;; dst) host=$DST_HOST port=$DST_PORT ;; *) usage ;; esac
    shift
    exec timeout 120 "$hosts" exec "$dir/hosts" "$host" "$E2ECONSOLE" "$port" --seconds 60 "$@"
    ;;
down) down ;;
*) usage ;;
esac
