#!/usr/bin/env bash
# `cmake --install` into a scratch prefix, then a project of someone else's (consumer/) finds the
# installed library with find_package(varnel), builds against it and runs.
# Usage: install_tree_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
work=$(mktemp -d "$build_dir/install-tree.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log"
for file in bin/server lib/libvarnel.a lib/libp2p.a include/varnel/server.hpp \
  include/p2p/core/multiaddr.hpp lib/cmake/varnel/varnelConfig.cmake lib/cmake/varnel/varnelConfigVersion.cmake; do
  [[ -f $work/prefix/$file ]] || { echo "not installed: $file"; exit 1; }
done
# The unit belongs to the Debian package only: its paths are the package's.
if [[ -e $work/prefix/lib/systemd ]]; then echo "cmake --install put a systemd unit under the prefix"; exit 1; fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$source_dir/tests/install/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" "${launcher[@]}" >"$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/consumer" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
output=$("$work/consumer/consumer")
echo "$output"
[[ $output == "port 4001, /ip4/127.0.0.1/udp/4001/quic-v1, peer 12D3KooW" ]]
