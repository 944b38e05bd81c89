"""Write the board's initramfs: a cpio archive (newc) holding the init, the
programs, gdbserver, and the loader and libraries they need, taken from
the C library's part (--libc, Debian's own build, which its debug files
match) and the cross toolchain's sysroot; with --userland and --modules,
also what the board needs to serve ssh: busybox (the shell and basic
commands), dropbear and its libraries, OpenSSH's SFTP server, the NIC's and the
entropy source's drivers, an account for root and the files that resolve
the local host's, services' and protocols' names.

usage: python3 -m front.board.image [--libc ROOT] [--userland ROOT] [--modules DIR]
           OUTPUT SYSROOT INIT GDBSERVER PROGRAM...

The init goes to /init, the programs and gdbserver to /bin, the loader to
the path the programs name for it and the libraries to /lib, which the
loader searches by default; each is taken from the C library's part
first, then the sysroot, then the unpacked packages of the userland.  The
modules and their order go to /lib/modules.  No key is in the image: the
board takes its keys when it boots.  Owners are root and times zero, so the same inputs give
the same archive.
"""
import argparse
import glob
import os
import stat

from elftools.common.exceptions import ELFError
from elftools.elf.elffile import ELFFile

from . import cpio, parts

LIBDIRS = ["lib", "usr/lib"]
# Root's account: a shell and no password, which the ssh server is told
# not to take anyway.  Root's home and the host key's folder come with the
# keys, in the archive the served board's session lays after the image
# (front/board/machine.py).
ACCOUNT = {
    "etc/passwd": b"root:x:0:0:root:/root:/bin/sh\n",
    "etc/group": b"root:x:0:\n",
}
# Names as a small Debian system resolves them: the local host from
# /etc/hosts (gdbserver :PORT listens on localhost), and the services and
# protocols netbase names.
NAMES = {
    "etc/hosts": b"127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n",
    "etc/nsswitch.conf": b"passwd: files\ngroup: files\nhosts: files dns\nnetworks: files\n"
                         b"protocols: files\nservices: files\n",
}
NETBASE = ("etc/services", "etc/protocols")
# The SFTP server, where dropbear runs it for OpenSSH's scp and sftp.
SFTP_SERVER = ("usr/lib/sftp-server", "usr/lib/openssh/sftp-server")


def loader_and_libraries(path):
    """The loader a file names and the libraries it needs."""
    parts.verify(path, who="image")
    try:
        with open(path, "rb") as f:
            elf = ELFFile(f)
            interp, needed = None, []
            for seg in elf.iter_segments():
                if seg["p_type"] == "PT_INTERP":
                    interp = seg.get_interp_name()
            dyn = elf.get_section_by_name(".dynamic")
            if dyn is not None:
                needed = [t.needed for t in dyn.iter_tags() if t.entry.d_tag == "DT_NEEDED"]
    except (ELFError, ValueError, EOFError) as e:
        raise SystemExit("image: %s is not a whole program (%s): remove it, and make builds "
                         "or fetches it again" % (path, e))
    return interp, needed


def read(path):
    """A file for the archive, checked first if it is a fetched part's."""
    parts.verify(path, who="image")
    return cpio.read(path)


def write(path, data):
    """The archive, or one line and nothing left when it cannot be written
    (a full disk)."""
    try:
        with open(path, "wb") as f:
            f.write(data)
    except OSError as e:
        if os.path.lexists(path):
            os.unlink(path)
        raise SystemExit("image: cannot write %s (%s): free some space there and run make "
                         "again" % (path, e.strerror))


def in_packages(root, name):
    """A library of unpacked packages, in their multiarch folders."""
    for libdir in LIBDIRS if root else []:
        found = sorted(glob.glob(os.path.join(root, libdir, "*", name)))
        if found:
            return os.path.realpath(found[0])
    return None


def find_library(sysroot, userland, name, libc=None):
    """A library: the C library's part's, the sysroot's, or the userland's."""
    found = in_packages(libc, name)
    if found:
        return found
    for libdir in LIBDIRS:
        path = os.path.join(sysroot, libdir, name)
        if os.path.exists(path):
            return os.path.realpath(path)
    found = in_packages(userland, name)
    if found:
        return found
    raise SystemExit("image: %s not found in %s" % (name, sysroot))


def find_loader(sysroot, interp, libc=None):
    """The loader the programs name: the C library's part's, else the
    sysroot's."""
    path = os.path.join(libc, interp.lstrip("/")) if libc else None
    if not path or not os.path.lexists(path):
        path = os.path.join(sysroot, interp.lstrip("/"))
    return os.path.realpath(path)


def contents(sysroot, init, gdbserver, programs, userland, libc=None):
    """Archive path -> host file, for everything the board runs."""
    files = {"init": init, "bin/gdbserver": gdbserver}
    for prog in programs:
        files["bin/" + os.path.basename(prog)] = prog
    if userland:
        files["bin/busybox"] = os.path.join(userland, "bin/busybox")
        files["sbin/dropbear"] = os.path.join(userland, "usr/sbin/dropbear")
        files[SFTP_SERVER[0]] = os.path.join(userland, SFTP_SERVER[1])
    todo = list(files.values())
    while todo:
        interp, needed = loader_and_libraries(todo.pop())
        if interp:
            files[interp.lstrip("/")] = find_loader(sysroot, interp, libc)
        for name in needed:
            if "lib/" + name not in files:
                files["lib/" + name] = find_library(sysroot, userland, name, libc)
                todo.append(files["lib/" + name])
    return files


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1][7:])
    parser.add_argument("--userland")
    parser.add_argument("--libc")
    parser.add_argument("--modules")
    parser.add_argument("output")
    parser.add_argument("sysroot")
    parser.add_argument("init")
    parser.add_argument("gdbserver")
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    files = {name: (0o755, read(path)) for name, path in
             contents(args.sysroot, args.init, args.gdbserver, args.programs,
                      args.userland, args.libc).items()}
    dirs = {"dev": 0o755, "proc": 0o755, "sys": 0o755}
    if args.userland:
        files.update((name, (0o644, data)) for name, data in {**ACCOUNT, **NAMES}.items())
        files.update((name, (0o644, read(os.path.join(args.userland, name))))
                     for name in NETBASE)
        dirs["tmp"] = 0o1777
    if args.modules:
        parts.verify(os.path.join(args.modules, "order"), who="image")
        with open(os.path.join(args.modules, "order")) as f:
            order = f.read().split()
        for name in order:
            files["lib/modules/" + name] = (0o644, read(os.path.join(args.modules, name)))
        files["lib/modules/order"] = (0o644, ("\n".join(order) + "\n").encode())
    # The kernel opens the console for init before any file system is mounted.
    console = cpio.entry("dev/console", stat.S_IFCHR | 0o600, rdev=(5, 1))
    write(args.output, cpio.sealed(cpio.archive(files, dirs, [console])))


if __name__ == "__main__":
    main()
