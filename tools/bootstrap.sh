#!/usr/bin/env bash
# Installs, with apt and only when missing, the Debian packages that the build
# and the tests need; with the argument "bench", those that only the
# benchmarks need besides: the packages of the peer engines that
# ../shared/bench measures against, and strace for its fsync check. Safe to
# run repeatedly.
set -euo pipefail

case "${1:-}" in
  "")
    packages=(
      build-essential cmake ninja-build
      libroaring-dev libabsl-dev
      libgtest-dev libgmock-dev libbenchmark-dev
      python3-dev python3-pytest zlib1g-dev perl
      python3-pip python3-venv python3-setuptools python3-wheel mypy
      clang-14 libclang-rt-14-dev
    ) ;;
  bench) packages=(python3-xapian liblucene8-java strace) ;;
  *) echo "usage: $0 [bench]" >&2; exit 2 ;;
esac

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
