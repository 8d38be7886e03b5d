#!/usr/bin/env bash
# Proves the README's two commands on a machine that has nothing but a
# minimal Debian 12, git and make: builds such a root with debootstrap,
# clones the committed checkout into it, and runs, with chroot, `make demo`
# until its first thumbnail answers, scripts/check-hardening.sh on the build
# it made, then `make test`. Neither the host's packages nor anything beside
# the checkout is visible inside.
#
#   scripts/fresh-debian-root.sh [ROOT]     (as root; default build/fresh-root)
#
#   ZEDA_FRESH_MIRROR  Debian mirror (default http://deb.debian.org/debian)
#   ZEDA_FRESH_LISTEN  the demo's address (default 127.0.0.1:18091)
#   ZEDA_FRESH_JOBS    build and test jobs inside the root (default 6)
#
# The mounts the tests need (/proc, /sys, /dev with /dev/pts, a fresh
# /dev/shm) live in a mount namespace of this script's own: they vanish with
# it, however it ends. The root is rebuilt from nothing on every run.
# Prints the time each step began and, at the end, the total.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$repo/build/fresh-root}
mirror=${ZEDA_FRESH_MIRROR:-http://deb.debian.org/debian}
listen=${ZEDA_FRESH_LISTEN:-127.0.0.1:18091}
jobs=${ZEDA_FRESH_JOBS:-6}
checkout=/srv/zeda-webapi

[[ $(id -u) -eq 0 ]] || { echo "fresh-debian-root: run as root (debootstrap, chroot, mounts)" >&2; exit 1; }
[[ -n "$root" && "$root" != / ]] || { echo "fresh-debian-root: refusing the root '$root'" >&2; exit 1; }

# Re-entered inside private mount and process namespaces (debian-root.sh):
# every process left is ended when this script does, and the tests see the
# root's processes alone (not another user's of the same uid on this
# machine).
# shellcheck source=scripts/debian-root.sh
source "$repo/scripts/debian-root.sh"
if [[ "${ZEDA_DEBIAN_ROOT_NAMESPACE:-}" != 1 ]]; then
    "$repo/scripts/install-deps.sh" fresh-root
fi
debian_root_enter_namespaces "$0" "$root"

started=$SECONDS
phase() { printf '\n== %s (at %ds)\n' "$1" $((SECONDS - started)); }

demo_pid=
stop_demo() {
    if [[ -n "$demo_pid" ]]; then
        kill -TERM -- "-$demo_pid" 2>/dev/null || true
        wait "$demo_pid" 2>/dev/null || true
        demo_pid=
    fi
}
trap stop_demo EXIT

phase "a minimal Debian 12 root in $root"
rm -rf --one-file-system "$root"
mkdir -p "$root"
debian_root_bootstrap "$root" "$mirror" git,make

phase "the committed checkout, cloned to $checkout"
git clone --quiet --no-hardlinks "$repo" "$root$checkout"
git -C "$root$checkout" log --oneline -1

debian_root_mount "$root"

# A shell in the checkout, with nothing of this script's environment.
in_root=(chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    ZEDA_DEMO_DIR="$checkout/build/demo" ZEDA_DEMO_LISTEN="$listen" JOBS="$jobs"
    NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
    /bin/bash -c)

phase "make demo, until its first thumbnail answers"
demo_log="$root/var/tmp/make-demo.log"
# A session of its own, so that stopping it stops serve and its workers.
setsid "${in_root[@]}" "cd $checkout && make demo" >"$demo_log" 2>&1 &
demo_pid=$!
links="$root$checkout/build/demo/links.env"
thumbnail="$root/var/tmp/demo-thumbnail.jpg"
answered=
for ((waited = 0; waited < 3600; waited += 5)); do
    if ! kill -0 "$demo_pid" 2>/dev/null; then
        tail -n 40 "$demo_log" >&2
        echo "fresh-debian-root: make demo stopped before serving" >&2
        exit 1
    fi
    if [[ -s "$links" ]]; then
        plain_link=$(sed -n 's/^plain_link=//p' "$links")
        url="http://$listen/webapi?api=ZEDA.FolderSharing.Thumb&version=1&method=get"
        url+="&_sharing_id=$plain_link&path=/photos/Aqua.jpg&size=medium"
        reply=$(curl -s -o "$thumbnail" -w '%{http_code} %{content_type}' "$url" || true)
        if [[ "$reply" == "200 image/jpeg" ]]; then
            answered=1
            break
        fi
    fi
    sleep 5
done
[[ -n "$answered" ]] || { tail -n 40 "$demo_log" >&2; echo "fresh-debian-root: no thumbnail" >&2; exit 1; }
echo "make demo: the thumbnail of /photos/Aqua.jpg, $(stat -c %s "$thumbnail") bytes of JPEG"
stop_demo

phase "the product was built without any test package"
if "${in_root[@]}" "dpkg-query -W -f='\${db:Status-Status}' libgtest-dev 2>/dev/null" | grep -qx installed; then
    echo "fresh-debian-root: make demo installed GoogleTest" >&2
    exit 1
fi
echo "GoogleTest is not installed; the release build was configured without tests"

phase "the release build is hardened"
"${in_root[@]}" "cd $checkout && scripts/check-hardening.sh"

phase "make test"
"${in_root[@]}" "cd $checkout && make test && echo \"make test passed with Node.js \$(node --version)\""

phase "passed"
