tail=$1
shift
for name in "$@"; do
  docker logs --timestamps --tail "$tail" -f "$name" 2>&1 | while IFS= read -r line || [ -n "$line" ]; do printf '%s %s\n' "$name" "$line"; done &
done
wait
