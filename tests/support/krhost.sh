#!/bin/sh
# Test hosts on one machine: each host is a network namespace with its own
# loopback-range address (127.77.0.N on eth0, joined to the others by a
# bridge in a hub namespace, with route_localnet so that 127/8 is routed),
# its own host name (UTS namespace) and a private mount namespace whose /run
# holds the host's own rpcbind and whose /etc/hosts names every host. Ports
# stay at their defaults inside a host.
#
#   krhost.sh up DIR [--no-rpcbind] NAME...   make the hosts (DIR holds their state)
#   krhost.sh exec DIR NAME CMD [ARG...]      run a command inside a host
#   krhost.sh netns DIR NAME                  the host's network namespace name
#   krhost.sh addr DIR NAME                   the host's address
#   krhost.sh holder DIR NAME                 pid of the process that holds its namespaces
#   krhost.sh account DIR NAME USER PASSWORD  give the host a local account of its own
#   krhost.sh down DIR                        remove the hosts and everything in them
#
# Where namespaces, mounts or rpcbind cannot be had, "up" prints one line
# beginning "skip:" and exits 77.
#
# "account" gives one host copies of /etc/passwd, /etc/shadow and
# /etc/group (DIR/NAME.passwd ...), bind-mounted over the originals in that
# host's mount namespace only, that add USER with PASSWORD and with group
# "backup" as its primary group and as a listed member; the machine's own
# files are only read. So a service in the host logs the account on through
# PAM (pam_unix reads the copies) as it would a real user. Again for the
# same user: its password is replaced. A user the machine itself knows is
# refused; without openssl (to hash the password) it exits 77.
set -eu

usage() { echo "usage: krhost.sh up|exec|netns|addr|holder|account|down DIR ..." >&2; exit 2; }
[ $# -ge 2 ] || usage
cmd=$1; dir=$2; shift 2
tag=$(printf '%s' "$(realpath -m "$dir")" | md5sum | cut -c1-8)
hub="kr$tag-hub"
skip() { echo "skip: $*"; exit 77; }

down() {
    [ -f "$dir/hosts.list" ] || { ip netns del "$hub" 2>/dev/null || true; return 0; }
    while read -r name; do
        ns="kr$tag-$name"
        # Everything started in the host lives in its network namespace.
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        [ -n "$pids" ] && kill -9 $pids 2>/dev/null || true
        i=0
        while [ -n "$(ip netns pids "$ns" 2>/dev/null || true)" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
        ip netns del "$ns" 2>/dev/null || true
    done < "$dir/hosts.list"
    ip netns del "$hub" 2>/dev/null || true
    rm -f "$dir/hosts.list" "$dir"/*.holder "$dir"/*.ready "$dir"/*.passwd "$dir"/*.shadow "$dir"/*.group
}

holder_of() { cat "$dir/$1.holder" 2>/dev/null || { echo "krhost: no host $1" >&2; exit 2; }; }

fail() { echo "krhost: $*" >&2; exit 2; }

# Rewrites a file through awk in place: the bind mount holds its inode.
rewrite() {
    file=$1; shift
    awk "$@" "$file" > "$file.new" || { rm -f "$file.new"; fail "cannot rewrite $file"; }
    cat "$file.new" > "$file"
    rm -f "$file.new"
}

account() {
    name=$1 user=$2 password=$3
    holder=$(holder_of "$name")
    printf '%s' "$user" | grep -Eqx '[a-z_][a-z0-9_-]{0,31}' || fail "not a user name: $user"
    [ -n "$password" ] || fail "the password is empty"
    case "$password" in *'
'*) fail "the password holds a line break" ;; esac
    getent passwd "$user" >/dev/null 2>&1 && fail "user $user exists on this machine"
    command -v openssl >/dev/null || skip "openssl is not installed (it hashes the password)"
    hash=$(printf '%s\n' "$password" | openssl passwd -6 -stdin) || fail "cannot hash the password"
    case "$hash" in '$6$'*) ;; *) fail "cannot hash the password" ;; esac
    base="$dir/$name"
    fresh=0
    if [ ! -f "$base.passwd" ]; then
        for db in passwd shadow group; do
            [ -f "/etc/$db" ] || fail "this machine has no /etc/$db"
            rm -f "$base.$db"
            (umask 077 && cp "/etc/$db" "$base.$db") || fail "cannot copy /etc/$db"
        done
        chmod 0644 "$base.passwd" "$base.group"
        chmod 0640 "$base.shadow"
        chgrp shadow "$base.shadow" 2>/dev/null || true
        fresh=1
    fi
    # Whatever the host held of the user goes; the backup group is made
    # when the machine has none.
    rewrite "$base.passwd" -F: -v u="$user" '$1 != u'
    rewrite "$base.shadow" -F: -v u="$user" '$1 != u'
    rewrite "$base.group" -F: -v OFS=: -v u="$user" '{
        n = split($4, m, ","); $4 = ""
        for (i = 1; i <= n; i++) if (m[i] != u && m[i] != "") $4 = ($4 == "" ? m[i] : $4 "," m[i])
        print }'
    gid=$(awk -F: '$1 == "backup" { print $3; exit }' "$base.group")
    if [ -z "$gid" ]; then
        gid=34
        while awk -F: -v g=$gid '$3 == g { found = 1 } END { exit !found }' "$base.group"; do
            gid=$((gid + 1))
            [ $gid -lt 1000 ] || fail "no free group id for backup"
        done
        echo "backup:x:$gid:" >> "$base.group"
    fi
    uid=61000
    while awk -F: -v u=$uid '$3 == u { found = 1 } END { exit !found }' "$base.passwd"; do
        uid=$((uid + 1))
        [ $uid -lt 62000 ] || fail "no free user id"
    done
    printf '%s:x:%d:%d:test account:/nonexistent:/usr/sbin/nologin\n' "$user" $uid "$gid" >> "$base.passwd"
    # Changed today, never expiring: PAM's account check passes.
    printf '%s:%s:%d:0:99999:7:::\n' "$user" "$hash" $(($(date +%s) / 86400)) >> "$base.shadow"
    rewrite "$base.group" -F: -v OFS=: -v u="$user" '$1 == "backup" { $4 = ($4 == "" ? u : $4 "," u) } { print }'
    if [ $fresh -eq 1 ]; then
        for db in passwd shadow group; do
            if ! nsenter -t "$holder" -m -- mount --bind "$base.$db" "/etc/$db"; then
                rm -f "$base.passwd" "$base.shadow" "$base.group"
                fail "cannot mount /etc/$db in host $name"
            fi
        done
    fi
}

case "$cmd" in
up)
    rpcbind=1
    if [ "${1:-}" = "--no-rpcbind" ]; then rpcbind=0; shift; fi
    [ $# -ge 1 ] || usage
    [ "$(id -u)" -eq 0 ] || skip "test hosts need root (network, UTS and mount namespaces)"
    command -v ip >/dev/null || skip "ip (iproute2) is not installed"
    command -v nsenter >/dev/null || skip "nsenter is not installed"
    [ $rpcbind -eq 0 ] || command -v rpcbind >/dev/null || skip "rpcbind is not installed"
    mkdir -p "$dir"
    down
    ip netns add "$hub" 2>/dev/null || skip "network namespaces are refused here"
    ip -n "$hub" link add br0 type bridge
    ip -n "$hub" link set br0 up
    : > "$dir/hosts.list"
    printf '127.0.0.1 localhost\n' > "$dir/hosts"
    i=1
    for name in "$@"; do
        echo "$name" >> "$dir/hosts.list"
        printf '127.77.0.%d %s\n' $i "$name" >> "$dir/hosts"
        echo "127.77.0.$i" > "$dir/$name.addr"
        i=$((i + 1))
    done
    i=1
    for name in "$@"; do
        ns="kr$tag-$name"
        ip netns add "$ns"
        ip -n "$hub" link add "v$i" type veth peer name eth0 netns "$ns"
        ip -n "$hub" link set "v$i" master br0
        ip -n "$hub" link set "v$i" up
        ip -n "$ns" link set lo up
        ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.lo.route_localnet=1 \
            net.ipv4.conf.eth0.route_localnet=1
        # lo keeps 127.0.0.1 alone, so that the rest of 127/8 is routed.
        ip -n "$ns" addr del 127.0.0.1/8 dev lo
        ip -n "$ns" addr add 127.0.0.1/32 dev lo
        ip -n "$ns" addr add "127.77.0.$i/24" dev eth0
        ip -n "$ns" link set eth0 up
        rm -f "$dir/$name.ready"
        ip netns exec "$ns" unshare --uts --mount --propagation private sh -c '
            set -e
            mount -t tmpfs -o mode=0755 tmpfs /run
            mount --bind "$2" /etc/hosts
            hostname "$1"
            if [ "$3" = 1 ]; then rpcbind -w; fi
            echo $$ > "$4.holder"
            echo ready > "$4.ready"
            exec sleep infinity' krhost "$name" "$dir/hosts" "$rpcbind" "$dir/$name" \
            > "$dir/$name.log" 2>&1 < /dev/null &
        w=0
        while [ ! -f "$dir/$name.ready" ] && [ $w -lt 100 ]; do sleep 0.1; w=$((w + 1)); done
        if [ ! -f "$dir/$name.ready" ]; then
            reason=$(tail -n 1 "$dir/$name.log" 2>/dev/null || true)
            down
            skip "host $name could not be set up: $reason"
        fi
        i=$((i + 1))
    done
    ;;
exec)
    [ $# -ge 2 ] || usage
    name=$1; shift
    exec nsenter -t "$(holder_of "$name")" -n -m -u -- "$@"
    ;;
netns) echo "kr$tag-$1" ;;
addr) cat "$dir/$1.addr" ;;
holder) holder_of "$1" ;;
account)
    [ $# -eq 3 ] || usage
    account "$1" "$2" "$3"
    ;;
down) down ;;
*) usage ;;
esac
