#!/bin/sh
# Runs a test command as this user, or, when that is root, as nobody: root
# reads any file, so a test of what an unreadable file does needs a user who
# cannot read it. setpriv comes with util-linux, on every Debian system.
set -eu
if [ "$(id -u)" -ne 0 ]; then
    exec "$@"
fi
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
# A checkout only root may enter would otherwise fail in some obscure way.
if ! as_nobody test -x "$1"; then
    echo "unprivileged.sh: nobody cannot run $1; build in a folder that other users may read" >&2
    exit 1
fi
exec setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
