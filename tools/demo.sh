#!/usr/bin/env bash
# ./dev demo: the whole system on loopback, in BUILD/demo/:
#   a throw-away etcd; two db nodes (store files made by the db program's resharding mode); the
#   update-file server with the JavaScript bundle and configuration of demo/bundle/ and the api
#   program file; login and guest; a trigger with the cron tasks of demo/tasks.yaml; two api nodes,
#   each under tools/supervise.sh; a gateway that lets the browser client page demo/web/ in (served
#   by a static server beside it). Then demo/walkthrough.py plays one game client through the
#   gateway (guest login, commands, a watch, a cron push, a delayed call) and everything keeps
#   running until Ctrl-C, which stops the programs one by one, newest first.
#   tools/demo.sh BUILD [--once] [--engine js|lua|starlark|native] [-port BASE]
#     --once: stop after the walk-through; exit 0 only if it passed.
#     --engine: the bundle served as "main": demo/bundle/main.js (the default), main.lua, main.star
#     compiled with BUILD/bin/starlark, or the native plug-in BUILD/bin/sample_bundle.so. The same
#     game in each; the work folder is BUILD/demo (JavaScript) or BUILD/demo-ENGINE, so that runs
#     with different engines may go at the same time.
#     -port BASE: fixed ports from BASE up (the gateway on BASE, the page on BASE+1, the others
#     after them); without it every port is chosen free at start.
# Nothing leaves the host.
set -euo pipefail
usage="usage: demo.sh BUILD [--once] [--engine js|lua|starlark|native] [-port BASE]"
build=$(cd "${1:?$usage}" && pwd)
shift
once="" engine=js base_port=""
while [ $# -gt 0 ]; do
  case "$1" in
    --once) once=--once ;;
    -port | --port) base_port=${2:?$usage}; shift ;;
    -port=* | --port=*) base_port=${1#*=} ;;
    --engine) engine=${2:?$usage}; shift ;;
    --engine=*) engine=${1#--engine=} ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done
case "$engine" in
  js) work_name=demo engine_name=JavaScript port_slot=0 ;;
  lua) work_name=demo-lua engine_name=Lua port_slot=1 ;;
  starlark) work_name=demo-starlark engine_name=Starlark port_slot=2 ;;
  native) work_name=demo-native engine_name=native port_slot=3 ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
if [ -n "$base_port" ] && ! { [[ $base_port =~ ^[0-9]+$ ]] && [ "$base_port" -ge 1024 ] && [ "$base_port" -le 65500 ]; }; then
  echo "demo: -port takes a number from 1024 to 65500" >&2
  exit 2
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$build/bin"
work=${QUORBEX_DEMO_WORK:-$build/$work_name}   # QUORBEX_DEMO_WORK: another work folder
py=/usr/bin/python3
wait_s=${QUORBEX_DEMO_WAIT:-30}   # the longest wait for one program or answer, seconds
rm -rf "$work"
mkdir -p "$work"
cd "$work"

pids=() names=()
stop_all() {
  # Every program is stopped, also when the terminal or the pipe that read the output has gone.
  set +e
  trap '' INT TERM
  # Newest first, each to its end (at most 20 s, then SIGKILL): the gateway lets its clients go
  # before the api nodes leave etcd, the api nodes finish their calls before the db nodes commit
  # and stop, and etcd goes last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    local p=${pids[i]} n=${names[i]} status=0
    if ! kill -TERM "$p" 2>/dev/null; then
      wait "$p" 2>/dev/null || status=$?
      echo "demo: $n had ended already (exit status $status; see its log in $work)"
      continue
    fi
    for _ in $(seq 1 200); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$p" 2>/dev/null; then
      echo "demo: $n did not stop in 20 s, killing it" >&2
      kill -KILL "$p" 2>/dev/null || true
    fi
    # A program that stops on a signal ends with status 1 by design (see docs/operations.md), so
    # the status says nothing here.
    wait "$p" 2>/dev/null || true
    echo "demo: $n stopped"
  done
  echo "demo: everything stopped; logs are in $work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM
trap '' PIPE   # a closed output pipe makes writes fail (and the script end) instead of killing it

# Each program runs in a session of its own, so a Ctrl-C on the terminal reaches only this script,
# which then stops the programs in order.
start() {
  local name=$1 log=$2
  shift 2
  setsid "$@" >"$log" 2>&1 </dev/null &
  pids+=($!) names+=("$name")
}
fail() {
  echo "demo: $*" >&2
  exit 1
}
# Ports are drawn below the kernel's ephemeral range (so that the programs' own outgoing
# connections cannot take one between this check and the program's listen), each engine's demo from
# its own 2000 ports (so that demos of different engines can run side by side), none twice.
free_ports() {
  "$py" - "$1" "$port_slot" <<'PY'
import random, socket, sys
n, slot = int(sys.argv[1]), int(sys.argv[2])
got = []
while len(got) < n:
    p = random.randint(20000 + 2000 * slot, 21999 + 2000 * slot)
    if p in got:
        continue
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", p))
        except OSError:
            continue
    got.append(p)
print(" ".join(map(str, got)))
PY
}
wait_port() {
  local deadline=$((SECONDS + wait_s))
  until (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "nothing listens on port $1 (see the logs in $work)"
    sleep 0.1
  done
}
wait_log() {  # FILE TEXT: waits until FILE holds TEXT
  local deadline=$((SECONDS + wait_s))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "no \"$2\" in $1 after $wait_s s"
    sleep 0.1
  done
}

port_names="gw_port web_port etcd_port etcd_peer db1 db2 uf_port login_port guest_port trigger_rpc trigger_http api1 api2"
if [ -n "$base_port" ]; then
  i=0
  for v in $port_names; do
    printf -v "$v" %d $((base_port + i))
    (exec 3<>"/dev/tcp/127.0.0.1/$((base_port + i))") 2>/dev/null &&
      fail "port $((base_port + i)) is taken (-port $base_port uses $base_port to $((base_port + 12)))"
    i=$((i + 1))
  done
else
  # shellcheck disable=SC2086
  read -r $port_names < <(free_ports 13)
fi
db1="127.0.0.1:$db1"; db2="127.0.0.1:$db2"
trigger_rpc="127.0.0.1:$trigger_rpc"; trigger_http="127.0.0.1:$trigger_http"
api1="127.0.0.1:$api1"; api2="127.0.0.1:$api2"
# Secrets are drawn for this run; none is built in.
key=$(openssl rand -hex 24)        # the shared signing key of login, guest and the gateway
ufpwd=$(openssl rand -hex 12)      # the update-file password (the api's updatepwd)
enterpwd=$(openssl rand -hex 12)   # what the gateway sends to the api's "/enter"

start etcd "$work/etcd.log" /usr/bin/etcd --data-dir "$work/etcd" --name demo \
  --listen-client-urls "http://127.0.0.1:$etcd_port" --advertise-client-urls "http://127.0.0.1:$etcd_port" \
  --listen-peer-urls "http://127.0.0.1:$etcd_peer" --initial-advertise-peer-urls "http://127.0.0.1:$etcd_peer" \
  --initial-cluster "demo=http://127.0.0.1:$etcd_peer"
wait_port "$etcd_port"
etcds="http://127.0.0.1:$etcd_port"
echo "demo: etcd on 127.0.0.1:$etcd_port"

"$bin/db" -dbn "$db1,$db2" >"$work/newdb.log" 2>&1 || fail "the resharding mode failed (newdb.log)"
echo "demo: store files made by the resharding mode: $(ls ./*.db | xargs -n1 basename | tr '\n' ' ')"
for a in "$db1" "$db2"; do
  start "db $a" "$work/db-${a##*:}.log" "$bin/db" -serviceAddr "$a"
done
for a in "$db1" "$db2"; do
  wait_port "${a##*:}"
  echo "demo: db node on $a, backup at $(cat "${a/:/_}.db.bakurl")"
done

mkdir -p "$work/files"
cp "$top/demo/bundle/main.json" "$work/files/main.json"   # the bundle's configuration
case "$engine" in                                         # the bundle, in the chosen engine
  js) cp "$top/demo/bundle/main.js" "$work/files/main" ;;
  lua) cp "$top/demo/bundle/main.lua" "$work/files/main" ;;
  starlark) "$bin/starlark" compile "$top/demo/bundle/main.star" "$work/files/main" >"$work/compile.log" 2>&1 ||
    fail "compiling demo/bundle/main.star failed (compile.log)" ;;
  native) cp "$bin/sample_bundle.so" "$work/files/main" ;;
esac
cp "$bin/api" "$work/files/api.restart"                   # the api program that nodes must run
start updatefile "$work/updatefile.log" "$bin/updatefile" -addr "127.0.0.1:$uf_port" -dir "$work/files" -pwd "$ufpwd"
wait_port "$uf_port"
echo "demo: update-file server on 127.0.0.1:$uf_port serving $(ls "$work/files" | tr '\n' ' ')"

start login "$work/login.log" "$bin/login" -serviceAddr "127.0.0.1:$login_port" -etcds "$etcds" \
  -verifySecretkey "$key" -mflie "$work/login.db"
start guest "$work/guest.log" "$bin/guest" -serviceAddr "127.0.0.1:$guest_port" -etcds "$etcds" \
  -verifySecretkey "$key"
wait_port "$login_port"; wait_port "$guest_port"
echo "demo: login on 127.0.0.1:$login_port, guest on 127.0.0.1:$guest_port"

# The trigger's task file: the endpoint secrets of this run, then the tasks of demo/tasks.yaml.
# It comes before the api nodes, so that their trigger connection (for Sleep) exists at once.
{
  echo "key: $(openssl rand -hex 12)"
  echo "pwd: $(openssl rand -hex 12)"
  echo "chk: $(openssl rand -hex 12)"
  cat "$top/demo/tasks.yaml"
} >"$work/tasks.yaml"
chmod 0600 "$work/tasks.yaml"
start trigger "$work/trigger.log" "$bin/trigger" -configfile "$work/tasks.yaml" -serviceAddr "$trigger_rpc" \
  -httpAddr "$trigger_http" -etcds "$etcds"
wait_log "$work/trigger.log" "trigger start ..."
echo "demo: trigger on $trigger_rpc (administration on http://$trigger_http), cron tasks of demo/tasks.yaml"

# Each api node runs ./api.restart in its own folder; its supervisor starts it again after a
# self-update (publish a new build/bin/api as files/api.restart to see one).
n=0
for a in "$api1" "$api2"; do
  n=$((n + 1))
  mkdir -p "$work/api$n"
  install -m 0700 "$bin/api" "$work/api$n/api.restart"
  start "api $a" "$work/api$n.log" "$top/tools/supervise.sh" "$work/api$n" -serviceAddr "$a" -etcds "$etcds" \
    -dbgrpc "$db1,$db2" -updatefile "http://127.0.0.1:$uf_port/" -updatepwd "$ufpwd" -enterPwd "$enterpwd" \
    -triggerAddr "$trigger_rpc"
done
for n in 1 2; do wait_log "$work/api$n.log" "api using script"; done
echo "demo: api nodes on $api1 and $api2 (each under tools/supervise.sh), serving the $engine_name bundle"

# The browser client page (demo/web/), from a static server of its own: the gateway lets that
# origin in (-allowOrigins); the page is also registered as the proxied service "web".
mkdir -p "$work/web"
cp "$top"/demo/web/* "$work/web/"
echo "window.DEMO_GATEWAY = \"127.0.0.1:$gw_port\";" >"$work/web/config.js"
start web "$work/web.log" "$py" -m http.server --bind 127.0.0.1 --directory "$work/web" "$web_port"
wait_port "$web_port"
page_origins="http://127.0.0.1:$web_port,http://localhost:$web_port"
ETCDCTL_API=3 etcdctl --endpoints "$etcds" put /proxy/web "http://127.0.0.1:$web_port" >/dev/null

start gateway "$work/gateway.log" "$bin/gateway" -serviceAddr "127.0.0.1:$gw_port" -etcds "$etcds" \
  -verifySecretkey "$key" -enterPwd "$enterpwd" -allowOrigins "$page_origins"
wait_log "$work/gateway.log" "gateway start ..."
wait_log "$work/gateway.log" "guest ---> http://"
wait_log "$work/gateway.log" "login ---> http://"
echo "demo: gateway on 127.0.0.1:$gw_port, letting in the page origins $page_origins"
registered=$(ETCDCTL_API=3 etcdctl --endpoints "$etcds" get --prefix --keys-only /servicediscover/api/ | grep . || true)
[ "$(echo "$registered" | grep -c .)" -eq 2 ] || fail "expected two api nodes registered in etcd, found: $registered"

echo
echo "walk-through: a game client through the gateway (demo/walkthrough.py), $engine_name bundle"
walk=0
"$py" "$top/demo/walkthrough.py" "127.0.0.1:$gw_port" --wait "$wait_s" || walk=$?
echo
if [ "$once" = "--once" ]; then
  [ "$walk" -eq 0 ] || fail "the walk-through failed (logs in $work)"
  exit 0
fi
[ "$walk" -eq 0 ] || echo "demo: the walk-through failed; the programs keep running (logs in $work)"
# Paths as a user types them from the repository's top.
rel() { case "$1" in "$top"/*) echo "${1#"$top"/}" ;; *) echo "$1" ;; esac; }
files=$(rel "$work/files")
case "$engine" in
  js) publish="cp demo/bundle/main.js $files/main.new && mv $files/main.new $files/main" ;;
  lua) publish="cp demo/bundle/main.lua $files/main.new && mv $files/main.new $files/main" ;;
  starlark) publish="$(rel "$bin")/starlark compile demo/bundle/main.star $files/main.new && mv $files/main.new $files/main" ;;
  native) publish="cp $(rel "$bin")/sample_bundle.so $files/main.new && mv $files/main.new $files/main" ;;
esac
cat <<EOF

demo: ready, serving the $engine_name bundle
  game clients      ws://127.0.0.1:$gw_port/ws   (packed frames: http://127.0.0.1:$gw_port/htcpack)
  credentials       POST http://127.0.0.1:$gw_port/proxy/guest/auth, then POST its answer to
                    http://127.0.0.1:$gw_port/proxy/login/auth for the login record (docs/clients.md)
  browser client    http://127.0.0.1:$web_port/   (demo/web/; the gateway lets this origin in)
  bundle            $files/main and $files/main.json, served to the api nodes
  publish a change  $publish
                    (each api log then says "api using script", or why the bundle was not taken)
  logs              $(rel "$work")/*.log (gateway.log, api1.log, api2.log, trigger.log, ...)
  walk-through      $py demo/walkthrough.py 127.0.0.1:$gw_port
press Ctrl-C to stop
EOF
wait
