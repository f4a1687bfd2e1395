#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop finds there: the program
# and its helper side by side, the libraries the program loads, a valid desktop entry, icon and
# AppStream metadata.
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" --component remote >/dev/null
test -x "$prefix/bin/quelto-remote"
test -x "$prefix/bin/quelto-p2p"
desktop-file-validate "$prefix/share/applications/cn.quelto.remote.desktop"
grep -qx 'Name=Quelto远控' "$prefix/share/applications/cn.quelto.remote.desktop"
grep -qx 'Categories=Network;RemoteAccess;' "$prefix/share/applications/cn.quelto.remote.desktop"
appstreamcli validate --no-net "$prefix/share/metainfo/cn.quelto.remote.metainfo.xml"
# One version number: the project's, in the metadata as in the window's title.
version=$(sed -n 's/^project(Quelto VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
grep -q "<release version=\"$version\"" "$prefix/share/metainfo/cn.quelto.remote.metainfo.xml"
icon="$prefix/share/icons/hicolor/scalable/apps/cn.quelto.remote.svg"
grep -q '#3156D7' "$icon"
xmllint --noout "$icon" 2>/dev/null || python3 -c "import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])" "$icon"
# The installed program finds its own libraries, not the build folder's.
if ldd "$prefix/bin/quelto-remote" | grep -E 'not found|/build/lib/'; then
  echo "quelto-remote does not load the installed libraries" >&2
  exit 1
fi
echo "install layout ok"
