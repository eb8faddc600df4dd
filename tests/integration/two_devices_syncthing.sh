#!/usr/bin/env bash
# Two devices of one account, each with its own HOME and its own account folder, the two folders
# kept in step by two Syncthing instances, as on two of a user's machines.
#
#   two_devices_syncthing.sh <mode> <SyncDevice host> <libiCloud.so> <bridge bundle>
#
# mode "relaunch": device a launches, sets values (every kind, non-ASCII text of nearly a megabyte) and
#   synchronizes; once Syncthing has brought a's device file into b's account folder, b launches
#   and reads every value back exactly; b sets values of its own (one of them a key a wrote) and
#   synchronizes; once they reach a's folder, a launches again and reads b's values.
# mode "live": b is running while a writes; b must receive keyValueStoreDidChange naming exactly
#   the keys a wrote, within 30 s, and read a's values.
#
# Nothing leaves this machine: Syncthing and the game processes run in a network namespace of
# their own with only loopback up; Syncthing listens on 127.0.0.1, knows its peer by an explicit
# tcp://127.0.0.1 address, and has discovery, relays, NAT traversal, usage and crash reporting and
# upgrades turned off. Without a way to make that namespace (or without syncthing) the test is
# skipped (exit 77), never run in the host's network. Everything started runs in a PID namespace
# too where the system allows it, so that nothing outlives the test however it ends; otherwise
# the exit trap stops what was started.
set -euo pipefail

readonly skip=77

if [ "${1:-}" != --inside ]; then
  if [ $# -ne 4 ]; then
    echo "usage: $0 relaunch|live <SyncDevice host> <libiCloud.so> <bridge bundle>" >&2
    exit 2
  fi
  for tool in syncthing unshare ip; do
    if ! command -v "$tool" >/dev/null; then
      echo "skipped: $tool is not installed (scripts/setup installs it)"
      exit $skip
    fi
  done
  if ! unshare -n -- true 2>/dev/null; then
    echo "skipped: cannot make a network namespace here (unshare -n needs root)"
    exit $skip
  fi
  # A PID namespace with its own /proc (which getpid() and /proc/<pid> agree on, as the
  # sanitizers' leak check needs): when its first process ends, the kernel ends all the others.
  pidns=(-p -f --kill-child --mount-proc)
  stop=KILL
  if ! unshare -n "${pidns[@]}" -- true 2>/dev/null; then pidns=() stop=TERM; fi
  root=$(mktemp -d -t two-devices-XXXXXX)
  unshare -n "${pidns[@]}" -- "$0" --inside "$root" "$1" "$(realpath "$2")" "$(realpath "$3")" "$(realpath "$4")" &
  inside=$!
  # Stopped from outside (a time limit, ^C): with a PID namespace, killing unshare kills its
  # first process and so everything in it; without one, the script inside stops what it started.
  trap 'kill -$stop $inside 2>/dev/null' INT TERM HUP
  status=0
  while :; do
    wait $inside && status=0 || status=$?
    kill -0 $inside 2>/dev/null || break
  done
  rm -rf "$root"
  exit $status
fi

shift
root=$1 mode=$2 host=$3 plugin=$4 bridge=$5

# ---- Inside the namespace ----

ip link set lo up
# Only loopback exists here; anything else means this is not a namespace of our own.
if ip -o link show | grep -qv ': lo:'; then
  echo "FAIL: the network namespace has interfaces besides loopback:" >&2
  ip -o link show >&2
  exit 1
fi

started=()
status=1

stop_all() {
  local pid
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local alive=0
    for pid in "${started[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  started=()
}

finish() {
  stop_all
  if [ "$status" != 0 ]; then
    for d in a b; do
      if [ -f "$root/$d/syncthing.log" ]; then
        echo "--- syncthing of $d (last lines) ---"
        tail -n 30 "$root/$d/syncthing.log"
      fi
    done
  fi
}
trap 'status=$?; finish' EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Every wait and every launch is bounded, and all of them end within the budget, inside the
# test's 3 minutes.
readonly budget=170
left() { echo $((budget > SECONDS ? budget - SECONDS : 1)); }
wait_for() {
  local what=$1 seconds=$2
  shift 2
  local end=$((SECONDS + seconds))
  [ $end -le $budget ] || end=$budget
  until "$@"; do
    [ $SECONDS -lt $end ] || fail "$what: not within $seconds s"
    sleep 0.1
  done
}

apikey=two-devices-test-key
declare -A listen=([a]=22001 [b]=22002) gui=([a]=8384 [b]=8385) peer=([a]=b [b]=a) id=()
# Two devices that dial each other at the same moment can both stall in the exchange of Hello
# messages for 20 s. So b starts first (its dial at start finds no a) and redials only after a
# minute, and a, started once b listens, dials b and redials every second until it gets through.
declare -A redial=([a]=1 [b]=60)
folder=cloud-account

# ---- The application, installed on both machines ----

app=$root/Game.app
mkdir -p "$app/Contents/PlugIns"
cat > "$app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.example.game</string>
  <key>CFBundleExecutable</key><string>Game</string>
</dict></plist>
PLIST
cat > "$app/Contents/Entitlements.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>com.apple.developer.ubiquity-kvstore-identifier</key><string>TEAM.com.example.game</string>
</dict></plist>
PLIST
cp "$bridge" "$app/Contents/PlugIns/KavoMonoBridgeMac.bundle"

# ---- Two Syncthing devices that know only each other, on loopback ----

for d in a b; do
  mkdir -p "$root/$d/home" "$root/$d/account/.stfolder"
  HOME=$root/$d/home syncthing generate --home="$root/$d/syncthing" --skip-port-probing >/dev/null 2>&1 ||
    fail "syncthing generate for $d"
  id[$d]=$(HOME=$root/$d/home syncthing --device-id --home="$root/$d/syncthing")
done

for d in a b; do
  p=${peer[$d]}
  cat > "$root/$d/syncthing/config.xml" <<XML
<configuration version="36">
  <folder id="$folder" label="$folder" path="$root/$d/account" type="sendreceive" rescanIntervalS="3600" fsWatcherEnabled="true" fsWatcherDelayS="1">
    <device id="${id[$d]}"></device>
    <device id="${id[$p]}"></device>
    <minDiskFree unit="%">0</minDiskFree>
  </folder>
  <device id="${id[$d]}" name="$d">
    <address>dynamic</address>
  </device>
  <device id="${id[$p]}" name="$p">
    <address>tcp://127.0.0.1:${listen[$p]}</address>
  </device>
  <gui enabled="true" tls="false">
    <address>127.0.0.1:${gui[$d]}</address>
    <apikey>$apikey</apikey>
  </gui>
  <options>
    <listenAddress>tcp://127.0.0.1:${listen[$d]}</listenAddress>
    <globalAnnounceEnabled>false</globalAnnounceEnabled>
    <localAnnounceEnabled>false</localAnnounceEnabled>
    <relaysEnabled>false</relaysEnabled>
    <natEnabled>false</natEnabled>
    <reconnectionIntervalS>${redial[$d]}</reconnectionIntervalS>
    <stunKeepaliveStartS>0</stunKeepaliveStartS>
    <urAccepted>-1</urAccepted>
    <crashReportingEnabled>false</crashReportingEnabled>
    <autoUpgradeIntervalH>0</autoUpgradeIntervalH>
    <startBrowser>false</startBrowser>
  </options>
</configuration>
XML
done

# GET on a device's REST API; the body on standard output.
rest() {
  timeout 5 bash -c '
    exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf "GET %s HTTP/1.0\r\nHost: 127.0.0.1:%s\r\nX-API-Key: %s\r\n\r\n" "$3" "$1" "$2" >&3
    cat <&3' rest "${gui[$1]}" "$apikey" "$2" 2>/dev/null
}
serving() { rest "$1" /rest/system/ping | grep -q '"ping": *"pong"'; }

for d in b a; do
  HOME=$root/$d/home STNODEFAULTFOLDER=1 STNOUPGRADE=1 \
    syncthing serve --home="$root/$d/syncthing" --no-browser --no-restart --no-upgrade \
    >"$root/$d/syncthing.log" 2>&1 &
  started+=($!)
  wait_for "syncthing of $d serving" 30 serving "$d"
done
connected() { rest "$1" /rest/system/connections | grep -q '"connected": *true'; }
idle() { rest "$1" "/rest/db/status?folder=$folder" | grep -q '"state": *"idle"'; }

wait_for "a and b connected" 60 eval 'connected a && connected b'
wait_for "the folder idle on both devices" 30 eval 'idle a && idle b'
echo "syncthing: a and b connected on 127.0.0.1, folder idle ($SECONDS s)"

# ---- The game on each device ----

# The settings of a launch of the game on device <a|b>, into the array `settings`.
settings_of() {
  local d=$1
  settings=(HOME="$root/$d/home" XDG_DATA_HOME="$root/$d/home/.local/share"
    XDG_STATE_HOME="$root/$d/home/.local/state" XDG_CONFIG_HOME="$root/$d/home/.config"
    XDG_CACHE_HOME="$root/$d/home/.cache" ICLOUD_ACCOUNT="$root/$d/account" ICLOUD_DEVICE="$d"
    ICLOUD_APP_BUNDLE="$app" ICLOUD_SYSTEM_LOG="$root/$d/home/system.log")
}
show() { awk -v prefix="[$1] " '{ print prefix $0 }' "$2"; }

launches=0
# device <a|b> <SyncDevice arguments…>: a launch that runs to its end; its output is shown.
device() {
  local d=$1 rc=0
  shift
  launches=$((launches + 1))
  local log=$root/$d/launch-$launches.txt
  settings_of "$d"
  env "${settings[@]}" timeout "$(left)" "$host" "$plugin" "$@" >"$log" 2>&1 || rc=$?
  show "$d $*" "$log"
  return $rc
}

# The device file of `from` in the account folder of `to`, as `from` wrote it. Syncthing
# replaces a file by removing it and renaming its temporary copy onto the name, so the file may
# be missing for a moment; it is compared whole.
arrived() {
  local from=$1 to=$2 mine theirs
  mine=$(find "$root/$from/account/kvstore" -name "$from.json" -type f 2>/dev/null | head -n 1)
  [ -n "$mine" ] || return 1
  theirs=$root/$to/account/${mine#"$root/$from/account/"}
  cmp -s "$mine" "$theirs"
}

no_conflicts() {
  local found
  found=$(find "$root/a/account" "$root/b/account" -name '*.sync-conflict-*' 2>/dev/null)
  [ -z "$found" ] || fail "Syncthing saw conflicting changes: $found"
}

case $mode in
  relaunch)
    device a write a || fail "a could not set and synchronize its values"
    wait_for "a's device file in b's account folder" 30 arrived a b
    echo "syncthing: a's values reached b ($SECONDS s)"
    device b read a || fail "b did not read a's values back exactly"
    device b write b || fail "b could not set and synchronize its values"
    wait_for "b's device file in a's account folder" 30 arrived b a
    echo "syncthing: b's values reached a ($SECONDS s)"
    device a read ab || fail "a did not read b's values back exactly"
    no_conflicts
    ;;
  live)
    ready=$root/b/listening
    settings_of b
    env "${settings[@]}" timeout "$(left)" "$host" "$plugin" listen "$ready" 30000 >"$root/b/listening.txt" 2>&1 &
    listener=$!
    started+=($listener)
    wait_for "b launched" 30 eval '[ -e "$ready" ] || ! kill -0 "$listener" 2>/dev/null'
    [ -e "$ready" ] || { show "b listen" "$root/b/listening.txt"; fail "b did not launch"; }
    device a write a || fail "a could not set and synchronize its values"
    rc=0
    wait "$listener" || rc=$?
    show "b listen" "$root/b/listening.txt"
    if [ $rc != 0 ]; then
      arrived a b && where="a's device file had reached b's account folder" ||
        where="a's device file had not reached b's account folder"
      fail "b did not receive keyValueStoreDidChange with exactly a's keys ($where)"
    fi
    no_conflicts
    ;;
  *) fail "unknown mode $mode" ;;
esac

echo "PASS ($mode, $SECONDS s)"
