#!/usr/bin/env python3
"""Writes a log as the service writes it, of about SIZE bytes, to standard output: "Client"
records of some 20 versions and 60 models (some quoted, some outside ASCII) from 200,000
connections, a few other records among them, the time going on a few minutes per megabyte.

    bench/report_log.py SIZE_IN_MB [SEED]
"""
import random
import sys


def main():
    size = int(sys.argv[1]) * 1_000_000
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 1)
    versions = ["1.4.2"] * 10 + [f"1.{minor}.{patch}" for minor in range(4) for patch in range(4)]
    versions += ['""', "2.0.0-rc1", "v1.4.2"]
    models = [f"model-{i}" for i in range(40)] + [f'"large v{i}"' for i in range(10)]
    models += ["base", "tiny", "Gr\u00fc\u00dfe", '"say \\"hi\\""', '""', "medium.en"]
    models += ["\u65e5\u672c", "small-q5_1", "x\u00e9"]
    hashes = [str(rng.getrandbits(32)) for _ in range(200_000)]
    pool = [
        f"INFO Client iphash={rng.choice(hashes)} version={rng.choice(versions)} "
        f"model={rng.choice(models)}\n".encode()
        for _ in range(100_000)
    ]
    pool += [b'ERROR Error reading body error="unexpected EOF"\n'] * 500
    out = sys.stdout.buffer
    written = 0
    second = 0
    chunk_lines = 12_000
    while written < size:
        lines = rng.choices(pool, k=chunk_lines)
        parts = []
        for i, line in enumerate(lines):
            t = second + i * 240 // chunk_lines
            day, rest = divmod(t, 86400)
            hour, rest = divmod(rest, 3600)
            minute, sec = divmod(rest, 60)
            parts.append(b"2026/12/%02d %02d:%02d:%02d " % (1 + day % 28, hour, minute, sec) + line)
        data = b"".join(parts)
        out.write(data)
        written += len(data)
        second += 240
    return 0


if __name__ == "__main__":
    sys.exit(main())
