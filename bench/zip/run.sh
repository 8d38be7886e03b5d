#!/usr/bin/env bash
# Folder archives: the Download API's ZIP of a 1 GB folder through
# `zeda-webapi serve`, side by side in one run with `zip -0` (Info-ZIP,
# stored) and, when it is installed, libarchive's `bsdtar` (stored ZIP), each
# writing the same folder to a pipe read to the end. Files are in the page
# cache for all three. Figures are MB/s (10^6 bytes of archive per second),
# the median of three runs.
# Needs root: the link's owner is a system user made for the run.
# Env: ZEDA_BUILD (release build dir), ZEDA_ZIP_MB (folder size, default 1024).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${ZEDA_BUILD:-$PWD/build/release}"
megabytes="${ZEDA_ZIP_MB:-1024}"
webapi="$build/bin/zeda-webapi"
modules="$build/lib/zeda-webapi/modules"
zip_bench="$build/bin/zip_bench"
skip() { echo "bench/zip: skipped: $*" >&2; exit 0; }
source bench/serve-helpers.sh

[[ $(id -u) -eq 0 ]] || skip "needs root to make the link owner's user"
for need in "$modules/ZEDA.FolderSharing.Download.so" "$zip_bench"; do
    [[ -e "$need" ]] || { echo "bench/zip: missing $need (make bench builds it)" >&2; exit 1; }
done
command -v zip >/dev/null || { echo "bench/zip: zip is not installed" >&2; exit 1; }

work="$(mktemp -d)"
chmod 755 "$work"
owner="zzipbench$$"
service="zzipsvc$$"  # serve's fronts run as it
cleanup() {
    serve_stop
    bench_remove_accounts "$owner" "$service"
    rm -rf "$work"
}
trap cleanup EXIT
bench_accounts "$owner" "$service" || skip "useradd failed"

# Camera-sized files of incompressible bytes, as photos and videos are.
mkdir -p "$work/photos/album/videos"
files=$((megabytes / 16))
for i in $(seq 1 "$files"); do
    dir="$work/photos/album"
    (( i % 8 == 0 )) && dir="$work/photos/album/videos"
    head -c $((16 << 20)) /dev/urandom >"$dir/img_$i.jpg"
done
chmod -R a+rX "$work/photos"
cat "$work"/photos/album/*.jpg "$work"/photos/album/videos/*.jpg >/dev/null

# Today's serve keeps a module's whole reply in its capture's memory file,
# bounded by the request process's file size limit: raised here past the
# archive's size.
config="$work/zeda-webapi.toml"
cat >"$config" <<TOML
data_dir = "$work/data"
[server]
user = "$service"
access_log = "$work/access.log"
request_timeout_s = 300
[limits]
max_file_bytes = $(( (megabytes + 256) << 20 ))
address_space_bytes = 0
TOML
"$webapi" --config "$config" folder add bench "$work/photos" --grant "$owner:ro" >/dev/null
link="$("$webapi" --config "$config" link create --owner "$owner" --path /bench/album | head -1)"
serve_start "$work" --config "$config" --modules "$modules" ||
    { echo "bench/zip: serve did not start" >&2; cat "$work/serve.err" >&2; exit 1; }
port=$serve_port
url="http://127.0.0.1:$port/webapi?api=ZEDA.FolderSharing.Download&version=1&method=get&_sharing_id=$link"

# seconds_and_bytes COMMAND...: wall seconds and bytes of what it writes.
seconds_and_bytes() {
    local start end bytes
    start=$(date +%s.%N)
    bytes=$("$@" | wc -c)
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" -v b="$bytes" 'BEGIN { printf "%.3f %d\n", e - s, b }'
}

# median MB/s and bytes of three runs of COMMAND...
median_mbps() {
    local runs=() secs bytes
    for _ in 1 2 3; do
        read -r secs bytes <<<"$(seconds_and_bytes "$@")"
        runs+=("$(awk -v s="$secs" -v b="$bytes" 'BEGIN { printf "%.1f", b / s / 1e6 }')")
    done
    printf '%s %s\n' "$(printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p)" "$bytes"
}

ours() { curl -sf "$url"; }
writer() { "$zip_bench" "$work/photos/album"; }
info_zip() { (cd "$work/photos/album" && zip -0 -q -r - .); }
bsd_tar() { (cd "$work/photos/album" && bsdtar --format zip --options zip:compression=store -cf - .); }

printf 'bench/zip: a folder of %d files, %d MB, MB/s of archive (median of 3)\n' "$files" "$megabytes"
read -r ours_mbps ours_bytes <<<"$(median_mbps ours)"
read -r zip_mbps zip_bytes <<<"$(median_mbps info_zip)"
printf '%-26s %10s MB/s  (%d bytes)\n' "zeda-webapi serve" "$ours_mbps" "$ours_bytes"
read -r writer_mbps writer_bytes <<<"$(median_mbps writer)"
printf '%-26s %10s MB/s  (%d bytes)\n' "the writer alone" "$writer_mbps" "$writer_bytes"
printf '%-26s %10s MB/s  (%d bytes)\n' "zip -0" "$zip_mbps" "$zip_bytes"
awk -v o="$ours_mbps" -v w="$writer_mbps" -v z="$zip_mbps" 'BEGIN {
    printf "%-26s %10.2f  (zeda-webapi serve / zip -0)\n", "ratio", o / z
    printf "%-26s %10.2f  (the writer alone / zip -0)\n", "ratio", w / z }'
if command -v bsdtar >/dev/null; then
    read -r tar_mbps tar_bytes <<<"$(median_mbps bsd_tar)"
    printf '%-26s %10s MB/s  (%d bytes)\n' "bsdtar (libarchive)" "$tar_mbps" "$tar_bytes"
    awk -v w="$writer_mbps" -v t="$tar_mbps" \
        'BEGIN { printf "%-26s %10.2f  (the writer alone / bsdtar)\n", "ratio", w / t }'
fi
