#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local stack need.
# Idempotent: installs only what is missing, and refreshes the package lists
# at most once per run.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config git
  liblog4cplus-dev nlohmann-json3-dev libtinyxml2-dev libcurl4-openssl-dev
  libuv1-dev libssl-dev zlib1g-dev libdeflate-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-pytest-xdist
  clang libclang-rt-dev libc++-dev libc++abi-dev
  default-jdk-headless maven
  procps netcat-openbsd iproute2 util-linux
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi
