"""Whether a file or folder is the user's to trust: another user who owns
it, or can write it or a folder above it, could change what is read,
run or written through it.  As OpenSSH and git judge: the path and
every folder above it belong to this user or to root, and nobody else
can write them (a group may where it is the user's own group alone);
a folder above it that others can write is taken only when it is
sticky, as /tmp is, where nobody can rename another's entry."""
import grp
import os
import pwd
import stat


def own_group(gid):
    """True for the user's private group, which nobody else is in."""
    try:
        group = grp.getgrgid(gid)
        user = pwd.getpwuid(os.geteuid())
    except KeyError:
        return False
    return group.gr_name == user.pw_name and not set(group.gr_mem) - {user.pw_name}


def writers(st):
    """Why another user could change what this stat describes, or None."""
    if st.st_uid not in (os.geteuid(), 0):
        return "it belongs to another user (uid %d)" % st.st_uid
    if st.st_mode & 0o002 or st.st_mode & 0o020 and not own_group(st.st_gid):
        return "others can write it (mode %o)" % stat.S_IMODE(st.st_mode)
    return None


def above(st):
    """The same for a folder above: one that others can write is taken
    when it is sticky and root's or the user's."""
    if stat.S_ISDIR(st.st_mode) and st.st_mode & stat.S_ISVTX and \
            st.st_uid in (os.geteuid(), 0):
        return None
    return writers(st)


def fault(path):
    """Why path (resolved) or a folder above it is not the user's to trust,
    naming which; None when it is, or when nothing of it is there (the
    nearest folder that is there is judged, as what would hold it)."""
    real = os.path.realpath(path)
    node, judge = real, writers
    while not os.path.lexists(node):
        node, judge = os.path.dirname(node), above
    while True:
        try:
            st = os.lstat(node)
        except OSError as e:
            return "'%s' cannot be read (%s)" % (node, e.strerror)
        why = judge(st)
        if why:
            return why if node == real else "'%s' above it: %s" % (node, why)
        if node == "/":
            return None
        node, judge = os.path.dirname(node), above


def tree_fault(folder):
    """fault(folder), then the same of every file and folder in it (links
    aside: a link's own mode means nothing)."""
    why = fault(folder)
    if why:
        return why
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(top, name)
            try:
                st = os.lstat(path)
            except OSError as e:
                return "'%s' cannot be read (%s)" % (path, e.strerror)
            why = None if stat.S_ISLNK(st.st_mode) else writers(st)
            if why:
                return "'%s' in it: %s" % (path, why)
    return None


def staging_fault(top, folders):
    """Why writing into these folders under top (DESTDIR, DEST) could land
    elsewhere, or None: each that is there, as far as it is, is the
    user's to trust and resolves inside top."""
    real_top = os.path.realpath(top)
    for folder in folders:
        why = fault(folder)
        if why:
            return "'%s': %s" % (folder, why)
        real = os.path.realpath(folder)
        if real != real_top and not real.startswith(real_top.rstrip("/") + "/"):
            return "'%s' leads out of it, to '%s'" % (folder, real)
    return None
