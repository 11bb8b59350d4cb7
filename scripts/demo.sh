#!/usr/bin/env bash
# Shows the app working against the bundled stand-in service (orvanta-fake-service), on this
# machine alone: builds both, then, in a mount and network namespace of their own, starts the
# stand-in with a few sample folders and files, opens the app's own window and signs it in to
# the stand-in's account. Inside the namespaces the stand-in's names resolve to the private
# loopback and its test CA is trusted; nothing outside them changes, and they go when the demo
# ends. Under a virtual display when there is none (it prints how to take a screenshot).
# Closing the window ends the demo and stops everything it started. Run as root (Debian 12).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" != "--inside" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "demo: run as root: it makes a private mount and network namespace" >&2
    exit 1
  fi
  cd "$here"
  bash scripts/setup.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  # All the machine's cores unless CMAKE_BUILD_PARALLEL_LEVEL says how many.
  cmake --build build -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target orvanta-desktop \
    orvanta-fake-service
  exec unshare --mount --net --fork --kill-child -- bash "$here/scripts/demo.sh" --inside
fi

# ---- inside the private namespaces (mounts made here are seen by nothing outside)
cd "$here"
app=build/orvanta-desktop
fake_bin=build/tests/orvanta-fake-service
ip link set lo up
work=$(mktemp -d /tmp/orvanta-demo.XXXXXX)
pids=()
stop() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap stop EXIT

# The stand-in: its API on a port of its own, its object storage on 443 as presigned URLs say.
"$fake_bin" --port 0 --storage-port 443 --control-port 0 --state-dir "$work/fake" \
  >"$work/fake.out" 2>"$work/fake.log" &
pids+=($!)
for _ in $(seq 600); do
  [ "$(wc -l <"$work/fake.out")" -ge 3 ] && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$work/fake.log" >&2; exit 1; }
  sleep 0.1
done
base=$(awk '$1 == "service" { print $2 }' "$work/fake.out")
control=$(awk '$1 == "control" { print $2 }' "$work/fake.out")
[ -n "$base" ] && [ -n "$control" ] || { echo "demo: the stand-in didn't start" >&2; exit 1; }

# Its names on the private loopback, and its CA beside the system's.
cat >"$work/hosts" <<EOF
127.0.0.1 localhost files.orvanta.test s3.us-east-1.amazonaws.com
127.0.0.1 orvanta-uploads.s3.us-east-1.amazonaws.com orvanta-downloads.s3.us-east-1.amazonaws.com
::1 localhost
EOF
mount --bind "$work/hosts" /etc/hosts
cat /etc/ssl/certs/ca-certificates.crt "$work/fake/ca.pem" >"$work/ca-certificates.crt"
mount --bind "$work/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt

# Sample folders and files of the stand-in's own account, each file with its bytes, so that it
# previews and downloads.
ctl() { curl -sf -X "$1" "http://127.0.0.1:$control$2" ${3:+-d "$3"}; }
welcome=$'Welcome to Orvanta.\n\nEverything here is encrypted on this computer before it goes up.\n'
roadmap=$'# Roadmap\n\n- Shared folders\n- Offline copies\n- Faster uploads\n'
budget=$'item,amount\nLaptops,4200\nTravel,1300\nTraining,800\n'
settings=$'{\n  "theme": "dark",\n  "regions": ["eu", "uk"]\n}\n'
names=(Welcome.txt Roadmap.md budget.csv settings.json)
bodies=("$welcome" "$roadmap" "$budget" "$settings")
# Each file with its size, digest and one fragment, as the service lists a stored file.
nodes=$(python3 - "${bodies[@]}" <<'EOF'
import hashlib, json, sys
w, r, b, s = ({"size": len(x.encode()), "sha256": hashlib.sha256(x.encode()).hexdigest(),
               "frags": 1} for x in sys.argv[1:5])
print(json.dumps({"nodes": [
    {"type": "folder", "name": "Projects"},
    {"type": "folder", "name": "Photos"},
    {"type": "folder", "name": "Contracts", "parent_index": 0},
    {"type": "file", "name": "Welcome.txt", **w, "content_type": "text/plain"},
    {"type": "file", "name": "Roadmap.md", **r, "content_type": "text/markdown", "parent_index": 0},
    {"type": "file", "name": "budget.csv", **b, "content_type": "text/csv", "parent_index": 0},
    {"type": "file", "name": "settings.json", **s, "content_type": "application/json"},
]}))
EOF
)
ids=$(ctl POST /nodes "$nodes" | python3 -c 'import json, sys; print(" ".join(json.load(sys.stdin)["ids"][3:]))')
read -r -a file_ids <<<"$ids"
for i in "${!file_ids[@]}"; do
  bytes=$(printf %s "${bodies[i]}" | base64 -w0)
  ctl POST /viewer "{\"node\":\"${file_ids[i]}\",\"bytes\":\"$bytes\"}" >/dev/null
  ctl POST /downloads "{\"node\":\"${file_ids[i]}\",\"bytes\":\"$bytes\"}" >/dev/null
done
account=$(ctl GET /users/default)
email=$(printf %s "$account" | python3 -c 'import json, sys; print(json.load(sys.stdin)["email"])')
password=$(printf %s "$account" | python3 -c 'import json, sys; print(json.load(sys.stdin)["password"])')

# The app in a fresh home, on a session bus and keyring of its own, under a virtual display when
# there is none; the sign-in form is typed into as a person would.
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export ORVANTA_API_BASE="$base" ORVANTA_DEMO_EMAIL="$email" ORVANTA_DEMO_PASSWORD="$password"
export ORVANTA_DEMO_CONTROL="$control"
display_run=()
if [ -z "${DISPLAY:-}" ]; then
  display_run=(xvfb-run -a -s "-screen 0 1600x1000x24")
fi
echo "demo: the stand-in service is at $base; its account: $email, password $password"
echo "demo: sample files: Welcome.txt, settings.json, Projects/Roadmap.md, Projects/budget.csv"
"${display_run[@]}" dbus-run-session -- bash -c '
  set -u
  printf %s demo | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  keyring=$!
  "$0" &
  app=$!
  trap "kill -TERM $app $keyring 2>/dev/null || true" EXIT
  echo "demo: the window is on display $DISPLAY. To take a screenshot, from another shell:"
  echo "demo:   nsenter -t $app -m -n env DISPLAY=$DISPLAY XAUTHORITY=${XAUTHORITY:-} import -window root /tmp/orvanta-demo.png"
  # Signs in as a person would, once the page has asked who is signed in and shows its form.
  for _ in $(seq 1200); do
    curl -sf "http://127.0.0.1:$ORVANTA_DEMO_CONTROL/requests" | grep -q "\"/api/me\"" && break
    kill -0 "$app" 2>/dev/null || exit 0
    sleep 0.25
  done
  window=$(xdotool search --sync --onlyvisible --name "^Orvanta\$" | head -n 1)
  sleep 2
  # The keys go where the pointer is; the first two stops of Tab are the theme button and Email.
  xdotool mousemove --window "$window" 20 200
  xdotool key Tab Tab
  xdotool type --delay 20 "$ORVANTA_DEMO_EMAIL"
  xdotool key Tab
  xdotool type --delay 20 "$ORVANTA_DEMO_PASSWORD"
  xdotool key Return
  echo "demo: signed in; close the window (Ctrl+W) to end the demo"
  wait "$app"
' "$here/$app"
