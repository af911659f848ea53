#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demo need; installs
# nothing that is already there.
set -euo pipefail
pkgs=(build-essential cmake pkg-config clang libclang-rt-14-dev
      qt6-base-dev libgl-dev libssl-dev libsqlite3-dev libpq-dev openssl
      googletest libgtest-dev libgmock-dev libbenchmark-dev
      postgresql postfix sasl2-bin libsasl2-modules
      python3 python3-aiosmtpd python3-matplotlib msmtp curl fonts-dejavu-core
      dpkg-dev file man-db groff-base systemd)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  # Postfix must not ask questions or start a system-wide instance configured for delivery.
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
