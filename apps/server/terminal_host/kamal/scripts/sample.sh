# One sample of a Kamal server, read by its sh from standard input: sh -s -- MODE WINDOW.
# MODE "full" adds the audit trail and the deploy locks; WINDOW (such as 3s) is how far back the
# proxy's request log is read, empty for none. Every line starts with its tag.
mode=$1
window=$2
echo "@time $(date +%s)"
echo "@cores $(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null)"
[ -r /proc/stat ] && echo "@$(head -n 1 /proc/stat)"
[ -r /proc/meminfo ] && awk '$1 == "MemTotal:" || $1 == "MemAvailable:" { print "@mem " $1 " " $2 }' /proc/meminfo
[ -r /proc/loadavg ] && awk '{ print "@load " $1 " " $2 " " $3 }' /proc/loadavg
df -Pk / 2>/dev/null | awk 'NR == 2 { print "@disk " $2 " " $3 }'
[ -r /proc/net/dev ] && awk 'NR > 2 {
  sub(/^ +/, ""); split($0, f, /[: ]+/); i = f[1]
  if (i == "lo" || i ~ /^veth/ || i ~ /^docker/ || i ~ /^br-/) next
  r += f[2]; s += f[10]
} END { printf "@net %.0f %.0f\n", r, s }' /proc/net/dev
if ! command -v docker >/dev/null 2>&1; then
  echo "@docker Docker is not installed on this server."
elif ! ids=$(docker ps -aq --no-trunc --filter label=service 2>&1); then
  echo "@docker $(printf '%s\n' "$ids" | head -n 1)"
elif ! proxy=$(docker ps -aq --no-trunc --filter 'name=^kamal-proxy$' 2>&1); then
  echo "@docker $(printf '%s\n' "$proxy" | head -n 1)"
else
  ids=$(printf '%s\n%s\n' "$ids" "$proxy" | grep . | sort -u)
  if [ -n "$ids" ]; then
    records=$(docker inspect --format '@c {{.Id}}|{{.Name}}|{{.Config.Image}}|{{.State.Status}}|{{if .State.Health}}{{.State.Health.Status}}{{end}}|{{.State.StartedAt}}|{{.RestartCount}}|{{index .Config.Labels "service"}}|{{index .Config.Labels "role"}}|{{index .Config.Labels "destination"}}|{{.HostConfig.Memory}}' $ids 2>/dev/null)
    printf '%s\n' "$records"
    printf '%s\n' "$records" | while IFS='|' read -r id name image state rest; do
      [ "$state" = running ] || continue
      id=${id#@c }
      shown=
      for dir in "/sys/fs/cgroup/system.slice/docker-$id.scope" "/sys/fs/cgroup/docker/$id"; do
        if [ -r "$dir/cpu.stat" ]; then
          echo "@s $id $(awk '$1 == "usage_usec" { print $2 }' "$dir/cpu.stat") $(cat "$dir/memory.current" 2>/dev/null) $(awk '$1 == "inactive_file" { print $2 }' "$dir/memory.stat" 2>/dev/null)"
          shown=1
          break
        fi
      done
      v1=/sys/fs/cgroup/memory/docker/$id
      if [ -z "$shown" ] && [ -r "/sys/fs/cgroup/cpuacct/docker/$id/cpuacct.usage" ]; then
        echo "@s $id $(($(cat "/sys/fs/cgroup/cpuacct/docker/$id/cpuacct.usage") / 1000)) $(cat "$v1/memory.usage_in_bytes" 2>/dev/null) $(awk '$1 == "total_inactive_file" { print $2 }' "$v1/memory.stat" 2>/dev/null)"
      fi
    done
    if [ -n "$window" ] && printf '%s\n' "$records" | cut -d '|' -f 2 | grep -qx /kamal-proxy; then
      docker logs --since "$window" kamal-proxy 2>&1 | awk 'index($0, "\"msg\":\"Request\"") {
        s = "-"; if (match($0, /"service":"[^"]*"/)) { s = substr($0, RSTART + 11, RLENGTH - 12) } if (s == "") s = "-"
        c = 0; if (match($0, /"status":[0-9]+/)) c = substr($0, RSTART + 9, RLENGTH - 9)
        d = 0; if (match($0, /"duration":[0-9]+/)) d = substr($0, RSTART + 11, RLENGTH - 11)
        print s " " d " " c
      }' | sort -k1,1 -k2,2n | awk '
        function flush() { if (n) { i = int(n * 0.95 + 0.999); if (i > n) i = n; print "@t " s " " n " " e " " d[i] } }
        $1 != s { flush(); s = $1; n = 0; e = 0 }
        { d[++n] = $2; if ($3 >= 500) e++ }
        END { flush() }'
    fi
  fi
fi
if [ "$mode" = full ] && cd 2>/dev/null; then
  for f in .kamal/*-audit.log; do
    [ -f "$f" ] || continue
    echo "@audit ${f#.kamal/}"
    grep -E 'Booted app version|Pulled image with version' "$f" | tail -n 40 | cut -c 1-512 | sed 's/^/| /'
  done
  for d in .kamal/lock-*; do
    [ -d "$d" ] || continue
    echo "@lock ${d#.kamal/}"
    base64 -d "$d/details" 2>/dev/null | head -c 2048 | sed 's/^/| /'
    echo
  done
  echo "@full"
fi
