#!/usr/bin/env bash
# Checks that the folders of src/ depend one way, from the ground up: a file
# may include from its own folder and from the floors below it, never from
# its own floor's other folders nor from above. Prints every include that
# runs against the order (file:line and the include) and fails when there is
# one. Also fails when a front end (src/ui/, src/admin/) takes a lock: they
# see the registries through their copying accessors and the rules in
# records/, which lock for them. Run by .ci/run; no build needed.
set -euo pipefail
cd "$(dirname "$0")/.."

# The floors, lowest first; folders on one line share a floor and do not
# include each other.
FLOORS=(
  "util"
  "platform"
  "persistence"
  "gateway"
  "lorawan forwarding"
  "downlink records"
  "runtime"
  "app ui admin"
)

declare -A floor_of
for i in "${!FLOORS[@]}"; do
  for folder in ${FLOORS[$i]}; do floor_of[$folder]=$i; done
done

status=0
while IFS= read -r file; do
  from=${file#src/}
  from=${from%%/*}
  if [ -z "${floor_of[$from]+set}" ]; then
    echo "$file: folder src/$from/ is on no floor (add it to scripts/check-layers.sh)"
    status=1
    continue
  fi
  while IFS=: read -r line include; do
    to=${include%%/*}
    [ "$to" = "$include" ] && continue     # a file beside it, or a generated one
    [ "$to" = "$from" ] && continue
    if [ -z "${floor_of[$to]+set}" ]; then
      continue                              # not one of ours (a library's own folder)
    fi
    if [ "${floor_of[$to]}" -ge "${floor_of[$from]}" ]; then
      echo "$file:$line: includes \"$include\", but src/$to/ is not below src/$from/"
      status=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/')
done < <(find src -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

# The front ends take no lock of their own.
while IFS= read -r hit; do
  echo "$hit: a front end takes a lock (use a registry's copying accessor or a rule in src/records/)"
  status=1
done < <(grep -rnE 'Mutex\(\)|QueueLock\(\)|RecursiveLock|MutexLock|lock_guard|unique_lock|scoped_lock' src/ui src/admin || true)

if [ "$status" -ne 0 ]; then
  order=$(printf ' < %s' "${FLOORS[@]}")
  echo "The floors, lowest first: ${order:3}" >&2
fi
exit "$status"
