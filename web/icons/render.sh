#!/usr/bin/env bash
# Renders the dashboard's icons from thermometer.svg into web/public/. The rendered files are
# committed, so a normal build needs neither tool; run this after changing the drawing.
# Needs rsvg-convert (Debian: librsvg2-bin) and icotool (Debian: icoutils).
set -euo pipefail
cd "$(dirname "$0")"
out=../public
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render() {  # render <svg> <size> <png>
  rsvg-convert --width "$2" --height "$2" --background-color none "$1" --output "$3"
}

render thermometer-16.svg 16 "$out/favicon-16x16.png"
render thermometer.svg 32 "$out/favicon-32x32.png"
render thermometer.svg 180 "$out/apple-touch-icon.png"
render thermometer.svg 192 "$out/android-chrome-192x192.png"
render thermometer.svg 512 "$out/android-chrome-512x512.png"

# The 150x150 tile leaves a margin around the drawing, as pinned-site tiles do.
sed 's|viewBox="0 0 32 32"|viewBox="-9 -9 50 50"|' thermometer.svg >"$tmp/tile.svg"
render "$tmp/tile.svg" 150 "$out/mstile-150x150.png"

# favicon.ico: 16, 32 and 48 pixels as 32-bit colour bitmaps with alpha.
render thermometer-16.svg 16 "$tmp/16.png"
for size in 32 48; do render thermometer.svg "$size" "$tmp/$size.png"; done
icotool --create --bit-depth=32 --output="$out/favicon.ico" "$tmp/16.png" "$tmp/32.png" "$tmp/48.png"
