# A stand-in system-log daemon for the system tests: listens on Unix sockets, runs one command,
# then prints what every socket received and exits with the command's status.
#
#   syslog_listener.py MODE:PATH ... -- COMMAND ARG ...
#
# MODE is "dgram" (a datagram socket), "stream" (a stream socket whose connections are read to
# their end) or "hangup" (a stream socket that closes every connection it accepts). For a
# hangup connection made by the command, the command is stopped while the connection is
# closed, so it is known whether it had sent anything before the close.
#
# Output after the command has ended, one line each, with "\" and line feeds escaped:
#   record MODE PATH DATA        a datagram, or everything one stream connection carried
#   hangup PATH before-send      closed before the command sent anything on it
#   hangup PATH after-send       the command had already sent on it
import os
import select
import signal
import socket
import struct
import subprocess
import sys


def escape(data):
    return data.decode("latin-1").replace("\\", "\\\\").replace("\n", "\\n")


def peer_pid(conn):
    creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", creds)[0]


def main():
    args = sys.argv[1:]
    sep = args.index("--")
    listeners = {}  # socket -> (mode, path)
    for addr in args[:sep]:
        mode, path = addr.split(":", 1)
        kind = socket.SOCK_DGRAM if mode == "dgram" else socket.SOCK_STREAM
        s = socket.socket(socket.AF_UNIX, kind)
        s.bind(path)
        os.chmod(path, 0o666)  # the command may run unprivileged
        if kind == socket.SOCK_STREAM:
            s.listen(16)
        listeners[s] = (mode, path)

    # subprocess restores SIGPIPE (which Python ignores) to its default in the child.
    child = subprocess.Popen(args[sep + 1:])
    status = None
    reports = []
    conns = {}  # accepted stream connection -> [path, data]

    def reap(flags):
        nonlocal status
        pid, st = os.waitpid(child.pid, flags)
        if pid == 0 or os.WIFSTOPPED(st):
            return False
        status = os.WEXITSTATUS(st) if os.WIFEXITED(st) else 128 + os.WTERMSIG(st)
        return True

    def serve(timeout):
        readable, _, _ = select.select(list(listeners) + list(conns), [], [], timeout)
        for s in readable:
            if s in conns:
                chunk = s.recv(65536)
                if chunk:
                    conns[s][1] += chunk
                else:
                    reports.append("record stream %s %s" % (conns[s][0], escape(conns[s][1])))
                    del conns[s]
                    s.close()
                continue
            mode, path = listeners[s]
            if mode == "dgram":
                reports.append("record dgram %s %s" % (path, escape(s.recv(1 << 20))))
                continue
            stopped = False
            if mode == "hangup" and status is None:
                # Stop the command first, before it can send on the new connection.
                os.kill(child.pid, signal.SIGSTOP)
                stopped = not reap(os.WUNTRACED)
            conn, _ = s.accept()
            if mode == "stream":
                conns[conn] = [path, b""]
                continue
            if peer_pid(conn) == child.pid:
                try:
                    sent = bool(conn.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT))
                except BlockingIOError:
                    sent = False
                reports.append("hangup %s %s" % (path, "after-send" if sent else "before-send"))
            conn.close()
            if stopped:
                os.kill(child.pid, signal.SIGCONT)

    while status is None:
        serve(0.02)
        if status is None:
            reap(os.WNOHANG)
    # Whatever the command sent is queued by now; connections it made are at their end.
    while True:
        before = (len(reports), sum(len(c[1]) for c in conns.values()))
        serve(0.05)
        if not conns and (len(reports), sum(len(c[1]) for c in conns.values())) == before:
            break
    for line in reports:
        print(line)
    sys.stdout.flush()
    return status


if __name__ == "__main__":
    sys.exit(main())
