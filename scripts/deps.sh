#!/bin/bash
# Installs every Debian package that building, testing, fuzzing, packaging and
# running the daemon needs: the toolchain, gRPC and protobuf, libsystemd,
# prometheus-cpp, libnftnl, GoogleTest and Google Benchmark, clang-19 with its runtime
# libraries for the fuzz targets (clang-19 also compiles the kernel drop
# tracer's BPF programs, which bpftool and libbpf embed and load), the host
# tools the checks and tests run, what builds and checks the Debian package
# and its service unit, node_exporter, which the end-to-end test of the
# metrics file scrapes, prometheus for promtool, which tests the alert
# rules, prometheus, prometheus-alertmanager and python3 (the webhook
# receiver), with which the fleet test takes a path alert from the metrics
# file to a notification, and debootstrap and systemd-container (systemd-nspawn), with which
# tests/nspawn_test.sh boots a Debian 12 container to run the package in.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libgtest-dev libbenchmark-dev libfmt-dev libmnl-dev libnftnl-dev libsystemd-dev prometheus-cpp-dev
  clang-19 libclang-rt-19-dev
  bpftool libbpf-dev libelf-dev zlib1g-dev
  bash coreutils grep util-linux procps net-tools iproute2 iptables nftables ethtool
  faketime prometheus-node-exporter prometheus prometheus-alertmanager python3
  dpkg-dev lintian systemd man-db debootstrap systemd-container
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
