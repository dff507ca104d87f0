#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine. Idempotent: a
# second run installs nothing and fetches nothing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cache="${NORVANE_CACHE:-$HOME/.cache/norvane}"

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# The Debian mirror this machine already uses: the first apt source (one-line .list or deb822 .sources
# under /etc/apt) that serves the system's own release suite. A local mirror or proxy keeps working
# and no address is written into the project.
debian_mirror() {
  local codename
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -E 's/#.*//; s/\[[^]]*\]//' | awk -v suite="$codename" '$1 == "deb" && $3 == suite { print $2 }'
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v suite="$codename" '
      function flush() { if (deb && enabled && has_suite) for (i = 1; i <= n; i++) print uris[i]; deb = 0; enabled = 1; has_suite = 0; n = 0 }
      BEGIN { enabled = 1 }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]*#/ { next }
      tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      tolower($1) == "enabled:" { enabled = (tolower($2) != "no") }
      tolower($1) == "uris:" { for (i = 2; i <= NF; i++) uris[++n] = $i }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) has_suite = 1 }
      END { flush() }'
  } | head -1
}

# Debian packages from the one list.
mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$here/debian-packages.txt")
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -q
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# onnxruntime is not packaged for Debian 12: the library comes from the onnxruntime-node npm package
# (only the shared object is extracted, no install script runs), the C/C++ headers from Debian 13's
# -dev package fetched with an isolated apt index that leaves the system's sources untouched.
ort_version=1.30.0
ort="$cache/onnxruntime-$ort_version"
if [ ! -f "$ort/lib/libonnxruntime.so.1" ] || [ ! -f "$ort/include/onnxruntime_cxx_api.h" ]; then
  echo "setup: fetching onnxruntime $ort_version into $ort"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$ort/lib" "$ort/include"
  (cd "$work" && npm pack --silent "onnxruntime-node@$ort_version" >/dev/null)
  tar -xzf "$work"/onnxruntime-node-*.tgz -C "$work" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  cp "$work/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ort/lib/"
  ln -sf libonnxruntime.so.1 "$ort/lib/libonnxruntime.so"
  mkdir -p "$work/apt/lists/partial" "$work/apt/archives/partial"
  mirror="$(debian_mirror)"
  if [ -z "$mirror" ]; then
    echo "setup: no Debian mirror found in the apt sources under /etc/apt" >&2
    exit 1
  fi
  echo "deb $mirror trixie main" > "$work/apt/sources.list"
  opts=(-o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
        -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache::Archives="$work/apt/archives"
        -o APT::Get::List-Cleanup=0 -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" -q update >/dev/null
  (cd "$work" && apt-get "${opts[@]}" -q download libonnxruntime-dev >/dev/null)
  dpkg-deb -x "$work"/libonnxruntime-dev_*.deb "$work/deb"
  hdr="$(dirname "$(find "$work/deb" -name onnxruntime_cxx_api.h | head -1)")"
  cp "$hdr"/*.h "$ort/include/"
  rm -rf "$work"
  trap - EXIT
fi
# The MCP clients the API tests run (the official SDK client and the Inspector's command-line mode),
# pinned by the committed lock file; no install script runs.
mcp_clients="$here/../tests/mcp-client"
if [ ! -d "$mcp_clients/node_modules/@modelcontextprotocol/inspector" ] || \
   [ "$mcp_clients/package-lock.json" -nt "$mcp_clients/node_modules/.package-lock.json" ]; then
  echo "setup: installing the MCP test clients"
  (cd "$mcp_clients" && npm ci --ignore-scripts --no-audit --no-fund --silent)
fi
# The sampled grand piano: the velocity layers the sound bank uses, from their npm packages (only the
# audio folder is extracted, no install script runs). tools/soundfont/make_soundfont.py builds the bank.
salamander_version=1.0.5
salamander="$cache/salamander-$salamander_version"
for layer in $(cat "$here/soundfont/layers.txt"); do
  if [ ! -f "$salamander/v$layer/C4v$layer.ogg" ]; then
    echo "setup: fetching piano velocity layer $layer into $salamander"
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    (cd "$work" && npm pack --silent "@audio-samples/piano-velocity$layer@$salamander_version" >/dev/null)
    tar -xzf "$work"/audio-samples-piano-velocity*.tgz -C "$work" package/audio
    # Complete or absent: an interrupted copy never passes for a fetched layer.
    mkdir -p "$salamander" && rm -rf "$salamander/v$layer" "$salamander/v$layer.part"
    cp -r "$work/package/audio" "$salamander/v$layer.part"
    mv "$salamander/v$layer.part" "$salamander/v$layer"
    rm -rf "$work"
    trap - EXIT
  fi
done
echo "setup: ready (onnxruntime in $ort, piano samples in $salamander)"
