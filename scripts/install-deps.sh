#!/usr/bin/env bash
# Installs the packages of deps/debian-packages.txt in the given groups
# (default: build) that are not installed yet. apt-get runs as root, through
# sudo otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
groups=("$@")
[[ ${#groups[@]} -gt 0 ]] || groups=(build)

wanted=()
while read -r package package_groups _; do
    [[ -z "$package" || "$package" == \#* ]] && continue
    IFS=, read -ra listed <<<"$package_groups"
    for g in "${groups[@]}"; do
        for l in "${listed[@]}"; do
            [[ "$l" == "$g" ]] && { wanted+=("$package"); continue 3; }
        done
    done
done <deps/debian-packages.txt

missing=()
for package in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    # A command of the package's name counts too: npm comes with some nodejs builds.
    [[ "$status" == "installed" ]] || command -v "$package" >/dev/null || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
as_root=()
if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "as root, run: apt-get install ${missing[*]}" >&2; exit 1; }
    as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
