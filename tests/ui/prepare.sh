#!/usr/bin/env bash
# Copies the interface's sources into a work folder of the build and installs its npm packages there
# (again only when the lock file changed), so the tests never write into the source tree.
set -euo pipefail
src=$1
dest=$2
mkdir -p "$dest"
rm -rf "$dest/src" "$dest/tests"
tar -C "$src" --exclude=./node_modules --exclude='./dist*' --exclude=./test-artefacts -cf - . | tar -C "$dest" -xf -
if ! cmp -s "$dest/package-lock.json" "$dest/node_modules/.installed-lock.json"; then
  (cd "$dest" && npm ci --no-audit --no-fund --prefer-offline)
  cp "$dest/package-lock.json" "$dest/node_modules/.installed-lock.json"
fi
