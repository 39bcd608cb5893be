#!/usr/bin/env bash
# repository_crowd.sh [BIN...]: repository reads among many windows, on a daemon of each build
# folder named (default: this checkout's build/bin), over the native protocol
# (calloverdine-probe raw):
#   - a newcomer's ReadCommit, change list and first history page of a 20,000-commit repository,
#     each in a window of its own and timed from the start of its connection: alone, then beside
#     16 windows that each keep one change list of their own working for minutes;
#   - one window's four long reads, sent together and each timed from the start of the window's
#     connection (the last rows of a 100,000-commit history, walked whole for them; the first
#     page of a 500,000-commit history; a commit that changes 20,000 files; the change list of
#     100,000 new files): alone, then beside 20 windows that each read one commit after another
#     without pause. The reads the host cut short meanwhile are counted from its log;
#   - shared views: while a window A keeps every read it may run busy (24 reads of a commit its
#     repository makes wait, each until the host ends it, asked again when it is), window B reads
#     the last rows of a 100,000-commit history whose index A opened, and is shown a new file in a
#     change list A opened; window C does the same on copies of its own. Each timed from its
#     request;
#   - crowded opens: 32 windows each open 4 clones of a 70,000-commit history without a
#     commit-graph (1,000 tags), each under a scope of its own, all at once, and ask each
#     history's first page: when each HistoryOpened came (opened or refused), and its rows;
#   - lists: 32 windows that each open, together, the change list of their own copy of a worktree
#     of 100,000 new files whose ignore lines keep the library busy about 15 s alone: each
#     answer's time from the start of its window's connection, whole or its error, against one
#     such change list alone;
#   - commits: 32 windows that each read, together, a commit whose message is 480 MB: each
#     answer's time, whole or its error, against one alone, and the most memory of their own the
#     workers held together (looked at every 50 ms, as the daemon counts it: resident less shared).
# REPOSITORY_CROWD_PHASES names the phases to run (default: newcomer long shared opens lists
# commits); each runs on every build named before the next phase starts.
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

# A fast-import stream of `count` commits on main, the first adding a file, with a tag on every
# `tags`th commit (0: none) and branches w1 to w`branches` at the tip.
commit_stream() { # count tags branches
  awk -v n="$1" -v tags="$2" -v branches="$3" 'BEGIN {
    for (k = 1; k <= n; ++k) {
      printf "commit refs/heads/main\nmark :%d\ncommitter C <c@example.com> %d +0000\ndata 2\nc\n", k, 1700000000 + k
      if (k == 1) printf "M 644 inline a.txt\ndata 2\na\n"
      else printf "from :%d\n", k - 1
      printf "\n"
      if (tags > 0 && k % tags == 0) printf "reset refs/tags/v%d\nfrom :%d\n\n", k, k
    }
    for (w = 1; w <= branches; ++w) printf "reset refs/heads/w%d\nfrom :%d\n\n", w, n
  }'
}

# A repository of `count` commits on one branch, with a changed file (and tags and branches as
# `commit_stream` makes them).
line_of() { # name count [tags branches]
  local at=$repos/$1
  [ -d "$at/.git" ] && return
  git init -q -b main "$at"
  commit_stream "$2" "${3:-0}" "${4:-0}" | git -C "$at" fast-import --quiet
  git -C "$at" checkout -q main
  echo more >>"$at/a.txt"
}

# A repository whose change list keeps the library busy for many minutes: each untracked file
# against each of ten thousand ignore lines, none of which matches. A copy for each crowd window,
# so that no two windows share one listing.
busy_of() { # name
  local at=$repos/$1
  [ -d "$at/.git" ] && return
  if [ -d "$repos/busy/.git" ]; then
    cp -a "$repos/busy" "$at"
    return
  fi
  git init -q -b main "$at"
  echo a >"$at/a.txt"
  for i in $(seq 10000); do echo "*a*a*a*a*a*a*a*a*a*a*b$i"; done >"$at/.gitignore"
  mkdir "$at/untracked"
  local stem
  stem=$(printf 'a%.0s' $(seq 200))
  echo x >"$at/untracked/$stem"
  for i in $(seq 0 198); do ln "$at/untracked/$stem" "$at/untracked/$stem$i"; done
}

# A commit that changes `count` files.
wide_of() { # name count
  local at=$repos/$1
  [ -d "$at/.git" ] && return
  git init -q -b main "$at"
  awk -v n="$2" 'BEGIN {
    for (c = 1; c <= 2; ++c) {
      printf "commit refs/heads/main\nmark :%d\ncommitter C <c@example.com> %d +0000\ndata 2\nc\n", c, 1700000000 + c
      if (c == 2) printf "from :1\n"
      for (k = 1; k <= n; ++k) printf "M 644 inline d%d/f%d.txt\ndata %d\n%s %d\n\n", k % 100, k, length(c " " k) + 1, c, k
      printf "\n"
    }
  }' | git -C "$at" fast-import --quiet
  git -C "$at" checkout -q main
}

# A new repository at `at` with one commit of one file.
one_commit() { # at
  git init -q -b main "$at"
  echo a >"$at/a.txt"
  git -C "$at" add a.txt
  git -C "$at" -c user.name=C -c user.email=c@example.com commit -q -m c
}

# `count` new files in a hundred folders.
untracked_of() { # name count
  local at=$repos/$1
  [ -d "$at/.git" ] && return
  one_commit "$at"
  for d in $(seq 0 99); do
    mkdir "$at/d$d"
    (cd "$at/d$d" && seq -f "f%g.txt" 0 $(($2 / 100 - 1)) | xargs touch)
  done
}

# A repository whose HEAD commit is a FIFO nobody writes: every read of that commit waits until
# the host ends it.
stuck_of() { # name
  local at=$repos/$1
  [ -d "$at/.git" ] && return
  one_commit "$at"
  local head object
  head=$(git -C "$at" rev-parse HEAD)
  object=$at/.git/objects/${head:0:2}/${head:2}
  rm -f "$object"
  mkfifo "$object"
}

# `count` new files of long names in a hundred folders, with ignore lines that match none of
# them after much backtracking: a change list that keeps the library busy for a while (about
# 15 s alone on the machine it was set for), working all the time.
slow_list_of() { # name count
  local at=$repos/$1 stem
  [ -d "$at/.git" ] && return
  one_commit "$at"
  stem=$(printf 'a%.0s' $(seq 100))
  for d in $(seq 0 99); do
    mkdir "$at/d$d"
    (cd "$at/d$d" && seq -f "$stem%g" 0 $(($2 / 100 - 1)) | xargs touch)
  done
  for i in $(seq 18); do echo "*a*a*b$i"; done >"$at/.gitignore"
}

# A commit on top of a first one whose message is `bytes` long.
long_message_of() { # name bytes
  local at=$repos/$1
  [ -d "$at/.git" ] && return
  one_commit "$at"
  local id
  id=$({
    printf 'tree %s\nparent %s\n' "$(git -C "$at" rev-parse 'HEAD^{tree}')" \
      "$(git -C "$at" rev-parse HEAD)"
    printf 'author C <c@example.com> 1700000000 +0000\ncommitter C <c@example.com> 1700000000 +0000\n\nlong\n\n'
    yes "$(printf 'x%.0s' $(seq 99))" | head -c "$2"
  } | git -C "$at" hash-object -t commit -w --stdin)
  git -C "$at" update-ref refs/heads/main "$id"
}

# A copy of repository `from` named `name`.
copy_of() { # from name
  [ -d "$repos/$2/.git" ] || cp -a "$repos/$1" "$repos/$2"
}

phases=${REPOSITORY_CROWD_PHASES:-newcomer long shared opens lists commits}
wanted() { [[ " $phases " == *" $1 "* ]]; }
line_of healthy 20000
line_of long-history 100000
copy_of long-history long-history-c
line_of list 10
copy_of list list-c
# No commit-graph: a walk's first page reads every commit.
line_of opens 70000 70 32
stuck_of stuck
for c in 1 2 3 4; do copy_of opens "opens-$c"; done
line_of first-page 500000
busy_of busy
for w in $(seq 16); do busy_of "busy-$w"; done
wide_of wide 20000
untracked_of untracked 100000
healthy_head=$(git -C "$repos/healthy" rev-parse HEAD)
wide_head=$(git -C "$repos/wide" rev-parse HEAD)
stuck_head=$(git -C "$repos/stuck" rev-parse HEAD)
if wanted lists; then
  slow_list_of slow-list 100000
  # Copies that share the files (hard links): each window's change list reads its own folders.
  for w in $(seq 32); do
    [ -d "$repos/slow-list-$w" ] || cp -al "$repos/slow-list" "$repos/slow-list-$w"
  done
fi
if wanted commits; then
  long_message_of long-message $((480 * 1024 * 1024))
  long_commit=$(git -C "$repos/long-message" rev-parse HEAD)
fi

probe() { # bin state args...
  local bin=$1 state=$2
  shift 2
  "$bin/calloverdine-probe" --state-dir "$state" "$@"
}

# Milliseconds from the start of a window's connection to its first `until` event, within 5
# minutes (nothing when none came).
wait_ms() { # bin state until command...
  local bin=$1 state=$2 until=$3 t0=$EPOCHREALTIME
  shift 3
  timeout 300 "$bin/calloverdine-probe" --state-dir "$state" raw --until "$until" --quiet-ms 1 "$@" |
    stdbuf -oL cut -c1-64 |
    while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done |
    awk -v until="\"$until\"" -v t0="$t0" 'index($0, until) { printf "%.0f", ($1 - t0) * 1000; exit }'
}

# The newcomer's three reads, each in a window of its own, started together.
newcomer() { # bin state
  wait_ms "$1" "$2" Commit \
    "{\"ReadCommit\":{\"request\":1,\"worktree\":\"$repos/healthy\",\"commit\":\"$healthy_head\"}}" \
    >"$work/commit" &
  wait_ms "$1" "$2" WorktreeFiles "{\"OpenWorktreeDiff\":{\"diff\":1,\"worktree\":\"$repos/healthy\"}}" \
    >"$work/list" &
  wait_ms "$1" "$2" HistoryRows "{\"OpenHistory\":{\"history\":1,\"worktree\":\"$repos/healthy\"}}" \
    '{"ReadHistory":{"history":1,"from":0,"count":200}}' >"$work/page" &
  wait
  echo "commit=$(cat "$work/commit")ms change_list=$(cat "$work/list")ms history_page=$(cat "$work/page")ms"
}

# One window's four long reads, sent together; each answer's time from the start of the window's
# connection, within 5 minutes, and any error the host answered.
long_reads() { # bin state
  local t0=$EPOCHREALTIME
  rm -f "$work/long-done"
  {
    echo "{\"OpenHistory\":{\"history\":1,\"worktree\":\"$repos/long-history\"}}"
    echo '{"ReadHistory":{"history":1,"from":99990,"count":10}}'
    echo "{\"OpenHistory\":{\"history\":2,\"worktree\":\"$repos/first-page\"}}"
    echo '{"ReadHistory":{"history":2,"from":0,"count":200}}'
    echo "{\"ReadCommit\":{\"request\":1,\"worktree\":\"$repos/wide\",\"commit\":\"$wide_head\"}}"
    echo "{\"OpenWorktreeDiff\":{\"diff\":1,\"worktree\":\"$repos/untracked\"}}"
    for _ in $(seq 3000); do
      [ -e "$work/long-done" ] && break
      sleep 0.1
    done
  } | probe "$1" "$2" raw --quiet-ms 1 2>&1 | stdbuf -oL cut -c1-300 | {
    local -A at=()
    local line key errors=
    while IFS= read -r line; do
      key=
      case $line in
      '{"HistoryRows":{"history":1,'*) key=whole_history ;;
      '{"HistoryRows":{"history":2,'*) key=first_page ;;
      '{"Commit":{"request":1,'*) key=wide_commit ;;
      '{"WorktreeFiles":{"diff":1,'*) key=change_list ;;
      *'"Error"'*) errors+=" ${line:0:160}" ;;
      esac
      [ -n "$key" ] && [ -z "${at[$key]:-}" ] &&
        at[$key]=$(((${EPOCHREALTIME/./} - ${t0/./}) / 1000))ms
      [ ${#at[@]} -eq 4 ] && break
    done
    touch "$work/long-done"
    echo "whole_history=${at[whole_history]:-none} first_page=${at[first_page]:-none}" \
      "wide_commit=${at[wide_commit]:-none} change_list=${at[change_list]:-none}${errors}"
  }
}

# A window that reads one commit after another without pause until `stop` appears; it counts
# its answers in `count`.
reader() { # bin state stop count
  local k=0 line
  coproc window { probe "$1" "$2" raw --quiet-ms 1 2>&1 | stdbuf -oL cut -c1-64; }
  while [ ! -e "$3" ]; do
    k=$((k + 1))
    echo "{\"ReadCommit\":{\"request\":$k,\"worktree\":\"$repos/healthy\",\"commit\":\"$healthy_head\"}}" \
      >&"${window[1]}" || break
    while IFS= read -r line <&"${window[0]}"; do
      case $line in '{"Commit"'* | *'"Error"'*) break ;; esac
    done || break
    echo "$k" >"$4"
  done
  eval "exec ${window[1]}>&-"
  wait "$window_PID" 2>/dev/null
}

# Reads the host cut short so far, by the line it logs for each (a build that logs none can be
# given a line of its own to count in REPOSITORY_CROWD_CUT_LINE).
cuts() { # log
  grep -c -e "${REPOSITORY_CROWD_CUT_LINE:-read was cut short}" "$1"
}

# A daemon of `bin` on a state folder of its own, so no phase finds what another read.
start_daemon() { # bin
  state=$work/state
  rm -rf "$state"
  log=$work/daemon.log
  "$1/calloverdine-server" --daemon --state-dir "$state" --listen 127.0.0.1:0 >"$log" 2>&1 &
  daemon=$!
  for _ in $(seq 200); do [ -s "$state/daemon.json" ] && break; sleep 0.05; done
}

stop_daemon() {
  kill -TERM "$daemon"
  wait "$daemon"
}

# Window A: opens the history of `repo` and the change list of `list`, then keeps every read it
# may run busy until `stop` appears: `in_flight` reads of the stuck commit, each held until the
# host ends it, and asked again when it has.
busy_opener() { # bin state repo list stop in_flight
  local k=0 line opened=0
  coproc busy { probe "$1" "$2" raw --quiet-ms 1 2>&1 | stdbuf -oL cut -c1-100; }
  echo "{\"OpenHistory\":{\"history\":1,\"worktree\":\"$3\"}}" >&"${busy[1]}"
  echo "{\"OpenWorktreeDiff\":{\"diff\":1,\"worktree\":\"$4\"}}" >&"${busy[1]}"
  while [ ! -e "$5" ] && IFS= read -r line <&"${busy[0]}"; do
    case $line in
    '{"HistoryOpened"'* | '{"WorktreeFiles":{"diff":1,'*)
      opened=$((opened + 1))
      [ "$opened" -eq 2 ] || continue
      for _ in $(seq "$6"); do
        k=$((k + 1))
        echo "{\"ReadCommit\":{\"request\":$k,\"worktree\":\"$repos/stuck\",\"commit\":\"$stuck_head\"}}" >&"${busy[1]}"
      done
      ;;
    '{"Commit":{"request":'*'could not be read'*)
      # Ended by the host: another in its place (one refused is not asked again).
      k=$((k + 1))
      echo "{\"ReadCommit\":{\"request\":$k,\"worktree\":\"$repos/stuck\",\"commit\":\"$stuck_head\"}}" >&"${busy[1]}" || break
      ;;
    esac
  done
  eval "exec ${busy[1]}>&-"
  wait "$busy_PID" 2>/dev/null
}

# Milliseconds from asking the last 10 rows of `repo`'s 100,000-commit history to their answer.
whole_history_ms() { # bin state repo
  wait_ms "$1" "$2" HistoryRows "{\"OpenHistory\":{\"history\":1,\"worktree\":\"$3\"}}" \
    '{"ReadHistory":{"history":1,"from":99990,"count":10}}'
}

# Milliseconds from writing a new file into `list` to the change list that shows it.
list_update_ms() { # bin state list
  local line t0= name=new-$RANDOM$RANDOM
  coproc viewer { probe "$1" "$2" raw --quiet-ms 1 2>&1 | stdbuf -oL cut -c1-2000; }
  echo "{\"OpenWorktreeDiff\":{\"diff\":1,\"worktree\":\"$3\"}}" >&"${viewer[1]}"
  while IFS= read -r line <&"${viewer[0]}"; do
    case $line in
    '{"WorktreeFiles"'*)
      if [ -z "$t0" ]; then
        t0=$EPOCHREALTIME
        echo new >"$3/$name"
      elif [[ $line == *"$name"* ]]; then
        echo $(((${EPOCHREALTIME/./} - ${t0/./}) / 1000))
        break
      fi
      ;;
    esac
  done
  eval "exec ${viewer[1]}>&-"
  wait "$viewer_PID" 2>/dev/null
  rm -f "$3/$name"
}

# One crowd window: opens the four clones under its own scope, asks each first page, and
# prints for each history when its HistoryOpened came (and whether it was refused), then its rows.
opens_window() { # bin state window out
  local t0=$EPOCHREALTIME line h at
  local -A opened=() rows=()
  local want=0
  coproc crowd { probe "$1" "$2" raw --quiet-ms 1 2>&1 | stdbuf -oL cut -c1-300; }
  for h in 1 2 3 4; do
    echo "{\"OpenHistory\":{\"history\":$h,\"worktree\":\"$repos/opens-$h\",\"scope\":[\"refs/heads/w$3\"]}}" >&"${crowd[1]}"
    echo "{\"ReadHistory\":{\"history\":$h,\"from\":0,\"count\":200}}" >&"${crowd[1]}"
  done
  while IFS= read -r line <&"${crowd[0]}"; do
    at=$(((${EPOCHREALTIME/./} - ${t0/./}) / 1000))
    case $line in
    '{"HistoryOpened":{"history":'*)
      h=${line#*\"history\":}
      h=${h%%,*}
      if [[ $line == *'"error":"Too many'* ]]; then opened[$h]="refused $at"
      else opened[$h]="opened $at"; want=$((want + 1)); fi
      ;;
    '{"HistoryRows":{"history":'*)
      h=${line#*\"history\":}
      h=${h%%,*}
      [ -z "${rows[$h]:-}" ] && rows[$h]=$at
      ;;
    esac
    [ ${#opened[@]} -eq 4 ] && [ ${#rows[@]} -ge $want ] && break
  done
  for h in 1 2 3 4; do echo "${opened[$h]:-none 0} ${rows[$h]:-}"; done >"$4"
  eval "exec ${crowd[1]}>&-"
  wait "$crowd_PID" 2>/dev/null
}

# The median and the largest of the numbers on standard input.
spread() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) { print "none"; exit }
    printf "median %d ms, last %d ms", v[int((NR + 1) / 2)], v[NR] }'
}

# A window's one read: the milliseconds from the start of its connection to the first `until`
# event, then "whole" or the error that event carries. The window stays open until that event
# comes, within 10 minutes (a probe given --until gives up after one).
answer_ms() { # bin state until command
  local bin=$1 state=$2 until=$3 t0=$EPOCHREALTIME done
  done=$(mktemp -u "$work/done-XXXXXX")
  {
    echo "$4"
    for _ in $(seq 6000); do
      [ -e "$done" ] && break
      sleep 0.1
    done
  } | probe "$bin" "$state" raw --quiet-ms 1 2>&1 | {
    T0=$t0 UNTIL="{\"$until\":" perl -ne '
      use Time::HiRes qw(time);
      next unless index($_, $ENV{UNTIL}) == 0 || /^\{"Error"/;
      my $ms = int((time - $ENV{T0}) * 1000);
      if (/^\{"Error"/) { chomp; print "$ms error: ", substr($_, 0, 120), "\n" }
      elsif (/"error":"((?:[^"\\]|\\.){0,120})/) { print "$ms error: $1\n" } else { print "$ms whole\n" }
      exit;'
    touch "$done" # the window ends once its answer came, or once it ended without one
  }
}

# `count` windows, each sending its own read at once; a summary of their answers: how many came
# whole, the least, median and most milliseconds, and each distinct error with its count.
crowd() { # bin state count until command-with-@W@
  local bin=$1 state=$2 count=$3 until=$4 command=$5 w
  rm -f "$work"/answer-*
  for w in $(seq "$count"); do
    answer_ms "$bin" "$state" "$until" "${command//@W@/$w}" >"$work/answer-$w" &
  done
  wait
  cat "$work"/answer-* | sort -n | awk -v n="$count" '
    { ms[NR] = $1; if ($2 == "whole") whole++; else { $1 = ""; errors[$0]++ } }
    END {
      printf "%d of %d whole", whole, n
      if (NR) printf ", %d/%d/%d ms (least/median/most)", ms[1], ms[int((NR + 1) / 2)], ms[NR]
      for (e in errors) printf "; %d:%s", errors[e], e
      if (NR < n) printf "; %d not answered", n - NR
    }'
}

# The most memory of their own the daemon's workers held together while `stop` was absent, in
# MiB, looked at every 50 ms.
workers_peak() { # daemon stop
  local most=0 now pid
  local page
  page=$(getconf PAGESIZE)
  while [ ! -e "$2" ]; do
    now=0
    for pid in $(ps --ppid "$1" -o pid=); do
      { read -r _ resident shared _ <"/proc/$pid/statm"; } 2>/dev/null || continue
      now=$((now + (resident - shared) * page))
    done
    [ "$now" -gt "$most" ] && most=$now
    sleep 0.05
  done
  echo $((most >> 20))
}

# Each phase runs on every build named, one after the other, before the next phase.
phase_newcomer() { # bin
  local bin=$1
  start_daemon "$bin"
  echo "$bin: newcomer alone: $(newcomer "$bin" "$state")"
  crowd=()
  for w in $(seq 16); do
    probe "$bin" "$state" raw --until WorktreeFiles --quiet-ms 1 \
      "{\"OpenWorktreeDiff\":{\"diff\":1,\"worktree\":\"$repos/busy-$w\"}}" >/dev/null 2>&1 &
    crowd+=($!)
  done
  sleep 10
  echo "$bin: newcomer beside 16 windows of one long change list each: $(newcomer "$bin" "$state")"
  kill "${crowd[@]}" 2>/dev/null
  wait "${crowd[@]}" 2>/dev/null
  stop_daemon
}

phase_long() { # bin
  local bin=$1
  start_daemon "$bin"
  echo "$bin: long reads alone: $(long_reads "$bin" "$state") cut_short=$(cuts "$log")"
  stop_daemon

  start_daemon "$bin"
  stop=$work/stop
  rm -f "$stop"
  readers=()
  for w in $(seq 20); do
    reader "$bin" "$state" "$stop" "$work/reads-$w" &
    readers+=($!)
  done
  sleep 2
  before=$(cuts "$log")
  result=$(long_reads "$bin" "$state")
  echo "$bin: long reads beside 20 windows reading commits: $result" \
    "cut_short=$(($(cuts "$log") - before))" \
    "crowd_reads=$(cat "$work"/reads-* 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')"
  touch "$stop"
  wait "${readers[@]}" 2>/dev/null
  rm -f "$work"/reads-*
  stop_daemon
}

phase_shared() { # bin
  local bin=$1
  start_daemon "$bin"
  stop=$work/stop
  rm -f "$stop"
  busy_opener "$bin" "$state" "$repos/long-history" "$repos/list" "$stop" 24 &
  local busy=$!
  sleep 8
  local b_history b_list c_history c_list
  b_history=$(whole_history_ms "$bin" "$state" "$repos/long-history")
  b_list=$(list_update_ms "$bin" "$state" "$repos/list")
  c_history=$(whole_history_ms "$bin" "$state" "$repos/long-history-c")
  c_list=$(list_update_ms "$bin" "$state" "$repos/list-c")
  echo "$bin: beside a window whose every read is busy: B on that window's history and change" \
    "list: whole_history=${b_history:-none}ms list_update=${b_list:-none}ms;" \
    "C on its own: whole_history=${c_history:-none}ms list_update=${c_list:-none}ms"
  touch "$stop"
  wait "$busy" 2>/dev/null
  stop_daemon
}

phase_opens() { # bin
  local bin=$1
  start_daemon "$bin"
  rm -f "$work"/opens-*
  local openers=()
  for w in $(seq 32); do
    opens_window "$bin" "$state" "$w" "$work/opens-$w" &
    openers+=($!)
  done
  wait "${openers[@]}" 2>/dev/null
  local answers
  answers=$(cat "$work"/opens-*)
  echo "$bin: 32 windows x 4 clones opened at once:" \
    "$(grep -c '^opened' <<<"$answers") opened" \
    "($(awk '$1 == "opened" { print $2 }' <<<"$answers" | spread))," \
    "$(grep -c '^refused' <<<"$answers") refused" \
    "($(awk '$1 == "refused" { print $2 }' <<<"$answers" | spread))," \
    "$(grep -c '^none' <<<"$answers") unanswered; first pages:" \
    "$(awk '$1 == "opened" && $3 != "" { print $3 }' <<<"$answers" | spread)"
  stop_daemon
}

phase_lists() { # bin
  local bin=$1
  list='{"OpenWorktreeDiff":{"diff":1,"worktree":"'$repos'/slow-list-@W@"}}'
  start_daemon "$bin"
  echo "$bin: a slow change list of 100,000 new files alone: $(crowd "$bin" "$state" 1 WorktreeFiles "$list")"
  stop_daemon
  start_daemon "$bin"
  echo "$bin: 32 windows each opening such a change list of its own, together:" \
    "$(crowd "$bin" "$state" 32 WorktreeFiles "$list") cut_short=$(cuts "$log")"
  stop_daemon
}

phase_commits() { # bin
  local bin=$1
  read_commit='{"ReadCommit":{"request":1,"worktree":"'$repos'/long-message","commit":"'$long_commit'"}}'
  for count in 1 32; do
    start_daemon "$bin"
    rm -f "$work/peak-stop"
    workers_peak "$daemon" "$work/peak-stop" >"$work/peak" &
    peak_pid=$!
    result=$(crowd "$bin" "$state" "$count" Commit "$read_commit")
    touch "$work/peak-stop"
    wait "$peak_pid"
    echo "$bin: $count window(s) each reading the commit of a 480 MB message, together: $result;" \
      "workers' peak $(cat "$work/peak") MiB; gave_way=$(grep -c 'gave way for memory' "$log")" \
      "cut_short=$(cuts "$log")"
    stop_daemon
  done
}

for phase in $phases; do
  for bin in "${bins[@]}"; do "phase_$phase" "$bin"; done
done
