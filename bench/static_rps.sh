#!/usr/bin/env bash
# Requests per second for a small static file: this server next to nginx serving the same
# folder, in the same run, with wrk over keep-alive.
#   bench/static_rps.sh <launcher> [seconds] [connections]
set -euo pipefail
exe=${1:?launcher executable}
secs=${2:-10}
conns=${3:-32}
for tool in wrk nginx; do
  command -v $tool >/dev/null || { echo "$tool is missing (apt-get install wrk nginx-light)"; exit 1; }
done
dir=$(mktemp -d)
trap 'kill $server_pid 2>/dev/null || true; nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -s stop 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir -p "$dir/app/defaults" "$dir/nginx/logs" "$dir/home"
printf '<!doctype html><title>x</title><script src="js/app.js?v=1.0"></script>\n' > "$dir/app/index.html"
echo OrvellaPlus > "$dir/app/defaults/alive.txt"
head -c 1024 /dev/zero | tr '\0' 'a' > "$dir/app/small.txt"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
ours=$(free_port)
theirs=$(free_port)
HOME="$dir/home" XDG_STATE_HOME="$dir/home/state" "$exe" --serve --no-open --port "$ours" --idle 0 --root "$dir/app" >/dev/null 2>&1 &
server_pid=$!
cat > "$dir/nginx/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-2};
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server { listen 127.0.0.1:$theirs; root $dir/app; }
}
CONF
nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf"
for i in $(seq 100); do curl -sf "http://localhost:$ours/small.txt" >/dev/null 2>&1 && break || sleep 0.05; done

rps() { wrk -t2 -c"$conns" -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
a=$(rps "http://localhost:$ours/small.txt")
b=$(rps "http://localhost:$theirs/small.txt")
echo "small static file (1 KB), wrk -t2 -c$conns -d${secs}s:"
echo "  this server:            $a requests/s"
echo "  nginx (${NGINX_WORKERS:-2} workers):      $b requests/s"
awk -v a="$a" -v b="$b" 'BEGIN { printf "  ratio: %.2f (target: at least 0.80)\n", a / b }'
