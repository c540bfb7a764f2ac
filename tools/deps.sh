#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ g++-multilib zlib1g-dev zlib1g-dev:i386
      libgtest-dev libgtest-dev:i386 libbenchmark-dev python3
      openjdk-17-jdk-headless openjdk-17-jre-headless:i386 junit5  # Java binding and its tests
      libroaring-dev liblmdb-dev libsqlite3-dev)  # the last three: benchmark references only
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
