#!/usr/bin/env bash
# make demo: a shared folder of real photos and videos, one plain link and one
# password link, served by zeda-webapi on 127.0.0.1:8080. Run again, it keeps
# the folder, the configuration and the links it made.
#
#   ZEDA_DEMO_DIR     where the demo lives (default: /var/lib/zeda-webapi-demo
#                     as root, build/demo otherwise)
#   ZEDA_DEMO_LISTEN  address to serve on (default 127.0.0.1:8080)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/release/bin/zeda-webapi"
listen=${ZEDA_DEMO_LISTEN:-127.0.0.1:8080}
if [[ $(id -u) -eq 0 ]]; then
    demo=${ZEDA_DEMO_DIR:-/var/lib/zeda-webapi-demo}
    owner=zeda-demo
else
    demo=${ZEDA_DEMO_DIR:-$root/build/demo}
    owner=$(id -un)
fi
config="$demo/zeda-webapi.toml"
links="$demo/links.env"

"$root/scripts/install-deps.sh" build demo
[[ -x "$bin" ]] || { echo "demo: $bin is missing; run make demo" >&2; exit 1; }

# As root, the link owner is a user of its own: requests run as that user.
if [[ $(id -u) -eq 0 ]] && ! id "$owner" >/dev/null 2>&1; then
    useradd --no-create-home --shell /usr/sbin/nologin --comment "zeda-webapi demo link owner" "$owner"
fi
# As root, serve reads visitors' requests as its service account ([server] user).
if [[ $(id -u) -eq 0 ]] && ! id zeda-webapi >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin --comment "zeda-webapi front" zeda-webapi
fi

mkdir -p "$demo"
chmod 755 "$demo"
echo "demo: media in $demo/photos"
"$root/scripts/make-demo-media.sh" "$demo/photos"

if [[ ! -s "$config" ]]; then
    cat >"$config" <<EOF
data_dir = "$demo/data"

[server]
listen = "$listen"
EOF
    "$bin" --config "$config" folder add photos "$demo/photos" --grant "$owner:ro"
elif ! grep -qxF "listen = \"$listen\"" "$config"; then
    # Another ZEDA_DEMO_LISTEN than last time: the file says where serve
    # listens and what link URLs start with.
    sed -i "s|^listen = .*|listen = \"$listen\"|" "$config"
    echo "demo: now serving on $listen ($config)"
fi
export ZEDA_CONFIG="$config"

link_usable() {
    [[ -n "$1" ]] && "$bin" link list | grep -qE "^$1[[:space:]].*[[:space:]]active\$"
}

plain_link=
password_link=
[[ -f "$links" ]] && source "$links"
if ! link_usable "$plain_link"; then
    plain_link=$("$bin" link create --owner "$owner" --path /photos | head -n 1)
fi
new_password=
if ! link_usable "$password_link"; then
    new_password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=' | head -c 12)
    password_link=$(printf '%s\n' "$new_password" |
        "$bin" link create --owner "$owner" --path /photos/Travel --password-stdin | head -n 1)
fi
printf 'plain_link=%s\npassword_link=%s\n' "$plain_link" "$password_link" >"$links"

base="http://$listen"
api="$base/webapi?api=ZEDA.FolderSharing.Thumb&version=1&method=get&_sharing_id=$plain_link"
cat <<EOF

  The shared folder, as a visitor sees it:
    $base/s/$plain_link

  The Travel folder behind a password:
    $base/s/$password_link
EOF
if [[ -n "$new_password" ]]; then
    echo "    password: $new_password   (shown this once; change it with: zeda-webapi link passwd $password_link)"
else
    echo "    password: shown when the link was made; set a new one with:"
    echo "    ZEDA_CONFIG=$config $bin link passwd $password_link"
fi
cat <<EOF

  One thumbnail through the API:
    curl -o aqua.jpg '$api&path=/photos/Aqua.jpg&size=medium'
  A path outside the link gets the bare not-found reply:
    curl -i '$api&path=/etc/passwd'

  Serving on $base (Ctrl-C stops).
EOF
exec "$bin" serve
