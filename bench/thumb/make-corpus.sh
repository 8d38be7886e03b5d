#!/usr/bin/env bash
# Makes the thumbnail benchmark's corpus in DIR from the photographs of the
# Debian package mate-backgrounds: a 24 MP photo as baseline and progressive
# JPEG, the camera original (18 MP), 12 MP PNG, WebP and HEIC (also with an
# embedded thumbnail), four 2-4 MP
# photos, and two 1080p videos panning across the large photo. Files that
# already exist are kept.
set -euo pipefail
dir=${1:?usage: make-corpus.sh DIR}
photos=/usr/share/backgrounds/mate
large=$photos/abstract/Elephants_5640x3172.jpg
[[ -r $large ]] || { echo "make-corpus: $large missing (install mate-backgrounds)" >&2; exit 1; }
mkdir -p "$dir"
cd "$dir"
export VIPS_CONCURRENCY=${VIPS_CONCURRENCY:-4}

make() {  # make FILE COMMAND...: runs the command only when FILE is missing
    local file=$1
    shift
    [[ -s $file ]] || { "$@" || { rm -f "$file"; return 1; }; }
}

# 6000 x 4000: the photo enlarged by 1.26 to cover, then cropped in the middle.
make photo24.v vips thumbnail "$large" photo24.v 7112 --height 4000 --size force
make photo24-crop.v vips crop photo24.v photo24-crop.v 556 0 6000 4000
make photo24-baseline.jpg vips jpegsave photo24-crop.v photo24-baseline.jpg --Q 90 --optimize-coding
make photo24-progressive.jpg vips jpegsave photo24-crop.v photo24-progressive.jpg --Q 90 --interlace
make photo18-camera.jpg cp "$large" photo18-camera.jpg
make photo12.v vips thumbnail "$large" photo12.v 4620 --height 2600 --size force
make photo12.png vips pngsave photo12.v photo12.png --compression 6
make photo12.webp vips webpsave photo12.v photo12.webp --Q 85
make photo12.heic vips heifsave photo12.v photo12.heic --Q 60 --compression hevc
for name in Dune RainDrops Blinds TwoWings; do
    make "photo-$name.jpg" cp "$photos/nature/$name.jpg" "photo-$name.jpg"
done
rm -f photo24.v photo24-crop.v photo12.v
# The same HEIC as a camera writes it, with a 320-pixel thumbnail inside.
make photo12-thumb.heic heif-enc --quality 60 --thumb 320 photo12.png -o photo12-thumb.heic

pan="crop=1920:1080:'(iw-1920)*t/10':'(ih-1080)/2',format=yuv420p"
make video-h264.mp4 ffmpeg -nostdin -loglevel error -y -loop 1 -framerate 30 -i photo-TwoWings.jpg \
    -t 10 -vf "scale=3840:2400,$pan" -c:v libx264 -preset fast -crf 23 video-h264.mp4
make video-hevc.mp4 ffmpeg -nostdin -loglevel error -y -loop 1 -framerate 30 -i photo-TwoWings.jpg \
    -t 10 -vf "scale=3840:2400,$pan" -c:v libx265 -x265-params log-level=error -preset fast -crf 26 \
    -tag:v hvc1 video-hevc.mp4
ls -l "$dir"
