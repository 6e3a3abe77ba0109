#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in a Debian 13 (trixie) build root, the source tree at /src in it.
#
#   bash scripts/trixie.sh bash scripts/test.sh
#   bash scripts/trixie.sh bash scripts/package.sh amd64 /src/build/trixie-packages
#
# The root is made once with mmdebstrap from the Debian archive this machine's apt uses and
# kept in $DIDO_TRIXIE_CACHE (default ~/.cache/dido-driver-trixie), with what the project's
# set-up scripts install into it. The tree's build/ is that cache's build/ inside the root,
# so the builds of the two releases do not mix. The command runs in mount and process
# namespaces of its own: nothing stays mounted and no process is left when it ends.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
source "$source_dir/scripts/lib.sh"

[ $# -gt 0 ] || set -- bash
cache=${DIDO_TRIXIE_CACHE:-$HOME/.cache/dido-driver-trixie}
root=$cache/root

if [ ! -x "$root/usr/bin/apt-get" ]; then
    dido_install mmdebstrap
    archive=$(dido_debian_archive)
    echo "trixie.sh: making the trixie root in $root from $archive"
    rm -rf "$root.new"
    mkdir -p "$cache"
    # The archive may be a fixed snapshot whose Release files are past their dates, as this
    # machine's own apt configuration allows.
    mmdebstrap --variant=apt --quiet \
        --aptopt='Acquire::Check-Valid-Until "false"' \
        --aptopt='Acquire::Languages "none"' \
        --dpkgopt='path-exclude=/usr/share/locale/*' \
        trixie "$root.new" "deb $archive trixie main"
    mv "$root.new" "$root"
fi

mkdir -p "$cache/build" "$source_dir/build"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

# The shared folder beside the repository (for a worktree, beside its main checkout) is
# /shared in the root, beside /src, where the end-to-end set-up looks for its tarballs.
shared=""
for candidate in "$source_dir/../shared" \
    "$(git -C "$source_dir" rev-parse --path-format=absolute --git-common-dir 2>/dev/null)/../../shared"; do
    if [ -d "$candidate" ]; then
        shared=$(cd "$candidate" && pwd)
        break
    fi
done

# A compiler cache outside (DIDO_CCACHE_DIR, see scripts/lib.sh) is the root's own in its
# build folder: the root's compilers are not the machine's.
export root_ccache=""
[ -n "${DIDO_CCACHE_DIR:-}" ] && root_ccache=/src/build/ccache

# shellcheck disable=SC2016  # expanded by the inner shell
exec unshare --mount --pid --fork --propagation private bash -c '
    set -e
    root=$1 src=$2 build=$3 shared=$4
    shift 4
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount -t tmpfs tmpfs "$root/tmp"
    mkdir -p "$root/src"
    mount --bind "$src" "$root/src"
    mount --bind "$build" "$root/src/build"
    if [ -n "$shared" ]; then
        mkdir -p "$root/shared"
        mount --bind -o ro "$shared" "$root/shared"
    fi
    exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        CI="${CI:-}" DIDO_JOBS="${DIDO_JOBS:-}" DIDO_CCACHE_DIR="$root_ccache" \
        bash -c "cd /src && exec \"\$@\"" bash "$@"
' bash "$root" "$source_dir" "$cache/build" "$shared" "$@"
