#!/usr/bin/env python3
"""Starts a program with a listening Unix socket handed over as a service
manager hands it (systemd's socket activation): the socket bound at PATH,
owned by root and GROUP with MODE, listening, on descriptor 3, and
LISTEN_FDS=1 with LISTEN_PID the program's pid (this process execs it).

usage: handover.py PATH GROUP MODE PROGRAM [ARGS...]
"""
import grp
import os
import socket
import stat
import sys


def main():
    if len(sys.argv) < 5:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    path, group, mode, argv = sys.argv[1], sys.argv[2], int(sys.argv[3], 8), sys.argv[4:]
    # Only a socket left by an earlier run is replaced.
    try:
        if not stat.S_ISSOCK(os.lstat(path).st_mode):
            print(f"handover.py: {path} exists and is not a socket", file=sys.stderr)
            return 1
        os.unlink(path)
    except FileNotFoundError:
        pass
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    old = os.umask(0o177)
    sock.bind(path)
    os.umask(old)
    os.chown(path, 0, grp.getgrnam(group).gr_gid)
    os.chmod(path, mode)
    sock.listen(socket.SOMAXCONN)
    if sock.fileno() != 3:
        os.dup2(sock.fileno(), 3)
        sock.close()
    os.set_inheritable(3, True)
    os.environ["LISTEN_FDS"] = "1"
    os.environ["LISTEN_PID"] = str(os.getpid())
    os.execvp(argv[0], argv)


sys.exit(main())
