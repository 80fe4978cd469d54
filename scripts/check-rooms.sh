#!/usr/bin/env bash
# The host program's rooms and the one direction of their imports. Every source of
# apps/weapon-detect/ sits in a room (no file at the top but CMakeLists.txt), and a file may
# include its own room's headers and those of rooms on a lower floor, never one on its own
# floor or above. Rooms on one floor know nothing of each other.
#   0 util         helpers that know nothing of the program
#   1 evaluation   ground truth and scoring
#   1 input        video sources and the live reader
#   1 output       safe files, records, video, clips, MQTT, web hooks
#   2 store        the event store and what the page keeps of events
#   3 camera       the per-camera worker, its services and status, alarm events, areas
#   4 web          the page's server, sign-in, TLS, the live feed
#   5 config       the settings table, options, the site config
#   6 run          main, the run and its plan, signals, site-wide services
# Prints each include that runs the wrong way as FILE:LINE and fails; silent when all is well.
# Usage: scripts/check-rooms.sh [SOURCE_ROOT]
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
app="$root/apps/weapon-detect"
[[ -d "$app" ]] || { echo "check-rooms: no $app" >&2; exit 2; }

declare -A floor=([util]=0 [evaluation]=1 [input]=1 [output]=1 [store]=2 [camera]=3 [web]=4 [config]=5 [run]=6)
bad=0

while IFS= read -r -d '' file; do
  rel="${file#"$app"/}"
  if [[ "$rel" != */* ]]; then
    [[ "$rel" == CMakeLists.txt ]] && continue
    echo "apps/weapon-detect/$rel: a file at the top of apps/weapon-detect/; put it in a room" >&2
    bad=1
    continue
  fi
  room="${rel%%/*}"
  if [[ -z "${floor[$room]+set}" ]]; then
    echo "apps/weapon-detect/$rel: '$room' is not a room of scripts/check-rooms.sh" >&2
    bad=1
    continue
  fi
  while IFS=: read -r line target; do
    other="${target%%/*}"
    # Only the program's own headers: zrv/, loader/, demo/ and the like are other parts.
    [[ "$target" == */* && -n "${floor[$other]+set}" && -e "$app/$target" ]] || continue
    [[ "$other" == "$room" ]] && continue
    if ((floor[$other] >= floor[$room])); then
      echo "apps/weapon-detect/$rel:$line: $room (floor ${floor[$room]}) includes $target (floor ${floor[$other]})" >&2
      bad=1
    fi
  done < <(awk -F'"' '/^[ \t]*#[ \t]*include[ \t]*"/ { print FNR ":" $2 }' "$file")
done < <(find "$app" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.in' -o -name '*.html' \
                             -o -name CMakeLists.txt \) -print0)
exit "$bad"
