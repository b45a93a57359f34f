#!/usr/bin/env bash
# Installs everything the agent, its tests and its benchmarks need, from Debian's packages only.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates clang clang-format ccache \
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev zlib1g-dev libxxhash-dev libmurmurhash-dev \
  libroaring-dev libsnappy-dev libre2-dev uuid-dev libgtest-dev libgmock-dev libbenchmark-dev \
  libcpp-httplib-dev \
  python3 python3-xxhash python3-botocore python3-snappy python3-crc32c b3sum xxhash \
  attr e2fsprogs util-linux iproute2 nftables strace cron passwd openssl time aide auditd php-cli \
  swift swift-proxy swift-account swift-container swift-object memcached
# The other firewall tools. Their tests start them inside namespaces of their own; a package must
# never start its service here and change the host's firewall, so service starts are refused
# while they install (policy-rc.d) and the firewalld service is left disabled.
if ! dpkg -s ipset iptables firewalld >/dev/null 2>&1; then
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 0755 "$policy"
    trap '$SUDO rm -f "$policy"' EXIT
  fi
  $SUDO apt-get install -y -qq --no-install-recommends ipset iptables firewalld
  if [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now firewalld >/dev/null 2>&1 || true
  fi
fi
