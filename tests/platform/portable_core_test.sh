#!/usr/bin/env bash
# The portable core (platform/src) and the in-memory platform (platform/memory) make no
# operating-system call: they include nothing from platform/linux and no header of the system's
# own interfaces (POSIX, Linux, the loader, libplist). The C and C++ standard libraries are
# portable and allowed. Fails, naming each offending line, when a file breaks this.
#
# Usage: portable_core_test.sh <platform folder>
set -euo pipefail
platform="${1:?usage: $0 <platform folder>}"
cd "$platform"

# Headers of the system's interfaces: any path below sys/, linux/ (ours or the kernel's), netinet/,
# arpa/ or plist/, and these single headers.
forbidden='(^|/)(sys|linux|netinet|arpa|plist)/|^(unistd|fcntl|pthread|dirent|poll|dlfcn|pwd|grp|spawn|sched|semaphore|termios|syslog|netdb|link)\.h$'

# Files allowed an exception (none).
exceptions=()

status=0
while IFS= read -r file; do
  for skip in ${exceptions[@]+"${exceptions[@]}"}; do [ "$file" = "$skip" ] && continue 2; done
  while IFS=: read -r line text; do
    header=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]*)[>"].*/\1/' <<<"$text")
    if grep -Eq "$forbidden" <<<"$header"; then
      echo "$platform/$file:$line: includes $header: operating-system code belongs in platform/linux"
      status=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done < <(find src memory -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.hpp' \) | sort)

if [ "$status" -eq 0 ]; then echo "platform/src and platform/memory include no operating-system header"; fi
exit $status
