#!/usr/bin/env bash
# The disk image of the system test: a minimal Debian 12 for ARCH with systemd, udev, its kernel,
# an SSH server for the test's commands and the libraries that the package depends on, so that
# installing the package needs no network. Made once by mmdebstrap from Debian's packages and
# kept under CACHE in a directory named by a hash of the package list and of this recipe; a later
# run with the same list reuses it.
#
# Usage: image.sh <arch> <cache dir> <package.deb>
# Prints the image's directory: disk.raw (ext4, the root file system), vmlinuz, initrd.img and
# the test's SSH key (key, key.pub).
set -euo pipefail

arch=$1 cache=$2 deb=$3

case "$arch" in
  amd64) kernel=linux-image-amd64 ;;
  arm64) kernel=linux-image-arm64 ;;
  armhf) kernel=linux-image-armmp-lpae ;;
  *) echo "image: unknown architecture $arch" >&2; exit 2 ;;
esac

# The package's own dependencies ("libc6 (>= 2.34), adduser, ..."), by name.
depends=$(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed -E 's/^ +//; s/[ (].*//; /^$/d' | sort -u)
[ -n "$depends" ] || { echo "image: $deb has no Depends" >&2; exit 1; }
packages=$(printf '%s\n' systemd systemd-sysv udev kmod "$kernel" initramfs-tools openssh-server $depends |
  sort -u | paste -sd,)

# Run by mmdebstrap in the new root ($1) once its packages are installed.
# shellcheck disable=SC2016
customize='
root=$1
echo quarno-test >"$root/etc/hostname"
echo "/dev/vda / ext4 rw,errors=remount-ro 0 1" >"$root/etc/fstab"
# The address at which QEMU forwards connections to the test cloud peer.
echo "10.0.2.100 cloud-peer.test" >>"$root/etc/hosts"
mkdir -p "$root/etc/systemd/network"
printf "[Match]\nType=ether\n\n[Network]\nDHCP=ipv4\n" >"$root/etc/systemd/network/80-wired.network"
chroot "$root" systemctl enable systemd-networkd.service ssh.service
# Nothing of its own accord during a test: no apt runs, no timers.
for unit in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer fstrim.timer \
  systemd-tmpfiles-clean.timer; do
  ln -sf /dev/null "$root/etc/systemd/system/$unit"
done
mkdir -p -m 0700 "$root/root/.ssh"
cp "$KEY.pub" "$root/root/.ssh/authorized_keys"
# The kernel and its initial RAM disk, for QEMU to boot directly.
cp -L "$root"/boot/vmlinuz-* "$OUT/vmlinuz"
cp -L "$root"/boot/initrd.img-* "$OUT/initrd.img"
'

# For a foreign architecture every program of the packages' scripts runs under qemu-user, and
# the initial RAM disk with Debian's default set of modules (MODULES=most) takes half an hour or
# more: there it holds only what QEMU's virt board needs to mount the root file system. Run
# by mmdebstrap after the essential packages, before initramfs-tools and the kernel come.
essential=""
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  # shellcheck disable=SC2016
  essential='
mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d"
echo MODULES=list >"$1/etc/initramfs-tools/conf.d/quarno-test"
printf "%s\n" virtio_mmio virtio_pci virtio_blk ext4 >"$1/usr/share/initramfs-tools/modules.d/quarno-test"
'
fi

# Debian 12 with its updates, as an operator's machine has it.
sources=("deb http://deb.debian.org/debian bookworm main"
  "deb http://deb.debian.org/debian bookworm-updates main"
  "deb http://deb.debian.org/debian-security bookworm-security main")

key=$(printf '%s\n' "$packages" "$customize" ${essential:+"$essential"} "${sources[@]}" | sha256sum | cut -c1-16)
dir=$cache/$arch-$key
if [ -f "$dir/disk.raw" ]; then
  echo "image: reusing $dir" >&2
  echo "$dir"
  exit 0
fi

mkdir -p "$cache"
rm -rf "$dir.new"
mkdir -p "$dir.new"
ssh-keygen -q -t ed25519 -N "" -C quarno-system-test -f "$dir.new/key"
echo "image: making $dir with $packages" >&2
export KEY=$dir.new/key OUT=$dir.new
hooks=(--customize-hook="$customize")
[ -z "$essential" ] || hooks+=(--essential-hook="$essential")
mmdebstrap --quiet --variant=minbase --arch="$arch" --include="$packages" "${hooks[@]}" \
  bookworm "$dir.new/root" "${sources[@]}" >&2
# 3 GiB, of which the system takes about a third; the rest is room for the test.
mkfs.ext4 -q -L root -d "$dir.new/root" "$dir.new/disk.raw" 3G >&2
rm -rf "$dir.new/root"
mv "$dir.new" "$dir"
echo "$dir"
