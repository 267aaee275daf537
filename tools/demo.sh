#!/usr/bin/env bash
# ./dev demo: starts what exists of the system on loopback, in build/demo/:
#   a throw-away etcd, two db nodes (store files made by the db program's resharding mode), the
#   update-file server with the configuration of demo/, the native sample bundle and the api
#   program file, an api node under tools/supervise.sh, the login and guest programs; then walks
#   one guest login and one client command through them and keeps everything running until Ctrl-C.
#   --once: stop right after the walk-through (used to check the demo itself).
set -euo pipefail
build=${1:?build folder}
once=${2:-}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$build/bin"
work="$build/demo"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

pids=()
stop_all() {
  # Newest first, each to its end: the api leaves etcd before etcd goes.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  echo "demo: stopped"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: nothing listens on port $1" >&2
  return 1
}

etcd_port=$(free_port); etcd_peer=$(free_port)
db1="127.0.0.1:$(free_port)"; db2="127.0.0.1:$(free_port)"
uf_port=$(free_port); login_port=$(free_port); guest_port=$(free_port)
api="127.0.0.1:$(free_port)"
key=$(openssl rand -hex 24)        # the shared signing key of login, guest (and the gateway)
ufpwd=$(openssl rand -hex 12)      # the update-file password (the api's updatepwd)
enterpwd=$(openssl rand -hex 12)   # what gateways send to the api's "/enter"

/usr/bin/etcd --data-dir "$work/etcd" --name demo \
  --listen-client-urls "http://127.0.0.1:$etcd_port" --advertise-client-urls "http://127.0.0.1:$etcd_port" \
  --listen-peer-urls "http://127.0.0.1:$etcd_peer" --initial-advertise-peer-urls "http://127.0.0.1:$etcd_peer" \
  --initial-cluster "demo=http://127.0.0.1:$etcd_peer" >"$work/etcd.log" 2>&1 &
pids+=($!)
wait_port "$etcd_port"
echo "demo: etcd on 127.0.0.1:$etcd_port"

"$bin/db" -dbn "$db1,$db2" >"$work/newdb.log" 2>&1
echo "demo: store files made: $(ls ./*.db | xargs -n1 basename | tr '\n' ' ')"
for a in "$db1" "$db2"; do
  "$bin/db" -serviceAddr "$a" >"$work/db-${a##*:}.log" 2>&1 &
  pids+=($!)
  wait_port "${a##*:}"
  echo "demo: db node on $a, backup at $(cat "${a/:/_}.db.bakurl")"
done

mkdir -p "$work/files"
cp "$top/demo/bundle/"* "$work/files/"
cp "$bin/sample_bundle.so" "$work/files/main"     # the script bundle: the native sample
cp "$bin/api" "$work/files/api.restart"           # the api program that nodes must run
"$bin/updatefile" -addr "127.0.0.1:$uf_port" -dir "$work/files" -pwd "$ufpwd" >"$work/updatefile.log" 2>&1 &
pids+=($!)
wait_port "$uf_port"
echo "demo: update-file server on 127.0.0.1:$uf_port serving $(ls "$work/files" | tr '\n' ' ')"

etcds="http://127.0.0.1:$etcd_port"
"$bin/login" -serviceAddr "127.0.0.1:$login_port" -etcds "$etcds" -verifySecretkey "$key" \
  -mflie "$work/login.db" >"$work/login.log" 2>&1 &
pids+=($!)
"$bin/guest" -serviceAddr "127.0.0.1:$guest_port" -etcds "$etcds" -verifySecretkey "$key" \
  >"$work/guest.log" 2>&1 &
pids+=($!)
wait_port "$login_port"; wait_port "$guest_port"
echo "demo: login on 127.0.0.1:$login_port, guest on 127.0.0.1:$guest_port"

# The api node runs ./api.restart in its own folder; the supervisor starts it again after a
# self-update (publish a new build/bin/api as files/api.restart to see one).
mkdir -p "$work/api"
install -m 0700 "$bin/api" "$work/api/api.restart"
"$top/tools/supervise.sh" "$work/api" -serviceAddr "$api" -etcds "$etcds" -dbgrpc "$db1,$db2" \
  -updatefile "http://127.0.0.1:$uf_port/" -updatepwd "$ufpwd" -enterPwd "$enterpwd" >"$work/api.log" 2>&1 &
pids+=($!)
wait_port "${api##*:}"
for _ in $(seq 1 100); do grep -q "api using script" "$work/api.log" && break; sleep 0.1; done
grep -q "api using script" "$work/api.log" || { echo "demo: the api did not load its bundle" >&2; exit 1; }
echo "demo: api on $api (under tools/supervise.sh), serving the native sample bundle"

echo
echo "walk-through: a client command over RPC, twice"
call1=$("$bin/apicall" -addr "$api" -uid player:demo -cmd hello -body '{"n":5}')
echo "  api /call hello {\"n\":5} -> $call1"
call2=$("$bin/apicall" -addr "$api" -uid player:demo -cmd hello -body '{"n":5}')
echo "  api /call hello {\"n\":5} -> $call2"
echo
echo "walk-through: a guest credential, then a login with it"
cred=$(curl -sS -X POST --data '{"Name":"demo-player"}' "http://127.0.0.1:$guest_port/auth")
echo "  guest /auth  -> $cred"
rec=$(curl -sS -X POST --data "$cred" "http://127.0.0.1:$login_port/auth")
echo "  login /auth  -> $rec"
echo "  main.json    -> $(curl -sS "http://127.0.0.1:$uf_port/main.json?pwd=$ufpwd")"
echo
echo "logs are in $work"
if [ "$once" = "--once" ]; then
  case "$call2" in *'"coins":110'*) ;; *) echo "demo: the client command did not succeed" >&2; exit 1 ;; esac
  case "$rec" in *'"UID":"player:'*) exit 0 ;; *) echo "demo: the login did not succeed" >&2; exit 1 ;; esac
fi
echo "press Ctrl-C to stop"
wait
