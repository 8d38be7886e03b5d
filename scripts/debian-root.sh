# Sourced by the scripts that work in a minimal Debian 12 root
# (fresh-debian-root.sh, check-package.sh): making the root, and the mounts
# its programs need, inside mount and process namespaces of the script's own
# so that no mount or process outlives it, however it ends.

# Re-runs the calling script inside private mount and process namespaces;
# returns at once when already inside them.
debian_root_enter_namespaces() {  # script args...
    if [[ "${ZEDA_DEBIAN_ROOT_NAMESPACE:-}" != 1 ]]; then
        export ZEDA_DEBIAN_ROOT_NAMESPACE=1
        exec unshare --mount --propagation private --pid --fork "$@"
    fi
}

# A minimal Debian 12 at ROOT, with ca-certificates and the extra packages
# named (comma-separated), its package sources and this machine's name servers.
debian_root_bootstrap() {  # root mirror [packages]
    local root=$1 mirror=$2 include=ca-certificates${3:+,$3}
    debootstrap --variant=minbase --include="$include" bookworm "$root" "$mirror"
    printf 'deb %s bookworm main\ndeb %s bookworm-updates main\ndeb %s bookworm-security main\n' \
        "$mirror" "$mirror" "http://deb.debian.org/debian-security" >"$root/etc/apt/sources.list"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    # On a network that intercepts TLS, the root trusts what this machine was
    # told to trust (Debian's place for local CAs), or npm cannot reach its
    # registry.
    if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
        mkdir -p "$root/usr/local/share/ca-certificates"
        cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
        chroot "$root" update-ca-certificates >/dev/null
    fi
}

# /proc, /sys, the host's /dev (with /dev/pts) and a fresh /dev/shm in ROOT.
# They belong to the namespace: the kernel drops them when it ends.
debian_root_mount() {  # root
    local root=$1
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
}
