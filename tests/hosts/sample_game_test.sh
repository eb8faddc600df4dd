#!/usr/bin/env bash
# The main job, as scripts/demo runs it, in a fresh temporary root: the sample game on two devices
# of one account. Passes when both devices end well and device B reported every value device A
# saved and the downloaded save's content, in the words a person reads.
#
#   sample_game_test.sh play-two-devices libiCloud.so libCloudPlatform.so KavoMonoBridgeMac.bundle \
#                       SampleGame.exe iCloudScripts.dll
set -uo pipefail
play=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

output=$("$play" "$scratch/root" "$@" 2>&1)
status=$?
printf '%s\n' "$output"
if [ $status -ne 0 ]; then
  echo "FAILED: the two-device sample exited with status $status"
  exit 1
fi

failed=0
expect() {
  if ! grep -qxF -- "$1" <<<"$output"; then
    echo "FAILED: no line \"$1\""
    failed=1
  fi
}
expect '[device-b]   player is now "Zoë Ångström"'
expect '[device-b]   level is now 4'
expect '[device-b]   progress is now {chapter "Forêt des Lumières", coins 120, checkpoints ["gate", "bridge"]}'
expect '[device-b]   slot1.sav is not on this machine yet: downloading it'
expect '[device-b]   slot1.sav is downloaded; it reads: Save slot 1 — Zoë Ångström, level 4, Forêt des Lumières, 120 coins'
expect '[device-b] everything device A saved has arrived: 3 values and slot1.sav'
exit $failed
