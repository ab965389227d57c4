# Throwaway MariaDB, NATS and warning-service processes on 127.0.0.1, for the
# demo and the benchmark. Source it; call stop_servers on exit.
#   start_mariadb DIR   sets DB_PORT and DB_SOCKET; user ew / secret exists
#   start_nats          sets NATS_PORT
#   start_service ARGS  starts build/warning-service on NATS_PORT, sets SERVICE_PID
#   start_pushgateway DIR  sets PUSHGATEWAY_PORT
#   sql STATEMENTS      runs SQL as root through the socket

started_pids=()
work_dirs=()

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

stop_servers() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${started_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  started_pids=()
  local dir
  for dir in "${work_dirs[@]}"; do rm -rf "$dir"; done
  work_dirs=()
}

start_mariadb() {
  local dir=$1
  local user_opt=()
  [ "$(id -u)" -eq 0 ] && user_opt=(--user=root)
  mkdir -p "$dir"
  mariadb-install-db --no-defaults --datadir="$dir/data" --auth-root-authentication-method=normal \
    --skip-test-db "${user_opt[@]}" >"$dir/install.log" 2>&1 ||
    { cat "$dir/install.log" >&2; return 1; }
  DB_PORT=$(free_port)
  DB_SOCKET=$dir/sock
  /usr/sbin/mariadbd --no-defaults --datadir="$dir/data" --socket="$DB_SOCKET" --port="$DB_PORT" \
    --bind-address=127.0.0.1 --pid-file="$dir/pid" --skip-name-resolve --skip-log-bin \
    --innodb-buffer-pool-size=512M --innodb-flush-log-at-trx-commit=0 --local-infile=1 \
    "${user_opt[@]}" >"$dir/server.log" 2>&1 &
  started_pids+=($!)
  wait_for 60 mariadb --no-defaults --socket="$DB_SOCKET" -uroot -e 'SELECT 1' ||
    { cat "$dir/server.log" >&2; return 1; }
  sql "CREATE USER 'ew'@'%' IDENTIFIED BY 'secret'; GRANT ALL ON *.* TO 'ew'@'%';"
}

sql() { mariadb --no-defaults --socket="$DB_SOCKET" -uroot --local-infile=1 -e "$1"; }

start_nats() {
  NATS_PORT=$(free_port)
  # JetStream on, for the ledger in a bucket; its data in a directory of ours.
  local store
  store=$(mktemp -d /tmp/equipwatch-js-XXXXXX)
  work_dirs+=("$store")
  nats-server -a 127.0.0.1 -p "$NATS_PORT" -js -sd "$store" >/dev/null 2>&1 &
  started_pids+=($!)
  wait_for 20 port_open "$NATS_PORT"
}

start_service() {
  local ready
  ready=$(mktemp -u)
  build/warning-service --server "nats://127.0.0.1:$NATS_PORT" --ready "$ready" "$@" &
  SERVICE_PID=$!
  started_pids+=("$SERVICE_PID")
  wait_for 20 test -e "$ready"
  rm -f "$ready"
}

# start_pushgateway DIR   sets PUSHGATEWAY_PORT; its groups kept in DIR
start_pushgateway() {
  mkdir -p "$1"
  PUSHGATEWAY_PORT=$(free_port)
  prometheus-pushgateway --web.listen-address="127.0.0.1:$PUSHGATEWAY_PORT" \
    --persistence.file="$1/groups" --log.level=warn >"$1/pushgateway.log" 2>&1 &
  started_pids+=($!)
  wait_for 20 port_open "$PUSHGATEWAY_PORT"
}
