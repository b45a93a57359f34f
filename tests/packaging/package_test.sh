#!/usr/bin/env bash
# Builds the Debian package from the tree, installs it into scratch roots with dpkg (maintainer
# scripts run against the root, never against this host), and checks what an administrator gets:
# the files and their modes, a configuration created once and never replaced, the unit enabled
# and passing systemd's checks, the log rotation rule, the manual pages, and a purge that keeps
# the quarantine. The RPM build recipe is parsed as well.
#   tests/packaging/package_test.sh [work-dir]
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
work="${1:-$(mktemp -d)}"
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what="$1"; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

# Build from a copy of the tracked files: the package build writes next to its source tree.
rm -rf "$work/src" && mkdir -p "$work/src"
(cd "$src" && git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$work/src")
(cd "$work/src" && dpkg-buildpackage -b -us -uc -j"$(nproc)" >"$work/build.log" 2>&1) || {
  tail -50 "$work/build.log" >&2
  echo "FAIL: dpkg-buildpackage" >&2
  exit 1
}
deb="$(ls "$work"/sorvel-agent_*.deb)"
echo "built $(basename "$deb")"

# Files and modes, as the package holds them.
listing="$(dpkg-deb -c "$deb")"
expect_entry() {  # mode path
  grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \.$2\$" <<<"$listing"
}
check "program 0755" expect_entry -rwxr-xr-x /usr/sbin/sorvel-agent
check "unit 0644" expect_entry -rw-r--r-- /lib/systemd/system/sorvel-agent.service
check "logrotate rule 0644" expect_entry -rw-r--r-- /etc/logrotate.d/sorvel-agent
check "man page 8" expect_entry -rw-r--r-- /usr/share/man/man8/sorvel-agent.8.gz
check "man page 5" expect_entry -rw-r--r-- /usr/share/man/man5/sorvel-agent.conf.5.gz
check "example configuration" expect_entry -rw-r--r-- /usr/share/sorvel-agent/sorvel-agent.conf.example
check "no configuration file shipped" bash -c '! grep -q "\./etc/sorvel-agent.conf$" <<<"$0"' "$listing"
control="$work/control" && rm -rf "$control" && dpkg-deb -e "$deb" "$control"
check "logrotate rule is a conffile" grep -qx /etc/logrotate.d/sorvel-agent "$control/conffiles"
check "configuration is not a conffile" bash -c '! grep -q "^/etc/sorvel-agent.conf$" "$0"' "$control/conffiles"

new_root() {
  local root="$1"
  rm -rf "$root" && mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
  : >"$root/var/lib/dpkg/status"
}
dpkg_root() {  # root args...
  local root="$1"; shift
  # Chroot-less maintainer scripts see the root in DPKG_ROOT; dependencies are the host's.
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"
}
mode_of() { stat -c %a "$1"; }

# A new host: the example becomes the configuration, readable by root only; the unit is enabled.
root="$work/root-new"
new_root "$root"
dpkg_root "$root" -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "install"; }
check "configuration created from the example" cmp -s "$root/etc/sorvel-agent.conf" \
  "$root/usr/share/sorvel-agent/sorvel-agent.conf.example"
check "configuration mode 0600" test "$(mode_of "$root/etc/sorvel-agent.conf")" = 600
check "base directory 0700" test "$(mode_of "$root/var/cache/sorvel-agent")" = 700
check "state directory 0711" test "$(mode_of "$root/var/lib/sorvel-agent")" = 711
check "unit enabled" test -L "$root/etc/systemd/system/multi-user.target.wants/sorvel-agent.service"
check "unit passes systemd-analyze verify" systemd-analyze verify --root="$root" sorvel-agent.service
check "reload sends SIGHUP" grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' \
  "$root/lib/systemd/system/sorvel-agent.service"
score="$(systemd-analyze security --offline=true --root="$root" sorvel-agent.service 2>/dev/null |
  sed -n 's/.*Overall exposure level for sorvel-agent.service: \([0-9.]*\).*/\1/p')"
echo "systemd-analyze security exposure: ${score:-unknown}"
check "unit hardening exposure at most 5.0" awk -v s="${score:-99}" 'BEGIN { exit !(s <= 5.0) }'
check "logrotate accepts the rule" logrotate -d "$root/etc/logrotate.d/sorvel-agent"
check "logrotate renames, never truncates in place" bash -c \
  '! grep -q copytruncate "$0" && grep -q delaycompress "$0"' "$root/etc/logrotate.d/sorvel-agent"
for page in "$root/usr/share/man/man8/sorvel-agent.8.gz" "$root/usr/share/man/man5/sorvel-agent.conf.5.gz"; do
  warnings="$(LANG=C MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || true)"
  check "$(basename "$page") renders without warnings" test -z "$warnings"
done

# The administrator's file survives a reinstall, and a host that already had one keeps it.
printf 'client_id = mine\nclient_secret = kept\n' >"$root/etc/sorvel-agent.conf"
chmod 0640 "$root/etc/sorvel-agent.conf"
dpkg_root "$root" -i "$deb" >"$work/reinstall.log" 2>&1 || { cat "$work/reinstall.log" >&2; fail "reinstall"; }
check "reinstall keeps the configuration" grep -qx 'client_secret = kept' "$root/etc/sorvel-agent.conf"
check "reinstall keeps its mode" test "$(mode_of "$root/etc/sorvel-agent.conf")" = 640
root2="$work/root-configured"
new_root "$root2"
printf 'client_id = before\n' >"$root2/etc/sorvel-agent.conf"
dpkg_root "$root2" -i "$deb" >"$work/install2.log" 2>&1 || { cat "$work/install2.log" >&2; fail "install over a configuration"; }
check "an existing configuration is not replaced" grep -qx 'client_id = before' "$root2/etc/sorvel-agent.conf"

# Purge: configuration, log and state go; quarantined files of the hosted users stay.
mkdir -p "$root/var/cache/sorvel-agent/quarantine" "$root/var/cache/sorvel-agent/tmp" "$root/var/log"
echo held >"$root/var/cache/sorvel-agent/quarantine/file"
echo '{}' >"$root/var/log/sorvel-agent.log"
dpkg_root "$root" --purge sorvel-agent >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "purge"; }
check "purge removes the configuration" test ! -e "$root/etc/sorvel-agent.conf"
check "purge removes the log" test ! -e "$root/var/log/sorvel-agent.log"
check "purge removes the state directory" test ! -e "$root/var/lib/sorvel-agent"
check "purge keeps the quarantine" test -f "$root/var/cache/sorvel-agent/quarantine/file"
check "purge removes the rest of the base directory" test ! -e "$root/var/cache/sorvel-agent/tmp"
check "purge disables the unit" test ! -e "$root/etc/systemd/system/multi-user.target.wants/sorvel-agent.service"
check "purge removes the program" test ! -e "$root/usr/sbin/sorvel-agent"

if command -v rpmspec >/dev/null 2>&1; then
  check "RPM build recipe parses" rpmspec -P "$src/packaging/rpm/sorvel-agent.rpmbuild" >/dev/null
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "all package checks passed"
