#!/usr/bin/env python3
"""Time from `upload --feed https://...` to the first block on the simulated adapter, with a cold
cache (the feed and the firmware fetched) and a warm one (the firmware from the cache), and the
time `releases` takes to check the example feed from a folder (reading and verifying alone).

    bench/feed_first_block.py LOADER [RUNS]

LOADER is a built quorvel-loader (its simulated adapter is found by --simulate beside it). A
throwaway certificate authority is made with openssl and the example feed served on 127.0.0.1
by tests/feed/https_feed_server.py. Prints the median and the range of RUNS runs (default 7).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Longest a run may take before the measurement gives up on it.
RUN_BOUND_SECONDS = 120


def openssl(folder, *arguments):
    subprocess.run(["openssl", *arguments], cwd=folder, check=True, capture_output=True)


def make_authority(folder):
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"]
    openssl(folder, "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=bench CA")
    openssl(folder, "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl(folder, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-out", "server.pem", "-extfile", "san.ext")


# The first block on the wire: the driver's first write of a whole block (lead, address, length,
# 64 data bytes, checksum).
FIRST_BLOCK = " FT_Write handle="
BLOCK_LENGTH = " length=69 "


def first_block(loader, env, arguments, log):
    """Seconds from starting the loader to its first block written to the simulated adapter."""
    if os.path.exists(log):
        os.remove(log)
    start = time.monotonic()
    process = subprocess.Popen([loader, *arguments], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    seen = None
    while seen is None and time.monotonic() - start < RUN_BOUND_SECONDS:
        ended = process.poll() is not None
        if os.path.exists(log):
            with open(log) as f:
                if any(FIRST_BLOCK in line and BLOCK_LENGTH in line for line in f):
                    seen = time.monotonic() - start
                    break
        if ended:
            break
        time.sleep(0.0005)
    _, err = process.communicate(timeout=RUN_BOUND_SECONDS)
    if process.returncode != 0 or seen is None:
        sys.exit("upload failed (%s): %s" % (process.returncode, err.decode()))
    return seen


def summary(name, values):
    ms = sorted(v * 1000 for v in values)
    print("%-40s median %7.1f ms  (%.1f .. %.1f, %d runs)" %
          (name, statistics.median(ms), ms[0], ms[-1], len(ms)))


def main():
    loader = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    work = tempfile.mkdtemp(prefix="feed-bench-")
    try:
        make_authority(work)
        feed = os.path.join(work, "feed")
        shutil.copytree(os.path.join(SOURCE, "examples", "feed"), feed)
        server = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "tests", "feed", "https_feed_server.py"), feed,
             os.path.join(work, "server.pem"), os.path.join(work, "server.key")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        port = int(server.stdout.readline().split()[1])
        log = os.path.join(work, "events.log")
        with open(os.path.join(work, "sim.conf"), "w") as f:
            f.write("log = %s\nadapter = QV000001 | Quorvel USB adapter\n" % log)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"),
                   XDG_CACHE_HOME=os.path.join(work, "cache"),
                   QUORVEL_SIM_CONFIG=os.path.join(work, "sim.conf"),
                   QUORVEL_FEED_CONFIG=os.path.join(work, "none.json"),
                   no_proxy="127.0.0.1", NO_PROXY="127.0.0.1")
        upload = ["upload", "--feed", "https://127.0.0.1:%d/feed.json" % port, "--key",
                  os.path.join(feed, "test-key.pub"), "--ca-file", os.path.join(work, "ca.pem"),
                  "--release", "1.0", "--simulate", "--tick-ms", "1"]
        cold, warm = [], []
        for _ in range(runs):
            shutil.rmtree(os.path.join(work, "cache"), ignore_errors=True)
            cold.append(first_block(loader, env, upload, log))
            warm.append(first_block(loader, env, upload, log))
        # The same upload from the HEX file: what the feed adds is the difference.
        plain = [first_block(loader, env, ["upload", os.path.join(feed, "blink-1.0.hex"),
                                           "--simulate", "--tick-ms", "1"], log)
                 for _ in range(runs)]
        fetched = []
        for _ in range(runs):
            shutil.rmtree(os.path.join(work, "cache"), ignore_errors=True)
            start = time.monotonic()
            subprocess.run([loader, "releases", *upload[1:7]], env=env, check=True,
                           capture_output=True)
            fetched.append(time.monotonic() - start)
        local = []
        for _ in range(runs):
            start = time.monotonic()
            subprocess.run([loader, "releases", "--feed", feed, "--key",
                            os.path.join(feed, "test-key.pub")], env=env, check=True,
                           capture_output=True)
            local.append(time.monotonic() - start)
        summary("upload --feed https://, cold cache", cold)
        summary("upload --feed https://, warm cache", warm)
        summary("upload FILE (no feed), for comparison", plain)
        summary("releases --feed https:// (fetch + verify)", fetched)
        summary("releases --feed FOLDER (read + verify)", local)
        server.kill()
        server.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
