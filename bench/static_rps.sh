#!/usr/bin/env bash
# Requests per second for a 1 KB static file, this server next to nginx serving the same
# folder: over one keep-alive connection (nginx with one worker) and over 256 connections
# (nginx with one worker per core), the rounds of both peers interleaved in one run. A wrk
# script checks every reply of every peer (status 200 and the file's 1,024 bytes); no figure
# is printed unless every reply of every round passed.
#   bench/static_rps.sh <launcher> [seconds per round] [rounds]
set -euo pipefail
exe=${1:?launcher executable}
secs=${2:-5}
rounds=${3:-3}
for tool in wrk nginx curl python3; do
  command -v $tool >/dev/null || { echo "$tool is missing (apt-get install wrk nginx-light curl python3)"; exit 1; }
done
size=1024
cores=$(nproc)

dir=$(mktemp -d)
stop_all() {
  kill "${server_pid:-}" 2>/dev/null || true
  for n in one many; do
    [ -f "$dir/nginx-$n/nginx.conf" ] && nginx -p "$dir/nginx-$n" -c "$dir/nginx-$n/nginx.conf" -s stop 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap stop_all EXIT
# mktemp -d makes a 0700 folder; nginx's workers run as nobody and must read the app folder.
chmod 0755 "$dir"
mkdir -p "$dir/app/defaults" "$dir/home"
printf '<!doctype html><title>x</title><script src="js/app.js?v=1.0"></script>\n' > "$dir/app/index.html"
echo OrvellaPlus > "$dir/app/defaults/alive.txt"
head -c $size /dev/zero | tr '\0' 'a' > "$dir/app/small.txt"
chmod -R a+rX "$dir/app"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
ours=$(free_port)
HOME="$dir/home" XDG_STATE_HOME="$dir/home/state" "$exe" --serve --no-open --port "$ours" --idle 0 --root "$dir/app" >/dev/null 2>&1 &
server_pid=$!

start_nginx() {  # name, workers -> port
  local name=$1 workers=$2 port
  port=$(free_port)
  mkdir -p "$dir/nginx-$name/logs"
  cat > "$dir/nginx-$name/nginx.conf" <<CONF
worker_processes $workers;
pid $dir/nginx-$name/nginx.pid;
error_log $dir/nginx-$name/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000000;
  server { listen 127.0.0.1:$port; root $dir/app; }
}
CONF
  nginx -p "$dir/nginx-$name" -c "$dir/nginx-$name/nginx.conf"
  echo "$port"
}
nginx_one=$(start_nginx one 1)
nginx_many=$(start_nginx many "$cores")

for port in "$ours" "$nginx_one" "$nginx_many"; do
  for i in $(seq 100); do curl -sf "http://localhost:$port/small.txt" >/dev/null 2>&1 && break || sleep 0.05; done
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://localhost:$port/small.txt" || true)
  [ "$got" = "200 $size" ] || { echo "port $port answers \"$got\" instead of \"200 $size\": no figures"; exit 1; }
done


results="$dir/results"
: > "$results"
run() {  # case, peer, port, connections, threads
  local out rps check
  out=$(wrk -t"$5" -c"$4" -d"${secs}s" -s "$(dirname "$0")/check_replies.lua" "http://localhost:$3/small.txt" -- $size)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  check=$(grep '^CHECK ' <<<"$out" || true)
  echo "$1 $2 ${rps:-0} $check" >> "$results"
}
for round in $(seq "$rounds"); do
  # Alternate which peer goes first, so that neither always runs on a warmer machine.
  if [ $((round % 2)) -eq 1 ]; then
    run c1 ours "$ours" 1 1; run c1 nginx "$nginx_one" 1 1
    run c256 ours "$ours" 256 4; run c256 nginx "$nginx_many" 256 4
  else
    run c1 nginx "$nginx_one" 1 1; run c1 ours "$ours" 1 1
    run c256 nginx "$nginx_many" 256 4; run c256 ours "$ours" 256 4
  fi
done

# Every round of every peer: replies seen, none bad, no socket or status errors, every
# completed request checked.
if ! awk '
  { split($5, a, "="); split($6, b, "="); split($7, c, "="); split($8, d, "=")
    if ($4 != "CHECK" || a[2] + 0 == 0 || b[2] + 0 != 0 || d[2] + 0 != 0 || a[2] != c[2]) {
      print "  " $1 " " $2 ": " ($4 != "CHECK" ? "no check line" : $5 " " $6 " " $7 " " $8); bad = 1 } }
  END { exit bad }' "$results"; then
  echo "some replies were not 200 with $size bytes (above): no figures"
  exit 1
fi

echo "1 KB static GET, wrk, $rounds interleaved rounds of ${secs}s per peer and case; every reply checked (200, $size bytes)"
awk -v cores="$cores" '
  { key = $1 " " $2; n[key]++; v[key, n[key]] = $3 }
  function median(key,   i, j, t, m) {
    m = n[key]
    for (i = 1; i <= m; i++) s[i] = v[key, i]
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (s[j] < s[i]) { t = s[i]; s[i] = s[j]; s[j] = t }
    lo = s[1]; hi = s[m]
    return m % 2 ? s[(m + 1) / 2] : (s[m / 2] + s[m / 2 + 1]) / 2
  }
  END {
    split("c1 c256", cases, " ")
    for (k = 1; k <= 2; k++) {
      c = cases[k]
      printf "  %s:\n", c == "c1" ? "one keep-alive connection (nginx: 1 worker)" : "256 connections (nginx: " cores " workers)"
      a = median(c " ours"); alo = lo; ahi = hi
      b = median(c " nginx"); blo = lo; bhi = hi
      printf "    this server: median %9.0f requests/s (min %.0f, max %.0f)\n", a, alo, ahi
      printf "    nginx:       median %9.0f requests/s (min %.0f, max %.0f)\n", b, blo, bhi
      printf "    ratio of the medians: %.2f (target: at least 0.80)\n", a / b
    }
  }' "$results"
