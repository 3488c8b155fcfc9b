#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root): installs every package the build and the tests
# need, builds the project and installs the programs into /opt/korvane/bin.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config
  libboost1.81-all-dev libboost-json1.81-dev libxml2-dev libssl-dev libarchive-dev libzstd-dev
  libgtest-dev libgmock-dev
  docker.io tar acl attr openssl libengine-gost-openssl zstd procps util-linux time qemu-utils
  openssh-server openssh-client xfsprogs e2fsprogs strace
)

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
cmake --install build >/dev/null

mkdir -p /opt/korvane/bin /opt/korvane/etc /opt/korvane/log /opt/korvane/var/tasks \
  /opt/korvane/var/korvane-modules /opt/korvane/keys /opt/korvane/scripts
echo "Installed: $(ls /opt/korvane/bin | tr '\n' ' ')"
bash scripts/demo.sh
