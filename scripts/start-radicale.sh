#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
# Starts a throwaway Radicale on 127.0.0.1 with its storage in DIR and one
# user (QUENOR_RADICALE_USER / QUENOR_RADICALE_PASSWORD, default
# alice / secret; plain htpasswd, owner-only rights).
#
#   scripts/start-radicale.sh DIR
#
# Prints the server's base URL (without credentials) once it answers and
# leaves the process id in DIR/radicale.pid; stop it with
# kill "$(cat DIR/radicale.pid)".
set -euo pipefail

dir=${1:?usage: start-radicale.sh DIR}
user=${QUENOR_RADICALE_USER:-alice}
password=${QUENOR_RADICALE_PASSWORD:-secret}
mkdir -p "$dir/collections"
dir=$(cd "$dir" && pwd)
printf '%s:%s\n' "$user" "$password" >"$dir/users"
chmod 600 "$dir/users"

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

answers() {
    python3 - "$1" <<'PY'
import sys, urllib.request, urllib.error
try:
    urllib.request.urlopen(urllib.request.Request(sys.argv[1], method="OPTIONS"), timeout=1)
except urllib.error.HTTPError:
    pass
except Exception:
    sys.exit(1)
PY
}

# The port was free a moment ago; if another process takes it first, Radicale
# exits and the next attempt uses another one.
for attempt in 1 2 3; do
    port=$(free_port)
    cat >"$dir/config" <<CONF
[server]
hosts = 127.0.0.1:$port
[auth]
type = htpasswd
htpasswd_filename = $dir/users
htpasswd_encryption = plain
delay = 0
[rights]
type = owner_only
[storage]
filesystem_folder = $dir/collections
[web]
type = none
[logging]
level = warning
CONF
    radicale --config "$dir/config" >"$dir/radicale.log" 2>&1 </dev/null &
    pid=$!
    echo "$pid" >"$dir/radicale.pid"
    for _ in $(seq 150); do
        if ! kill -0 "$pid" 2>/dev/null; then
            break
        fi
        if answers "http://127.0.0.1:$port/"; then
            echo "http://127.0.0.1:$port/"
            exit 0
        fi
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill "$pid"
        wait "$pid" 2>/dev/null || true
    fi
done
echo "start-radicale.sh: Radicale did not come up; its log:" >&2
cat "$dir/radicale.log" >&2
exit 1
