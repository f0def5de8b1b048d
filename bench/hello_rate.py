#!/usr/bin/env python3
"""Hellos per second against a real agent over TLS with a client certificate, one link after another and on 16
links at once, beside `openssl s_time -new` (full handshakes, nothing sent) against the same agent: the TLS
handshake is the floor of what a hello can cost.

    python3 bench/hello_rate.py [--bin build/release/bin] [--seconds 10]

A benchmark, not a test: it prints figures and asserts nothing.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def hello_rate(agent, frame, read_frame, links, seconds):
    """Hellos answered per second on `links` parallel links, each link making one connection after another."""
    stop = time.time() + seconds
    counts = [0] * links
    errors = []

    def link(n):
        while time.time() < stop:
            try:
                with agent.connect() as sock:
                    sock.sendall(frame(0, 0, b"<hello-connector/>"))
                    if b'value="OK"' in read_frame(sock)[2]:
                        counts[n] += 1
            except Exception as error:  # noqa: BLE001 - counted, not raised
                errors.append(repr(error))

    started = time.time()
    workers = [threading.Thread(target=link, args=(n,)) for n in range(links)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return sum(counts) / (time.time() - started), len(errors)


def handshake_rate(agent, keys, seconds):
    """openssl s_time -new: full handshakes per second with the client certificate."""
    output = subprocess.run(
        ["openssl", "s_time", "-connect", "127.0.0.1:%d" % agent.port, "-new", "-time", str(seconds),
         "-cert", os.path.join(keys, "client.crt"), "-key", os.path.join(keys, "client.key")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    match = re.search(r"([0-9.]+) connections/user sec", output)
    real = re.search(r"(\d+) connections in (\d+) real seconds", output)
    return (float(match.group(1)) if match else None,
            int(real.group(1)) / int(real.group(2)) if real and int(real.group(2)) > 0 else None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "release", "bin"))
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    os.environ["ZUR_BIN_DIR"] = os.path.abspath(args.bin)
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
    import zurtest  # noqa: E402 - needs ZUR_BIN_DIR first

    keys = zurtest.make_client_keys()
    agent = zurtest.TlsAgent(keys, HeartbeatInterval="300")
    try:
        sequential, errors1 = hello_rate(agent, zurtest.frame, zurtest.read_frame, 1, args.seconds)
        parallel, errors16 = hello_rate(agent, zurtest.frame, zurtest.read_frame, 16, args.seconds)
        user_rate, real_rate = handshake_rate(agent, keys, args.seconds)
        print("agent binaries: %s" % os.environ["ZUR_BIN_DIR"])
        print("hellos/s, one link after another: %.1f (errors %d)" % (sequential, errors1))
        print("hellos/s, 16 links at once:       %.1f (errors %d)" % (parallel, errors16))
        print("openssl s_time -new: %s handshakes/s of client CPU, %s handshakes/s wall clock" %
              (user_rate, real_rate))
        if real_rate:
            print("cost of a hello against a bare handshake (wall clock, one link): %.2fx" % (real_rate / sequential))
    finally:
        agent.close()
        shutil.rmtree(keys, ignore_errors=True)


if __name__ == "__main__":
    main()
