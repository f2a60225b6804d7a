"""Waits for entries to appear in folders without polling them: Linux's inotify, through ctypes.

    with FolderWatch([folder]) as watch:
        while not done():
            watch.wait(timeout)      # returns once something was created or moved in, or at timeout

A folder that does not exist yet is watched through its nearest existing ancestor until it
appears, so a test can wait on the folder a shell is about to make. The waiting test takes no
CPU from the shell it waits for, which a busy two-core machine would feel."""

import ctypes
import ctypes.util
import os
import select
from pathlib import Path

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_IN_CREATE = 0x00000100
_IN_MOVED_TO = 0x00000080
_IN_CLOSE_WRITE = 0x00000008


class FolderWatch:
    def __init__(self, folders):
        self.folders = [Path(f) for f in folders]
        self.fd = _libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.watched = set()
        self._watch_all()

    def _watch_all(self):
        for folder in self.folders:
            target = folder
            while not target.exists() and target != target.parent:
                target = target.parent
            if target in self.watched:
                continue
            mask = _IN_CREATE | _IN_MOVED_TO | _IN_CLOSE_WRITE
            if _libc.inotify_add_watch(self.fd, os.fsencode(target), mask) >= 0:
                self.watched.add(target)

    def wait(self, timeout):
        """Blocks until an entry is created, moved in or written in a watched folder, or timeout."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if ready:
            try:
                while os.read(self.fd, 65536):
                    pass
            except BlockingIOError:
                pass
        self._watch_all()  # folders that have appeared meanwhile

    def close(self):
        os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
