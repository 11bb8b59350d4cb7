#!/usr/bin/env bash
# Installs every Debian and npm dependency of the project. Idempotent; run as root.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake pkg-config ninja-build git ca-certificates curl
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libssl-dev libbrotli-dev brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libnotify-dev libxss-dev libpam0g-dev
  libpoppler-glib-dev libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui
  bubblewrap xdotool libxtst-dev
  libwayland-dev wayland-protocols plasma-wayland-protocols sway wayland-utils
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils dbus dbus-x11 gnome-keyring libsecret-tools libpam-wrapper
  chromium openssl python3
  clang-16 libclang-rt-16-dev llvm-16 clang-format
  nginx-light rclone
  attr iproute2 imagemagick
)
# Node.js and npm: the machine's own when present (a Debian npm would clash with it).
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "$(id -u)" -eq 0 ]; then
  apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
elif [ ${#missing[@]} -gt 0 ]; then
  echo "setup: missing packages (run as root): ${missing[*]}" >&2
  exit 1
fi

# Front-end packages, pinned by the lockfile. Never download browsers.
if [ -f "$here/package.json" ]; then
  cd "$here"
  if [ -f package-lock.json ]; then
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  else
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --loglevel=error
  fi
fi
