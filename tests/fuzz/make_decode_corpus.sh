#!/usr/bin/env bash
# Writes a seed corpus for decode_fuzz into the folder given: short files of every format the decoder
# reads, each behind the byte that selects its container hint.
set -euo pipefail
out=${1:?usage: make_decode_corpus.sh <folder>}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
src="-f lavfi -i sine=f=440:d=0.05:r=22050"
enc() { ffmpeg -nostdin -loglevel error -y $src "${@:2}" "$tmp/$1"; }
enc a.ogg -c:a libvorbis
enc a.wav -c:a pcm_s16le
enc f.wav -c:a pcm_f32le -ac 2
enc a.flac -c:a flac
enc a.mp3 -c:a libmp3lame
enc a.m4a -c:a aac
enc a.aac -c:a aac -f adts
enc a.opus -c:a libopus
i=0
for f in a.ogg a.wav f.wav a.flac a.mp3 a.m4a a.aac a.opus; do
  case $f in *.ogg) h=0;; *.wav) h=1;; *.flac) h=2;; *.mp3) h=3;; *.m4a) h=4;; *.aac) h=5;; *.opus) h=6;; esac
  { printf "\\x$(printf %02x $h)"; cat "$tmp/$f"; } > "$out/seed_$i"
  i=$((i + 1))
done
