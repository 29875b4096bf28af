#!/bin/sh
# Thumbnails of a 4032 x 3024 JPEG entry (a phone's photo size): the service's
# time for a new one (each run asks a size not asked before, so nothing is
# cached), for one asked again (the cache) and for a revalidation (304),
# against `convert -thumbnail 256x256` (ImageMagick) of the same picture
# already on disk (wall time of the command), best of RUNS (5); the service's
# times are curl's time_total. Builds its inputs under
# bench/work/thumbs/ and a Release binary. 127.0.0.1 only.
#
#   bench/thumb_bench.sh
set -eu

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
WORK=$REPO/bench/work/thumbs
RUNS=${RUNS:-5}
export RUNS

run_in_private_network "$0" "$@"
CONVERT=/usr/bin/convert  # Debian's ImageMagick, not a stand-in earlier on PATH
[ -x "$CONVERT" ] || { echo "needs ImageMagick (apt-get install imagemagick)" >&2; exit 1; }

build_release
mkdir -p "$WORK/content"
JPG=$WORK/photo.jpg
if [ ! -s "$JPG" ]; then
    echo "== making $JPG (4032 x 3024)"
    "$CONVERT" -size 4032x3024 plasma:fractal -quality 90 "$JPG"
fi
/usr/bin/python3 -c "import sys, zipfile; zipfile.ZipFile(sys.argv[1], 'w').write(sys.argv[2], 'album/photo.jpg')" \
    "$WORK/content/photos.zip" "$JPG"

start_service "$WORK"
URL="http://127.0.0.1:8888/api/thumb?archive=photos.zip&file=album/photo.jpg"
# The shortest time_total curl reports over RUNS requests.
best_curl() {
    b=""
    n=0
    while [ $n -lt "$RUNS" ]; do
        t=$(curl -sf -o /dev/null -w '%{time_total}' "$@")
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
        n=$((n + 1))
    done
    echo "$b"
}
best=""
for size in 250 251 252 253 254; do
    t=$(curl -sf -o /dev/null -w '%{time_total}' "$URL&size=$size")
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
done
t_cached=$(best_curl "$URL&size=250")
etag=$(curl -sfI "$URL&size=250" | tr -d '\r' | sed -n 's/^ETag: //Ip')
t_304=$(best_curl -H "If-None-Match: $etag" "$URL&size=250")
t_convert=$(best_of "$CONVERT" "$JPG" -thumbnail 256x256 "$WORK/convert.webp")
echo
echo "thumbnail of a 4032 x 3024 JPEG (best of $RUNS, wall seconds as curl sees them):"
echo "  new (made by libvips):      $best s"
echo "  asked again (cache):        $t_cached s"
echo "  revalidated (304):          $t_304 s"
echo "  convert -thumbnail 256x256: $t_convert s   (convert / service: $(ratio "$t_convert" "$best")x)"
