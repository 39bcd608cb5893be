#!/usr/bin/env bash
# repository_crowd.sh [BIN...]: repository reads among many windows, on a daemon of each build
# folder named (default: this checkout's build/bin), each over the native protocol
# (calloverdine-probe raw), each time from the start of the window's connection:
#   - a newcomer's ReadCommit, change list and first history page of a 20,000-commit repository,
#     alone and then beside 16 windows that each keep one change list working for minutes;
#   - long reads (the change list of a repository that takes the library some seconds, and the
#     last rows of a 100,000-commit history, walked whole for them), alone and then beside 20
#     windows that each read one commit at a time without pause (each read a connection of its
#     own).
# Needs the release build (`make build`). The repositories are made once in
# REPOSITORY_CROWD_REPOS (default: a folder under /tmp, kept for later runs).
set -uo pipefail

checkout=$(cd "$(dirname "$0")/.." && pwd)
bins=("$@")
[ ${#bins[@]} -gt 0 ] || bins=("$checkout/build/bin")
for bin in "${bins[@]}"; do
  for program in "$bin/calloverdine-server" "$bin/calloverdine-probe"; do
    [ -x "$program" ] || { echo "repository_crowd: $program is missing" >&2; exit 1; }
  done
done
repos=${REPOSITORY_CROWD_REPOS:-/tmp/calloverdine-repository-crowd}
mkdir -p "$repos"
work=$(mktemp -d)
cleanup() {
  jobs -p | xargs -r kill 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A repository of `count` commits on one branch, with a changed file.
line_of() { # name count
  local at=$repos/$1
  [ -d "$at/.git" ] && return
  git init -q -b main "$at"
  awk -v n="$2" 'BEGIN {
    for (k = 1; k <= n; ++k) {
      printf "commit refs/heads/main\nmark :%d\ncommitter C <c@example.com> %d +0000\ndata 2\nc\n", k, 1700000000 + k
      if (k == 1) printf "M 644 inline a.txt\ndata 2\na\n"
      else printf "from :%d\n", k - 1
      printf "\n"
    }
  }' | git -C "$at" fast-import --quiet
  git -C "$at" checkout -q main
  echo more >>"$at/a.txt"
}

# A repository whose change list keeps the library busy: each untracked file against each of ten
# thousand ignore lines, none of which matches.
busy_of() { # name files
  local at=$repos/$1
  [ -d "$at/.git" ] && return
  git init -q -b main "$at"
  echo a >"$at/a.txt"
  for i in $(seq 10000); do echo "*a*a*a*a*a*a*a*a*a*a*b$i"; done >"$at/.gitignore"
  mkdir "$at/untracked"
  local stem
  stem=$(printf 'a%.0s' $(seq 200))
  echo x >"$at/untracked/$stem"
  for i in $(seq 0 $(($2 - 1))); do ln "$at/untracked/$stem" "$at/untracked/$stem$i"; done
}

line_of healthy 20000
line_of long-history 100000
busy_of busy 200
busy_of long-list 2
healthy_head=$(git -C "$repos/healthy" rev-parse HEAD)

# Milliseconds from the start of a window's connection to its first `until` event.
wait_ms() { # bin state until command...
  local bin=$1 state=$2 until=$3 t0=$EPOCHREALTIME
  shift 3
  "$bin/calloverdine-probe" --state-dir "$state" raw --until "$until" --quiet-ms 1 "$@" |
    while IFS= read -r line; do echo "$EPOCHREALTIME ${line:0:24}"; done |
    awk -v until="\"$until\"" -v t0="$t0" 'index($0, until) { printf "%.0f", ($1 - t0) * 1000; exit }'
}

newcomer() { # bin state
  local commit list page
  commit=$(wait_ms "$1" "$2" Commit \
    "{\"ReadCommit\":{\"request\":1,\"worktree\":\"$repos/healthy\",\"commit\":\"$healthy_head\"}}")
  list=$(wait_ms "$1" "$2" WorktreeFiles "{\"OpenWorktreeDiff\":{\"diff\":1,\"worktree\":\"$repos/healthy\"}}")
  page=$(wait_ms "$1" "$2" HistoryRows "{\"OpenHistory\":{\"history\":1,\"worktree\":\"$repos/healthy\"}}" \
    '{"ReadHistory":{"history":1,"from":0,"count":200}}')
  echo "commit=${commit}ms change_list=${list}ms history_page=${page}ms"
}

# The long reads, each in a window of its own, started together: a change list that takes the
# library some seconds, and the last rows of a 100,000-commit history (walked whole for them).
long_reads() { # bin state
  wait_ms "$1" "$2" WorktreeFiles "{\"OpenWorktreeDiff\":{\"diff\":1,\"worktree\":\"$repos/long-list\"}}" \
    >"$work/list" &
  local list=$!
  wait_ms "$1" "$2" HistoryRows "{\"OpenHistory\":{\"history\":1,\"worktree\":\"$repos/long-history\"}}" \
    '{"ReadHistory":{"history":1,"from":99990,"count":10}}' >"$work/walk"
  wait "$list"
  echo "change_list=$(cat "$work/list")ms history_walk=$(cat "$work/walk")ms"
}

for bin in "${bins[@]}"; do
  state=$work/state
  rm -rf "$state"
  "$bin/calloverdine-server" --daemon --state-dir "$state" --listen 127.0.0.1:0 \
    >"$work/daemon.log" 2>&1 &
  daemon=$!
  for _ in $(seq 200); do [ -s "$state/daemon.json" ] && break; sleep 0.05; done

  echo "$bin: newcomer alone: $(newcomer "$bin" "$state")"
  crowd=()
  for w in $(seq 16); do
    "$bin/calloverdine-probe" --state-dir "$state" raw --until WorktreeFiles --quiet-ms 1 \
      "{\"OpenWorktreeDiff\":{\"diff\":1,\"worktree\":\"$repos/busy\"}}" >/dev/null 2>&1 &
    crowd+=($!)
  done
  sleep 10
  echo "$bin: newcomer beside 16 long reads: $(newcomer "$bin" "$state")"
  kill "${crowd[@]}" 2>/dev/null
  wait "${crowd[@]}" 2>/dev/null
  sleep 2

  echo "$bin: long reads alone: $(long_reads "$bin" "$state")"
  : >"$work/stop"
  rm -f "$work/stop"
  readers=()
  for w in $(seq 20); do
    (
      while [ ! -e "$work/stop" ]; do
        "$bin/calloverdine-probe" --state-dir "$state" raw --until Commit --quiet-ms 1 \
          "{\"ReadCommit\":{\"request\":1,\"worktree\":\"$repos/healthy\",\"commit\":\"$healthy_head\"}}" \
          >/dev/null 2>&1
      done
    ) &
    readers+=($!)
  done
  sleep 2
  echo "$bin: long reads beside 20 windows reading commits: $(long_reads "$bin" "$state")"
  : >"$work/stop"
  wait "${readers[@]}" 2>/dev/null
  rm -f "$work/stop"

  kill -TERM "$daemon"
  wait "$daemon"
done
