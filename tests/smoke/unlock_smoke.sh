#!/bin/sh
# The lock page's button in the real window with the owner's authentication through PAM:
# pam_wrapper serves the app's service from the test folder (pam_matrix with a pass-db made
# here for the account running the test), so no system account or password is involved.
#   unlock_smoke.sh SMOKE-BINARY PAM-WRAPPER-LIBRARY PAM-SERVICE-DIR SCREENSHOT.png
set -eu
bin=$1 wrapper=$2 services=$3 shot=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
password="unlock-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s:%s:orvanta-desktop\n' "$(id -un)" "$password" >"$dir/passdb"
LD_PRELOAD="$wrapper" PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$services" \
  PAM_MATRIX_PASSWD="$dir/passdb" "$bin" "$password" "$shot"
