#!/usr/bin/env bash
# ./dev demo: starts what exists of the system on loopback, in build/demo/:
#   a throw-away etcd, two db nodes (store files made by the db program's resharding mode), the
#   update-file server with the sample bundle of demo/, the login and guest programs; then walks
#   one guest login through them and keeps everything running until Ctrl-C.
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
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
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
key=$(openssl rand -hex 24)        # the shared signing key of login, guest (and the gateway)
ufpwd=$(openssl rand -hex 12)      # the update-file password (the api's updatepwd)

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
  case "$rec" in *'"UID":"player:'*) exit 0 ;; *) echo "demo: the login did not succeed" >&2; exit 1 ;; esac
fi
echo "press Ctrl-C to stop"
wait
