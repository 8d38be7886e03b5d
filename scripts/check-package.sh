#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, then installs, removes
# and purges it in a minimal Debian 12 root and shows that purge leaves the
# root as it was before the install.
#   scripts/check-package.sh [ROOT]
# ROOT (default build/package-root) is made with debootstrap when it does not
# exist yet, and reused afterwards. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $(id -u) -eq 0 ]] || { echo "check-package: run as root (debootstrap and chroot)" >&2; exit 1; }
root=$(realpath -m "${1:-build/package-root}")
mirror=${ZEDA_DEBIAN_MIRROR:-http://deb.debian.org/debian}

# shellcheck source=scripts/debian-root.sh
source scripts/debian-root.sh
if [[ "${ZEDA_DEBIAN_ROOT_NAMESPACE:-}" != 1 ]]; then
    scripts/install-deps.sh build package
fi
debian_root_enter_namespaces "$0" "$root"

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
(cd build/release && cpack -G DEB >/dev/null)
deb=$(ls -t build/release/zeda-webapi_*_amd64.deb | head -n 1)
echo "package: $deb"

echo "== lintian"
lintian --fail-on error,warning "$deb"

if [[ ! -x "$root/usr/bin/apt-get" ]]; then
    echo "== debootstrap bookworm into $root"
    debian_root_bootstrap "$root" "$mirror" >/dev/null
fi
debian_root_mount "$root"
in_root() { chroot "$root" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"; }

cp "$deb" "$root/tmp/zeda-webapi.deb"
echo "== dependencies first, so that only the package itself comes and goes"
in_root apt-get update -qq
depends=$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/,/ /g')
# shellcheck disable=SC2086
in_root apt-get install -y -qq --no-install-recommends $depends >/dev/null

snapshot() {
    # Every path with its type, owner and mode, apart from the package
    # manager's own records and caches and the account tools' backups
    # (/etc/passwd- and its kin); the account files are compared by content.
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./tmp \
            -o -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log \
            -o -path ./run -o -regex '\./etc/g?shadow-' -o -regex '\./etc/\(passwd\|group\)-' \) -prune \
            -o -printf '%p %y %u %g %m\n' | LC_ALL=C sort) >"$1"
    for file in etc/passwd etc/group etc/shadow etc/gshadow; do
        printf '%s %s\n' "$file" "$(sha256sum <"$root/$file" | cut -d' ' -f1)" >>"$1"
    done
}
snapshot "$root/tmp/before"

echo "== install"
in_root apt-get install -y -qq --no-install-recommends /tmp/zeda-webapi.deb >/dev/null
in_root getent passwd zeda-webapi >/dev/null || { echo "check-package: no account zeda-webapi" >&2; exit 1; }
[[ -f "$root/etc/zeda-webapi/zeda-webapi.toml" ]] || { echo "check-package: no configuration" >&2; exit 1; }
in_root dpkg-query -W -f='${Conffiles}\n' zeda-webapi | grep -q /etc/zeda-webapi/zeda-webapi.toml \
    || { echo "check-package: the configuration is not a conffile" >&2; exit 1; }
in_root zeda-webapi --version
# State the program makes for itself, which purge must take away too.
in_root mkdir -p /var/lib/zeda-webapi/cache
in_root sh -c 'echo note >/etc/zeda-webapi/operator-note'

echo "== remove"
in_root dpkg --remove zeda-webapi
[[ -d "$root/var/lib/zeda-webapi" ]] || { echo "check-package: remove took the state away" >&2; exit 1; }
echo "== purge"
in_root dpkg --purge zeda-webapi
snapshot "$root/tmp/after"

if ! diff -u "$root/tmp/before" "$root/tmp/after"; then
    echo "check-package: purge left the root changed (above)" >&2
    exit 1
fi
echo "check-package: lintian clean; install, remove and purge leave nothing behind"
