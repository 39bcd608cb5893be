#!/usr/bin/env bash
# history_window_wait.sh [ROUNDS]: the first page of 200 history rows of a 70,000-commit
# repository (without and with a commit-graph), three ways in turns, each round alternating them:
#   - the walk inside one process (history_walk_bench BM_FirstPage: refs, 200 commits in date
#     order, their lanes);
#   - a window's wait over the native protocol, from its connection to the HistoryRows that
#     answer OpenHistory and ReadHistory(0, 200) sent at once (calloverdine-probe raw): on a
#     daemon that has not opened the repository yet ("cold"), then on a second connection to the
#     same daemon ("again");
#   - git drawing the same rows (history_walk_bench BM_GitLogFirstPage).
# Needs the release build (`make build`). The repositories are made once, with git fast-import,
# in HISTORY_BENCH_REPOS (default: a folder under /tmp, kept for later runs). Prints each round
# and the medians.
set -uo pipefail

checkout=$(cd "$(dirname "$0")/.." && pwd)
bin=$checkout/build/bin
bench=$checkout/build/release/bench/history_walk_bench
rounds=${1:-7}
export HISTORY_BENCH_REPOS=${HISTORY_BENCH_REPOS:-/tmp/calloverdine-history-bench}
for program in "$bin/calloverdine-server" "$bin/calloverdine-probe" "$bench"; do
  [ -x "$program" ] || { echo "history_window_wait: $program is missing; run \`make build\`" >&2; exit 1; }
done
mkdir -p "$HISTORY_BENCH_REPOS"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Makes the repositories, once.
"$bench" --benchmark_filter='BM_FirstPage/commits:70000/' --benchmark_min_time=0.01 >/dev/null 2>&1

# One benchmark of history_walk_bench, in milliseconds.
walk_bench() { # name graph
  "$bench" --benchmark_filter="$1/commits:70000/graph:$2/" --benchmark_format=csv 2>/dev/null |
    awk -F, -v name="$1" 'index($1, name) { printf "%.1f", $3 }'
}

# Milliseconds from the conversation's first event (the Workspace, once connected) to its
# HistoryRows, each line stamped as it arrives.
window_wait() { # state repository
  "$bin/calloverdine-probe" --state-dir "$1" raw --until HistoryRows --quiet-ms 1 \
    "{\"OpenHistory\":{\"history\":1,\"worktree\":\"$2\"}}" \
    '{"ReadHistory":{"history":1,"from":0,"count":200}}' |
    while IFS= read -r line; do echo "$EPOCHREALTIME ${line:0:16}"; done |
    awk 'NR == 1 { t0 = $1 } /HistoryRows/ { printf "%.1f", ($1 - t0) * 1000; exit }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for round in $(seq "$rounds"); do
  for graph in 0 1; do
    repo=$HISTORY_BENCH_REPOS/70000-$graph/repo
    walk=$(walk_bench BM_FirstPage "$graph")
    state=$work/state
    "$bin/calloverdine-server" --daemon --state-dir "$state" --listen 127.0.0.1:0 \
      >"$work/daemon.log" 2>&1 &
    daemon=$!
    for _ in $(seq 200); do [ -s "$state/daemon.json" ] && break; sleep 0.05; done
    cold=$(window_wait "$state" "$repo")
    again=$(window_wait "$state" "$repo")
    kill -TERM "$daemon"
    wait "$daemon"
    rm -rf "$state"
    git=$(walk_bench BM_GitLogFirstPage "$graph")
    echo "round=$round graph=$graph walk=$walk window_cold=$cold window_again=$again" \
      "git_log=$git load=$(cut -d' ' -f1 /proc/loadavg)" | tee -a "$work/rounds"
  done
done

for graph in 0 1; do
  line="medians graph=$graph"
  for key in walk window_cold window_again git_log; do
    value=$(grep "graph=$graph " "$work/rounds" | tr ' ' '\n' | sed -n "s/^$key=//p" | median)
    line+=" $key=${value}ms"
  done
  echo "$line"
done
