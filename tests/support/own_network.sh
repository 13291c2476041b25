#!/bin/sh
# Runs a test program in a network namespace of its own, with only the
# loopback interface, up: a test that binds a port fixed machine-wide (the
# USB helper's 7679) then never meets another run's listener or client on
# this machine. Making the namespace needs root (CTest passes the program
# and its arguments; cmake/OrvaleTesting.cmake uses this as the programs'
# launcher only when "--check" succeeded at configure time).
#
#   own_network.sh --check          exit 0 when a namespace can be made,
#                                   else say why and exit 1
#   own_network.sh <program> [args] run the program in a namespace of its own
if [ "$1" = "--check" ]; then
    if ! command -v unshare >/dev/null 2>&1; then
        echo "unshare (util-linux) is not installed"
        exit 1
    fi
    if ! command -v ip >/dev/null 2>&1; then
        echo "ip (iproute2) is not installed"
        exit 1
    fi
    out=$(unshare --net sh -c 'ip link set lo up' 2>&1) || {
        echo "unshare --net failed: $out"
        exit 1
    }
    exit 0
fi
exec unshare --net sh -c 'ip link set lo up || exit 125; exec "$@"' own-network "$@"
