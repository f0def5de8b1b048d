#!/usr/bin/env python3
"""A crowd of peers that connect and say nothing, each reconnecting as soon as its link is closed, as a flood of
unauthenticated links does. Run as its own process, so that the test's own client does not share its interpreter:

    link_flood.py <port> <links at once> <most links in all> <most seconds>

It connects to 127.0.0.1 only, and ends after the most links or seconds, or on SIGTERM, whichever comes first. It
prints "STARTED" once its first links are open and, at the end, "LINKS <opened> <closed by the agent>".
"""
import selectors
import signal
import socket
import sys
import time


def main():
    port, at_once, most_links, most_seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    selector = selectors.DefaultSelector()
    counts = {"opened": 0, "closed": 0}

    def open_link():
        if counts["opened"] >= most_links:
            return
        link = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        link.setblocking(False)
        try:
            link.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            link.close()
            return
        counts["opened"] += 1
        # Readable once the agent closes it (or says anything, which it never should to a silent peer).
        selector.register(link, selectors.EVENT_READ)

    for _ in range(at_once):
        open_link()
    print("STARTED", flush=True)
    end = time.monotonic() + most_seconds
    while not stopping and time.monotonic() < end and selector.get_map():
        for key, _ in selector.select(0.1):
            link = key.fileobj
            try:
                data = link.recv(4096)
            except OSError:
                data = b""
            if not data:
                selector.unregister(link)
                link.close()
                counts["closed"] += 1
                open_link()
        while len(selector.get_map()) < at_once and counts["opened"] < most_links and not stopping:
            open_link()
    print("LINKS %d %d" % (counts["opened"], counts["closed"]), flush=True)


if __name__ == "__main__":
    main()
