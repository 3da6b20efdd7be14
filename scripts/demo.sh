#!/usr/bin/env bash
# The demo: a local organisation server with a handful of colleagues, and the client
# built to talk to it.
#
#   scripts/demo.sh            install what is missing, build, start the server, open the client
#   scripts/demo.sh --second   open a second client, signed in separately (its own profile)
#
# Everything lives in build-demo/: the build, and in build-demo/demo/ the local CA and
# certificate, the server's settings and database, and the demo accounts. The server
# runs on 127.0.0.1:8443 while the script that started it runs; a second script finds
# it there and leaves it alone.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-demo"
demo="$build/demo"
port=8443
second=0
case "${1:-}" in
  "") ;;
  --second) second=1 ;;
  *) echo "usage: scripts/demo.sh [--second]" >&2; exit 2 ;;
esac

"$root/scripts/install-deps.sh"
mkdir -p "$demo"
chmod 700 "$demo"

# A local certificate authority and a certificate for the loopback address, made once.
# The demo client trusts this CA besides the system's, and nothing else changes.
if [ ! -s "$demo/ca.pem" ] || [ ! -s "$demo/server.pem" ]; then
  (
    cd "$demo"
    umask 077
    ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    openssl req -x509 "${ec[@]}" -days 825 -subj "/CN=Tavo demo CA" -keyout ca.key -out ca.pem \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >ext.cnf
    openssl req "${ec[@]}" -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 \
      -extfile ext.cnf -out server.pem 2>/dev/null
    rm -f server.csr ext.cnf ca.srl
  )
fi

# The server's settings, made once. The LiveKit key and secret are the demo's own random
# values: point livekit_url, livekit_api_key and livekit_api_secret at a LiveKit server
# of yours (the same key and secret as its own settings) for calls with media.
if [ ! -s "$demo/server.json" ]; then
  (
    umask 077
    cat >"$demo/server.json" <<JSON
{
  "listen": "127.0.0.1",
  "port": $port,
  "cert": "$demo/server.pem",
  "key": "$demo/server.key",
  "database": "$demo/tavo.db",
  "livekit_url": "ws://127.0.0.1:7880",
  "livekit_api_key": "demo-$(openssl rand -hex 6)",
  "livekit_api_secret": "$(openssl rand -hex 24)",
  "call_timeout_seconds": 30,
  "e2ee": true
}
JSON
  )
fi

"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVO_API_BASE_URL="https://127.0.0.1:$port/api/v1" -DTAVO_TRUSTED_CA_FILE="$demo/ca.pem" \
  -DTAVO_BUILD_TESTS=OFF -DTAVO_BUILD_BENCH=OFF
server="$build/server/tavo-server"
client="$build/src/tavo"

# The colleagues, made once; their passwords are kept for the next runs to show again.
if [ ! -s "$demo/accounts.txt" ]; then
  (umask 077; "$server" seed-demo --db "$demo/tavo.db" >"$demo/accounts.txt")
fi
echo
cat "$demo/accounts.txt"
echo

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

if listening; then
  echo "Serveur de démonstration déjà en marche sur https://127.0.0.1:$port"
else
  "$server" serve --config "$demo/server.json" >>"$demo/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    listening && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! listening; then
    echo "Le serveur de démonstration n'a pas démarré ; voir $demo/server.log :" >&2
    tail -n 20 "$demo/server.log" >&2
    exit 1
  fi
  echo "Serveur de démonstration en marche sur https://127.0.0.1:$port (journal : $demo/server.log)"
  echo "Il s'arrête quand ce client se termine (menu de l'icône : Quitter)."
  echo "Un deuxième client, pour un autre collègue : scripts/demo.sh --second"
fi

if [ "$second" = 1 ]; then
  # Another profile: only the platform's standard folders change. Without a session
  # bus the client keeps its sign-in in that profile's own file, not in the keyring
  # that the first client uses.
  profile="$build/profile2"
  mkdir -p "$profile/data" "$profile/config" "$profile/cache"
  chmod 700 "$profile"
  HOME="$profile" XDG_DATA_HOME="$profile/data" XDG_CONFIG_HOME="$profile/config" \
    XDG_CACHE_HOME="$profile/cache" DBUS_SESSION_BUS_ADDRESS=disabled: "$client"
else
  "$client"
fi
