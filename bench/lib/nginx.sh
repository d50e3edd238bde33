# Sourced by the benchmark scripts: the reference nginx-light of a benchmark run, and free
# loopback ports for it and the programs beside it.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# write_nginx_conf DIR PORT BODY [LOG]: a throw-away nginx under DIR listening on 127.0.0.1:PORT
# and serving BODY as /hook.json. A POST is answered with the file too (error_page turns the
# static module's 405 into an internal GET), the way a local service would answer a webhook.
# LOG: the access log directives (default: none kept).
write_nginx_conf() {
  local dir=$1 port=$2 body=$3 log=${4:-access_log off;}
  mkdir -p "$dir/html" "$dir/tmp"
  chmod a+rx "$(dirname "$dir")" "$dir" "$dir/html"  # workers may run as an unprivileged user
  printf '%s' "$body" >"$dir/html/hook.json"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  $log
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    root $dir/html;
    error_page 405 =200 \$uri;
  }
}
EOF
}
