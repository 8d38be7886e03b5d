#!/usr/bin/env bash
# Makes the demo's shared folder from the photographs of Debian's
# mate-backgrounds package: a dozen photos in JPEG, PNG, WebP and HEIC,
# landscape and portrait, some stored sideways with an EXIF orientation that
# turns them upright, and two short videos (one a portrait phone clip stored
# landscape with a rotation in its track matrix). Keeps what exists.
set -euo pipefail

dest=${1:?usage: make-demo-media.sh DIR}
source=/usr/share/backgrounds/mate/nature
mkdir -p "$dest/Travel"

have() { [[ -s "$dest/$1" ]]; }

# Stored turned by the given angle, tagged so that a viewer turns it back.
stored_sideways() {  # name source-file vips-angle exif-orientation
    have "$1" && return 0
    local temporary="$dest/.tmp-$$.jpg"
    vips rot "$2" "$temporary[Q=88]" "$3"
    exiftool -q -q -m -overwrite_original -n -Orientation="$4" "$temporary"
    mv "$temporary" "$dest/$1"
}

# A 2:3 portrait cut from the most interesting part of a landscape photo.
portrait_crop() {  # source-file target
    local height
    height=$(vipsheader -f height "$1")
    vips smartcrop "$1" "$2" $((height * 2 / 3)) "$height" --interesting attention
}

portrait() {  # name source-file format-suffix
    have "$1" && return 0
    portrait_crop "$2" "$dest/$1$3"
}

converted() {  # name source-file format-suffix
    have "$1" && return 0
    vips copy "$2" "$dest/$1$3"
}

video() {  # name source-file seconds filter [rotation]
    have "$1" && return 0
    local temporary="$dest/.tmp-$$.mp4"
    ffmpeg -v error -y -loop 1 -i "$2" -t "$3" -vf "$4" \
        -c:v libx264 -preset veryfast -crf 26 -pix_fmt yuv420p -movflags +faststart "$temporary"
    if [[ -n "${5:-}" ]]; then
        exiftool -q -q -m -overwrite_original -Rotation="$5" "$temporary"
    fi
    mv "$temporary" "$dest/$1"
}

zoom="zoompan=z='min(zoom+0.0015,1.25)':d=1:fps=25"
converted "Aqua.jpg" "$source/Aqua.jpg" "[Q=88]"
stored_sideways "Dune.jpg" "$source/Dune.jpg" d270 6
stored_sideways "Wood.jpg" "$source/Wood.jpg" d180 3
portrait "Ladybird.jpg" "$source/LadyBird.jpg" "[Q=88]"
# Portrait on screen, stored landscape: turned 90 degrees clockwise, tagged 8.
if ! have "Two wings.jpg"; then
    portrait_crop "$source/TwoWings.jpg" "$dest/.tmp-portrait-$$.jpg"
    stored_sideways "Two wings.jpg" "$dest/.tmp-portrait-$$.jpg" d90 8
    rm -f "$dest/.tmp-portrait-$$.jpg"
fi
converted "Storm.png" "$source/Storm.jpg" ""
portrait "Yellow flower.png" "$source/YellowFlower.jpg" ""
converted "Garden.webp" "$source/Garden.jpg" "[Q=85]"
portrait "Fresh flower.webp" "$source/FreshFlower.jpg" "[Q=85]"
converted "Rain drops.heic" "$source/RainDrops.jpg" "[Q=60]"
portrait "Green meadow.heic" "$source/GreenMeadow.jpg" "[Q=60]"
video "Dune flight.mp4" "$source/Dune.jpg" 4 "scale=1280:-2,crop=1280:720,$zoom:s=1280x720"
# A phone held upright records sideways frames and a 90 degree turn.
video "Ladybird phone clip.mp4" "$source/LadyBird.jpg" 3 \
    "scale=-2:1280,crop=720:1280,$zoom:s=720x1280,transpose=2" 90
converted "Travel/Blinds.jpg" "$source/Blinds.jpg" "[Q=88]"
converted "Travel/Garden at noon.jpg" "$source/Garden.jpg" "[Q=88]"
portrait "Travel/Storm coming.webp" "$source/Storm.jpg" "[Q=85]"

chmod -R a+rX "$dest"
