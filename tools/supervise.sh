#!/usr/bin/env bash
# Keeps an api node running across its self-updates: starts ./api.restart in the given working
# folder and starts it again whenever it ends with status 0 (a node that replaced its own program
# file ends so). Any other status (a stop signal, a fatal error) ends the supervisor with that
# status. A stop signal sent to the supervisor is passed on to the node.
#   tools/supervise.sh WORKDIR [api flags...]
set -uo pipefail
work=${1:?usage: supervise.sh WORKDIR [api flags...]}
shift
cd "$work" || exit 2
child=0
forward() { [ "$child" -gt 0 ] && kill -TERM "$child" 2>/dev/null; }
trap forward TERM INT HUP QUIT
while :; do
  ./api.restart "$@" &
  child=$!
  # wait returns early when a trapped signal arrives: wait again for the node's own end.
  while :; do
    wait "$child"
    status=$?
    kill -0 "$child" 2>/dev/null || break
  done
  child=0
  if [ "$status" -ne 0 ]; then
    echo "supervise: api ended with status $status" >&2
    exit "$status"
  fi
  echo "supervise: api ended with status 0, starting it again" >&2
done
