#!/usr/bin/env bash
# Installs, with apt and only when missing, every Debian package that the build,
# the tests and the benchmarks need. Safe to run repeatedly.
set -euo pipefail

packages=(
  build-essential cmake ninja-build
  libroaring-dev libabsl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-dev python3-pytest zlib1g-dev perl
  python3-pip python3-venv python3-setuptools python3-wheel mypy
  clang-14 libclang-rt-14-dev
  # the peer harness in ../shared/bench
  python3-xapian liblucene8-java strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "bootstrap: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
