"""Stands in for Debian's python3-guestfs, which the dispatcher imports on
loading although only its disk-image deployments use it.  The package would
bring systemd, udev, lvm2 and mdadm, services among them; the board's
jobs boot a kernel and an initramfs from tmpfs and never get here."""


class GuestFS:
    def __init__(self, *args, **kwargs):
        raise RuntimeError("libguestfs is not installed: disk-image deployments "
                           "need Debian's python3-guestfs")
