#!/usr/bin/env bash
# The thumbnail benchmark, every figure a ratio against a reference measured
# in the same run, on a corpus of large photographs made from a Debian
# package (make-corpus.sh):
#   per image, in-process:  the producer against sharp (Node) and against
#                           the bare libjpeg-turbo decode (the floor)
#   per image, a process:   vipsthumbnail against the producer
#   peak memory:            a process making one thumbnail against vipsthumbnail
#   video:                  the producer against ffmpegthumbnailer
#   a cache hit:            the whole reply from the cache, in-process
#   through the server:     server-bench.sh, when zeda-webapi and the module exist
# Env: ZEDA_BUILD (release build), ZEDA_BENCH_REPS (default 5),
# ZEDA_BENCH_IMAGE_ROUNDS (rounds of the producer, the floor and sharp per
# image, default 3),
# ZEDA_BENCH_WEBP_ROUNDS (interleaved rounds of the whole JPEG and WebP
# thumbnails, default 3), ZEDA_BENCH_ONLY=webp (only the JPEG and WebP
# encodings and the whole thumbnails in each).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${ZEDA_BUILD:-$root/build/release}"
reps="${ZEDA_BENCH_REPS:-5}"
webp_rounds="${ZEDA_BENCH_WEBP_ROUNDS:-3}"
image_rounds="${ZEDA_BENCH_IMAGE_ROUNDS:-3}"
only="${ZEDA_BENCH_ONLY:-}"
[[ -z $only || $only == webp ]] || { echo "bench/thumb: ZEDA_BENCH_ONLY is webp or nothing" >&2; exit 2; }
bench="$build/bin/thumb-bench"
[[ -x "$bench" ]] || { echo "bench/thumb: $bench missing (build the release preset)" >&2; exit 1; }
corpus="${ZEDA_THUMB_CORPUS:-$build/bench-data/thumb-corpus}"
"$here/make-corpus.sh" "$corpus" >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

images=(photo24-baseline.jpg photo24-progressive.jpg photo18-camera.jpg photo-Dune.jpg photo-RainDrops.jpg
        photo-Blinds.jpg photo-TwoWings.jpg photo12.png photo12.webp photo12.heic photo12-thumb.heic)
videos=(video-h264.mp4 video-hevc.mp4)
paths() { local name; for name in "$@"; do printf '%s\n' "$corpus/$name"; done; }

# name<TAB>value lines into an associative array
declare -A producer floor sharp vips_process producer_peak video_producer child
load() {
    local -n into=$1
    local name value
    while IFS=$'\t' read -r name value; do into[$name]=$value; done
}

# Median wall time in ms of running a command reps times (after one run).
median_ms() {
    "$@" >/dev/null 2>&1 || { echo -1; return; }
    local i start end times=()
    for ((i = 0; i < reps; ++i)); do
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1
        end=$(date +%s%N)
        times+=($(((end - start) / 1000)))
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{v[NR] = $1} END {printf "%.2f\n", v[int((NR + 1) / 2)] / 1000}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a > 0 && b > 0) printf "%.2f", a / b; else printf "-"}'; }
median_of() { grep -v '^-$' | sort -n | awk '{v[NR] = $1} END {if (NR) printf "%.2f\n", v[int((NR + 1) / 2)]; else print "-"}'; }

echo "bench/thumb: $(nproc) cores, $reps repetitions, medians; thumbnails fit 256x256, JPEG quality 80"

if [[ -z $only ]]; then
if [[ ! -d "$here/node_modules/sharp" ]]; then
    (cd "$here" && npm install --no-audit --no-fund --loglevel=error >/dev/null 2>&1) || true
fi
[[ -d "$here/node_modules/sharp" ]] || echo "bench/thumb: sharp could not be installed from npm; its column is empty"
total() { local -n of=$1; shift; local n sum=0; for n in "$@"; do sum=$(awk -v a="$sum" -v b="${of[$n]:--1}" 'BEGIN {print (a < 0 || b < 0) ? -1 : a + b}'); done; echo "$sum"; }
mix=(photo24-baseline.jpg photo-Dune.jpg photo-RainDrops.jpg photo-Blinds.jpg photo-TwoWings.jpg)
# The producer, the floor and sharp one after the other in each round; each
# ratio is the median of the rounds' own, so that the machine's drift
# between rounds falls on both sides of each.
declare -A producer_rounds floor_rounds sharp_rounds by_sharp by_floor
mix_by_sharp=() mix_by_floor=()
for ((round = 1; round <= image_rounds; ++round)); do
    producer=() floor=() sharp=()
    load producer < <("$bench" producer "$reps" $(paths "${images[@]}"))
    load floor < <("$bench" floor "$reps" $(paths "${images[@]}" | grep '\.jpg$'))
    if [[ -d "$here/node_modules/sharp" ]]; then
        load sharp < <(node "$here/sharp-bench.mjs" "$reps" $(paths "${images[@]}"))
    fi
    for name in "${images[@]}"; do
        p=${producer[$name]:--1} s=${sharp[$name]:--1} f=${floor[$name]:--1}
        producer_rounds[$name]+="$p " floor_rounds[$name]+="$f " sharp_rounds[$name]+="$s "
        by_sharp[$name]+="$(ratio "$p" "$s") " by_floor[$name]+="$(ratio "$p" "$f") "
    done
    p=$(total producer "${mix[@]}") s=$(total sharp "${mix[@]}") f=$(total floor "${mix[@]}")
    mix_by_sharp+=("$(ratio "$p" "$s")") mix_by_floor+=("$(ratio "$p" "$f")")
done
for name in "${images[@]}"; do
    vips_process[$name]=$(VIPS_CONCURRENCY=1 median_ms vipsthumbnail "$corpus/$name" -s 256x256 -o "$work/v.jpg[Q=80,strip]")
done
# median_ms_of WORDS: the median of the words that are times, -1 without one
median_ms_of() { local m; m=$(printf '%s\n' $1 | grep -v '^-' | median_of); [[ $m == - ]] && m=-1; echo "$m"; }
median_ratio_of() { printf '%s\n' $1 | median_of; }

echo
echo "== per image (ms), medians of $image_rounds rounds; ratios the medians of each round's"
printf '%-24s %9s %9s %9s %9s   %12s %12s %14s\n' image producer sharp floor vips-proc \
    "prod/sharp" "prod/floor" "vips-proc/prod"
for name in "${images[@]}"; do
    producer[$name]=$(median_ms_of "${producer_rounds[$name]}")
    sharp[$name]=$(median_ms_of "${sharp_rounds[$name]}")
    floor[$name]=$(median_ms_of "${floor_rounds[$name]}")
    p=${producer[$name]} s=${sharp[$name]} f=${floor[$name]} v=${vips_process[$name]:--1}
    printf '%-24s %9s %9s %9s %9s   %12s %12s %14s\n' "$name" "$p" "$s" "$f" "$v" \
        "$(median_ratio_of "${by_sharp[$name]}")" "$(median_ratio_of "${by_floor[$name]}")" "$(ratio "$v" "$p")"
done
p=$(total producer "${mix[@]}") s=$(total sharp "${mix[@]}") f=$(total floor "${mix[@]}") v=$(total vips_process "${mix[@]}")
printf '%-24s %9s %9s %9s %9s   %12s %12s %14s\n' "JPEG mix (sum)" "$p" "$s" "$f" "$v" \
    "$(printf '%s\n' "${mix_by_sharp[@]}" | median_of)" "$(printf '%s\n' "${mix_by_floor[@]}" | median_of)" \
    "$(ratio "$v" "$p")"
echo "JPEG mix, each round: prod/floor ${mix_by_floor[*]}; prod/sharp ${mix_by_sharp[*]}"
echo "(sharp's own libvips reads no HEIC: '-1' there. floor: libjpeg-turbo decode at the producer's scale,"
echo " area-average resize and encoding, JPEG only)"
fi

echo
echo "== JPEG and WebP encodings of each thumbnail's raster: time, size, SSIM against the raster (ffmpeg)"
mkdir -p "$work/encodings"
ssim() {
    ffmpeg -nostdin -loglevel error -i "$1" -i "$2" \
        -lavfi "[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a][b]ssim=stats_file=-" -f null - 2>&1 |
        tail -1 | sed 's/.*All:\([0-9.]*\).*/\1/'
}
# The smallest WebP of the producer's settings whose SSIM reaches the JPEG's:
# the size at equal measured quality. thumb-bench writes NAME.qQ.webp for Q
# 30 to 100; SSIM grows with Q, so the least Q is found by halving.
equal_quality() {  # equal_quality NAME JPEG_SSIM: prints "Q BYTES", or "- -"
    local stem="$work/encodings/$1" low=30 high=100 mid
    awk -v a="$(ssim "$stem.png" "$stem.q100.webp")" -v b="$2" 'BEGIN {exit !(a >= b)}' || { echo "- -"; return; }
    while ((low < high)); do
        mid=$(((low + high) / 2))
        if awk -v a="$(ssim "$stem.png" "$stem.q$mid.webp")" -v b="$2" 'BEGIN {exit !(a >= b)}'; then
            high=$mid
        else
            low=$((mid + 1))
        fi
    done
    echo "$low $(stat -c %s "$stem.q$low.webp")"
}
printf '%-24s %8s %8s %7s %7s %9s %9s %9s %9s %9s %8s\n' image "jpeg ms" "webp ms" "jpeg B" "webp B" "jpeg SSIM" \
    "webp SSIM" "webp/jpeg" "equal-Q" "at equal" "avif ms"
encoded=(photo24-baseline.jpg photo18-camera.jpg photo-Dune.jpg photo-RainDrops.jpg photo-Blinds.jpg photo-TwoWings.jpg
         photo12.png)
equal_ratios=()
encode_ratios=()
while IFS=$'\t' read -r name jms wms jb wb ams _; do
    s1=$(ssim "$work/encodings/$name.png" "$work/encodings/$name.jpg")
    s2=$(ssim "$work/encodings/$name.png" "$work/encodings/$name.webp")
    read -r eq eb <<<"$(equal_quality "$name" "$s1")"
    equal_ratios+=("$(ratio "$eb" "$jb")")
    encode_ratios+=("$(ratio "$wms" "$jms")")
    printf '%-24s %8s %8s %7s %7s %9s %9s %9s %9s %9s %8s\n' "$name" "$jms" "$wms" "$jb" "$wb" "$s1" "$s2" \
        "$(ratio "$wb" "$jb")" "$eq" "$(ratio "$eb" "$jb")" "$ams"
done < <(THUMB_BENCH_OUT="$work/encodings" "$bench" encodings "$reps" $(paths "${encoded[@]}"))
echo "median WebP/JPEG bytes at equal SSIM: $(printf '%s\n' "${equal_ratios[@]}" | median_of);" \
    "encoding time: $(printf '%s\n' "${encode_ratios[@]}" | median_of)"
# The whole thumbnails, JPEG and WebP in turns for each image (thumb-bench
# paired): each ratio comes from two thumbnails made one after the other.
round_medians=()
for ((round = 1; round <= webp_rounds; ++round)); do
    ((round > 1)) || printf '%-24s %12s %12s %14s\n' "whole thumbnail (ms)" JPEG WebP "WebP/JPEG"
    whole_ratios=()
    while IFS=$'\t' read -r name jms wms paired; do
        whole_ratios+=("$(awk -v r="$paired" 'BEGIN {if (r > 0) printf "%.2f", r; else printf "-"}')")
        ((round > 1)) || printf '%-24s %12s %12s %14s\n' "$name" "$jms" "$wms" "${whole_ratios[-1]}"
    done < <("$bench" paired "$reps" $(paths "${encoded[@]}"))
    round_medians+=("$(printf '%s\n' "${whole_ratios[@]}" | median_of)")
done
echo "median WebP/JPEG time of a whole thumbnail, each round: ${round_medians[*]}"
echo "median of the rounds: $(printf '%s\n' "${round_medians[@]}" | median_of)"
[[ -z $only ]] || exit 0

echo
echo "== peak memory of a process making one thumbnail (MB)"
load producer_peak < <("$bench" peak 1 $(paths photo24-baseline.jpg photo12.heic))
printf '%-24s %12s %14s %16s\n' image producer vipsthumbnail "producer/vips"
for name in photo24-baseline.jpg photo12.heic; do
    kb=$( { VIPS_CONCURRENCY=1 /usr/bin/time -f '%M' vipsthumbnail "$corpus/$name" -s 256x256 \
              -o "$work/v.jpg[Q=80,strip]" >/dev/null; } 2>&1 | tail -1)
    p=${producer_peak[$name]:--1}
    printf '%-24s %12s %14s %16s\n' "$name" "$(awk -v k="$p" 'BEGIN {printf "%.1f", k / 1024}')" \
        "$(awk -v k="$kb" 'BEGIN {printf "%.1f", k / 1024}')" "$(ratio "$p" "$kb")"
done

echo
echo "== video, a frame near 10 % (ms)"
load video_producer < <("$bench" producer "$reps" $(paths "${videos[@]}"))
printf '%-24s %12s %18s %22s\n' video producer ffmpegthumbnailer "producer/thumbnailer"
for name in "${videos[@]}"; do
    t=$(median_ms ffmpegthumbnailer -i "$corpus/$name" -o "$work/f.jpg" -s 256 -t 10% -q 8)
    p=${video_producer[$name]:--1}
    printf '%-24s %12s %18s %22s\n' "$name" "$p" "$t" "$(ratio "$p" "$t")"
done

echo
echo "== the producer in a request process forked for it (ms)"
load child < <("$bench" child "$reps" $(paths photo-Dune.jpg photo24-baseline.jpg video-h264.mp4))
printf '%-24s %12s %12s %14s\n' file in-process "forked child" "child/in-proc"
for name in photo-Dune.jpg photo24-baseline.jpg video-h264.mp4; do
    p=${producer[$name]:-${video_producer[$name]:--1}}
    printf '%-24s %12s %12s %14s\n' "$name" "$p" "${child[$name]:--1}" "$(ratio "${child[$name]:--1}" "$p")"
done

echo
echo "== a whole reply from a warm cache, in-process (ms)"
"$bench" hit "$reps" $(paths photo-Dune.jpg video-h264.mp4) 2>&1

echo
"$here/server-bench.sh" "$corpus" || echo "bench/thumb: server benchmark failed"
