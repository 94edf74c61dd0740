# Shell helpers for a local HTTPS channel server, shared by scripts/demo and bench/run.
# Source this file; the functions use only openssl, nginx and python3.

# make_tls DIR HOST...: a throwaway CA (DIR/ca.pem) and a server certificate for the hosts
# (DIR/server.pem, DIR/server.key).
make_tls() {
  local dir=$1; shift
  mkdir -p "$dir"
  local names="" host
  for host in "$@"; do names+="${names:+,}DNS:$host"; done
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bm-updater throwaway CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$1" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$names" > "$dir/ext.cnf"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/ext.cnf" -out "$dir/server.pem" 2>/dev/null
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_nginx DIR TLS_DIR PORT HOST ROOT: serves ROOT as https://HOST:PORT in the background and
# sets NGINX_PID. Files under ROOT must be world-readable (workers run as nobody).
start_nginx() {
  local dir=$1 tls=$2 port=$3 host=$4 root=$5
  mkdir -p "$dir/logs"
  cat > "$dir/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log stderr warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  types { application/json json; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port ssl;
    listen [::1]:$port ssl;
    server_name $host;
    ssl_certificate $tls/server.pem;
    ssl_certificate_key $tls/server.key;
    root $root;
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -e stderr &
  NGINX_PID=$!
  local _
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nginx did not start on port $port" >&2
  return 1
}
