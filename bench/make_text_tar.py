"""Writes to stdout a tar of FILES text-like files of about FILE_KB KB each.

Usage: make_text_tar.py FILES FILE_KB

The content is words drawn from a small vocabulary, so it compresses about as
well as source code or logs do; the same arguments give the same bytes.
"""
import io
import random
import sys
import tarfile

files, kb = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(1)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(4000)]
pool = " ".join(rng.choice(words) for _ in range(400000)).encode()
with tarfile.open(fileobj=sys.stdout.buffer, mode="w|", format=tarfile.PAX_FORMAT) as tf:
    for i in range(files):
        size = rng.randint(kb * 512, kb * 1536)
        start = rng.randrange(0, len(pool) - size)
        ti = tarfile.TarInfo(f"dir{i % 100:02d}/sub{i % 7}/file{i:05d}.txt")
        ti.size, ti.mtime = size, 1700000000 + i
        tf.addfile(ti, io.BytesIO(pool[start:start + size]))
