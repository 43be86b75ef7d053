# Sourced by the tests that install into a throwaway root.
#
# in_throwaway_root COMMAND [ARGS...] runs COMMAND chrooted into an overlay
# of this machine's own root, in a mount namespace of its own: the
# machine's files are seen, every write lands in a tmpfs that goes away with
# the namespace, and nothing reaches the real system. /proc, /dev and /sys
# are the machine's; /tmp and /run start empty (so no udev is seen running,
# as in a container). Needs root; exits 77 (the test is skipped) when this
# process is not root or the kernel refuses the namespace or the overlay.
in_throwaway_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP: installing into a throwaway root needs root" >&2
    exit 77
  fi
  local top status=0
  top=$(mktemp -d)
  unshare --mount --propagation private bash -c '
    set -eu
    top=$1; shift
    mount -t tmpfs tmpfs "$top"
    mkdir "$top/upper" "$top/work" "$top/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root" || exit 77
    for d in proc dev sys; do mount --rbind "/$d" "$top/root/$d"; done
    mount -t tmpfs tmpfs "$top/root/tmp"
    mount -t tmpfs tmpfs "$top/root/run"
    exec chroot "$top/root" "$@"
  ' throwaway-root "$top" "$@" || status=$?
  rmdir "$top" 2>/dev/null || true
  return "$status"
}
