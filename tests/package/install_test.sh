#!/usr/bin/env bash
# Builds the Debian package from the built tree, unpacks it into a scratch root as dpkg would
# install it, and runs the program from there through its PATH link.
set -euo pipefail
build_dir="$1"
scratch="$(mktemp -d)"
trap 'chmod -R u+w "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT

cpack --config "$build_dir/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 \
  || { cat "$scratch/cpack.log"; exit 1; }
deb="$(ls "$scratch"/out/*.deb)"
# Read whole before matching: grep -q stops at the first match, and with pipefail the writer's
# broken pipe would fail the check.
info="$(dpkg-deb --info "$deb")"
grep -q "Package: korvane" <<<"$info" || { echo "not a korvane package"; echo "$info"; exit 1; }
depends="$(dpkg-deb --field "$deb" Depends)"
grep -q libserialport <<<"$depends" || { echo "no library dependencies recorded"; echo "$depends"; exit 1; }

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
for f in opt/korvane/korvane opt/korvane/korvane_wsp opt/korvane/ui/browser/index.html \
         opt/korvane/halden_util/halden/haldenreset opt/korvane/wireshark/korvane_tesk.lua; do
  [ -e "$root/$f" ] || { echo "missing $f"; exit 1; }
done
[ "$(readlink "$root/usr/bin/korvane")" = /opt/korvane/korvane ] || { echo "usr/bin/korvane is not the link"; exit 1; }
[ ! -e "$root/opt/korvane/logs" ] || { echo "the package carries logs"; exit 1; }

# Installed, the program folder is not the user's to write: the log goes to the state folder.
# The link points into the real /opt, so it is resolved inside the scratch root instead.
program="$root$(readlink "$root/usr/bin/korvane")"
state="$scratch/state"
mkdir -p "$state"
chmod -R a-w "$root/opt/korvane"
if [ "$(id -u)" -eq 0 ]; then
  # root may write anywhere; run as an unprivileged user as installed programs are run
  chmod 755 "$scratch"
  chmod 777 "$state"
  version="$(runuser -u nobody -- env XDG_STATE_HOME="$state" "$program" --version)"
else
  version="$(XDG_STATE_HOME="$state" "$program" --version)"
fi
echo "$version"
[ -n "$version" ] || { echo "no version printed"; exit 1; }
ls "$state"/korvane/logs/*.log >/dev/null 2>&1 || { echo "no log in the state folder"; ls -R "$state"; exit 1; }
[ ! -e "$root/opt/korvane/logs" ] || { echo "wrote logs into the program folder"; exit 1; }
chmod -R u+w "$root/opt/korvane"
