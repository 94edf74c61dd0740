# Shell helpers for a local HTTPS channel server, shared by scripts/demo and bench/run. The CA, the
# certificates and the nginx configuration come from the same module the end-to-end tests use, so
# the three serve alike. Source this file; it needs openssl, nginx and Debian's python3.

_tls_server=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/e2e/fixtures" && pwd)/tls_server.py

# make_tls DIR HOST...: a throwaway CA (DIR/ca.pem) and a server certificate for the hosts
# (DIR/server.pem, DIR/server.key).
make_tls() {
  /usr/bin/python3 "$_tls_server" tls "$@"
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_nginx DIR TLS_DIR PORT HOST ROOT: serves ROOT as https://HOST:PORT (HOST one of the
# asset*.localhost names) in the background and sets NGINX_PID.
start_nginx() {
  local dir=$1 tls=$2 port=$3 root=$5
  /usr/bin/python3 "$_tls_server" nginx-config "$dir" "$port" "$tls" "$root" || return 1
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
