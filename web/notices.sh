#!/usr/bin/env bash
# Prints the page's notices.html: the licence of bandfocus and of every
# library the page bundles, as their Debian source packages' copyright
# files give them (WebAssembly builds of zlib, lcms2, libjpeg-turbo,
# libpng, libtiff, libwebp, OpenJPEG, OpenCV, libheif, libde265, dav1d,
# libjxl, highway and brotli) and fflate's own.
#
#   web/notices.sh LIBRARIES NODE_MODULES
set -euo pipefail
libraries=$1
node_modules=$2
here=$(cd "$(dirname "$0")/.." && pwd)
escape() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g'; }
section() {
    printf '<h2 id="%s">%s</h2>\n<pre>' "$1" "$2"
    escape <"$3"
    printf '</pre>\n'
}
cat <<'HEAD'
<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="default-src 'self'; style-src 'self'">
<title>bandfocus: licences</title>
<link rel="stylesheet" href="style.css">
</head>
<body>
<h1>Licences</h1>
<p>This page runs bandfocus and the libraries below, compiled to WebAssembly
from Debian 12's source packages. libheif and libde265 are under the GNU
Lesser General Public License: the page's source, and how to rebuild it with
your own copy of them, come with bandfocus (doc/web.md).</p>
HEAD
section bandfocus bandfocus "$here/LICENSE"
for name in zlib lcms2 libjpeg-turbo libpng1.6 tiff libwebp openjpeg2 opencv libheif libde265 \
    dav1d jpeg-xl highway brotli; do
    section "$name" "$name (Debian's copyright file)" "$libraries/copyright.$name"
done
section fflate "fflate $(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$node_modules/fflate/package.json")" \
    "$node_modules/fflate/LICENSE"
printf '<p><a href="./">Back to the page</a></p>\n</body>\n</html>\n'
