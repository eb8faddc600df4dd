#!/usr/bin/env bash
# The plug-in kit as a game developer receives it: installs the build into a temporary prefix,
# checks the package's layout (every file, nothing else; package.json; the libraries finding each
# other in their own folder; no path of this build's folders in any installed file), then follows
# the installed guide on its own: every ```sh block of Documentation~/iCloudPlugin.md runs, in
# order, in a fresh folder with a fresh HOME and KIT set to the installed package, and every block
# whose info string names a file ("```csharp Game.cs") is written to that file first. So the
# guide's game and the sample game are built with mcs from the kit's files alone, and run: the
# guide's game twice (a first launch on a new machine, then a later one), the sample on two
# devices through the installed play-two-devices.
#
#   kit_test.sh CMAKE BUILD_DIR SOURCE_DIR [SANITIZERS]
#
# SANITIZERS names the sanitizers the build was made with, if any. Such a build's code holds its
# source locations for the sanitizer's reports, so it is not a kit to ship, and the check for this
# machine's folders in the installed files is left out for it.
#
# MONO_PRELOAD, when set, is preloaded into the Mono processes only (a sanitizer's runtime).
set -uo pipefail
cmake=$1 build=$2 source=$3 sanitizers=${4:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

# A developer's folders may hold spaces and text beyond ASCII: the kit and the game live in such.
prefix="$scratch/Paquets de Zoë/kits"
if ! "$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  echo "FAILED: cmake --install"
  exit 1
fi
name=com.example.icloud
kit=$prefix/$name
plugins=$kit/Runtime/Plugins/Linux/x86_64

# ---- The layout ----

expected=$(printf '%s\n' package.json README.md Runtime/iCloud.cs Runtime/ScriptHost.cs \
  Runtime/Plugins/Linux/x86_64/libiCloud.so Runtime/Plugins/Linux/x86_64/libCloudPlatform.so \
  Runtime/Plugins/Linux/x86_64/KavoMonoBridgeMac.bundle \
  Samples~/SampleGame/SampleGame.cs Samples~/SampleGame/play-two-devices \
  Documentation~/iCloudPlugin.md | sort)
installed=$(cd "$prefix" && find . -type f -o -type l | sed "s|^\./$name/||; s|^\./|(outside the package) |" | sort)
if [ "$installed" != "$expected" ]; then
  fail "the installed files differ from the package's list"
  diff <(echo "$expected") <(echo "$installed") | sed 's/^/  /'
fi
[ -x "$kit/Samples~/SampleGame/play-two-devices" ] || fail "play-two-devices is not executable"

if ! jq -e --arg name "$name" '
    (.name == $name)
    and (.version | type == "string" and test("^[0-9]+\\.[0-9]+\\.[0-9]+$"))
    and (.displayName | type == "string" and length > 0)
    and (.description | type == "string" and length > 0)
    and (.author.name | type == "string" and length > 0)
    and (.dependencies | type == "object")
    and (.samples | type == "array" and length > 0)
    and all(.samples[]; (.displayName | type == "string") and (.path | type == "string"))' \
    "$kit/package.json" >/dev/null; then
  fail "package.json is not valid JSON with the package's fields:"
  cat "$kit/package.json"
fi
while IFS= read -r sample; do
  [ -d "$kit/$sample" ] || fail "package.json names the sample folder $sample, which is not installed"
done < <(jq -r '.samples[].path' "$kit/package.json" 2>/dev/null)

# The plug-in finds the platform library beside itself, whatever LD_LIBRARY_PATH says.
runpath=$(readelf -d "$plugins/libiCloud.so" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN' ] || fail "libiCloud.so's RUNPATH is \"$runpath\", not \$ORIGIN"
# ldd's whole output first: `grep -q` stops reading at its match, and under pipefail the pipe's
# closing would fail the check for a line that is there.
resolved=$(env -u LD_LIBRARY_PATH ldd "$plugins/libiCloud.so")
grep -qF "libCloudPlatform.so => $plugins/libCloudPlatform.so" <<<"$resolved" ||
  fail "libiCloud.so does not find libCloudPlatform.so in its own folder: $(grep CloudPlatform <<<"$resolved")"
if [ -z "$sanitizers" ]; then
  leaked=$(grep -rlaF -e "$source" -e "$build" "$kit" | sed "s|^$kit/||" | tr '\n' ' ')
  [ -z "$leaked" ] || fail "installed files name this machine's build or source folder: $leaked"
fi

# ---- The guide, followed as written ----

guide="$kit/Documentation~/iCloudPlugin.md"
work="$scratch/Jeu d’Ångström"
mkdir -p "$work" "$scratch/home"
{
  echo 'set -euo pipefail'
  # Under a sanitizer, its runtime goes into the Mono processes the guide starts, and no further.
  echo 'if [ -n "${MONO_PRELOAD:-}" ]; then mono() { LD_PRELOAD="$MONO_PRELOAD" command mono "$@"; }; fi'
  awk '
    /^```/ {
      if (inside) {
        if (kind == "file") print "KIT_GUIDE_END"
        inside = 0
        next
      }
      inside = 1
      count = split(substr($0, 4), word, " ")
      if (count == 1 && word[1] == "sh") kind = "sh"
      else if (count >= 2) { kind = "file"; printf "cat > '\''%s'\'' <<'\''KIT_GUIDE_END'\''\n", word[2] }
      else kind = "other"
      next
    }
    inside && kind != "other" { print }
  ' "$guide"
} >"$scratch/guide.sh"
grep -q 'mono ' "$scratch/guide.sh" || fail "the guide has no step that runs a game"

output=$(cd "$work" && env -u LD_LIBRARY_PATH -u ICLOUD_APP_BUNDLE -u ICLOUD_ACCOUNT -u ICLOUD_DEVICE \
  -u ICLOUD_SYSTEM_LOG -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME \
  HOME="$scratch/home" KIT="$kit" bash "$scratch/guide.sh" 2>&1)
status=$?
printf '%s\n' "$output"
if [ $status -ne 0 ]; then
  fail "the guide's steps failed with status $status"
  for log in "$work/console.log" "$work/sample/device-a.console.log" "$work/sample/device-b.console.log"; do
    [ -f "$log" ] && { echo "--- the last lines of ${log#"$work/"} ---"; tail -n 20 "$log"; }
  done
fi

expect() {
  grep -qxF -- "$1" <<<"$output" || fail "no line \"$1\""
}
expect 'launch 1: player Zoë Ångström, synchronized'
expect 'launch 2: player Zoë Ångström, synchronized'
expect 'the cloud documents: 0'
expect '[device-b]   slot1.sav is downloaded; it reads: Save slot 1 — Zoë Ångström, level 4, Forêt des Lumières, 120 coins'
expect '[device-b] everything device A saved has arrived: 3 values and slot1.sav'
if grep -q 'no key-value store entitlement' <<<"$output"; then fail "the guide's game reports a missing entitlement"; fi
exit $failed
