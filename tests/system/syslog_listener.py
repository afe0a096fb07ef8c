# A stand-in system-log daemon for the system tests: listens on Unix sockets and reports what
# they receive. Two ways to run it:
#
#   syslog_listener.py MODE:PATH ... -- COMMAND ARG ...
#       lives as long as one command: runs it, then prints every report and exits with the
#       command's status;
#   syslog_listener.py [--stale] MODE:PATH ...
#       a daemon that a test can stop and start again while the tool runs: prints "ready" once it
#       listens, then every report as it comes, until SIGTERM. Then what was queued is reported,
#       every socket closed and its file removed; with --stale the files stay behind, refusing
#       connections, as after a crash.
#
# MODE is "dgram" (a datagram socket), "stream" (a stream socket whose connections are read to
# their end) or "hangup" (a stream socket that closes every connection it accepts; for a
# connection made by the command, the command is stopped while the connection is closed, so it is
# known whether it had sent anything before the close). A socket file already at PATH (left by a
# daemon that died) is replaced, as daemons do.
#
# Reports, one line each, with "\" and line feeds escaped:
#   record dgram PATH DATA       a datagram
#   connect PATH                 a stream connection was accepted
#   record stream PATH DATA      everything one stream connection carried, when it ended
#   hangup PATH before-send      closed before the command sent anything on it
#   hangup PATH after-send       the command had already sent on it
import os
import select
import signal
import socket
import stat
import struct
import subprocess
import sys


def escape(data):
    return data.decode("latin-1").replace("\\", "\\\\").replace("\n", "\\n")


def peer_pid(conn):
    creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", creds)[0]


class Listener:
    """The sockets and the stream connections accepted on them; every report goes to say."""

    def __init__(self, addresses, say):
        self.say = say
        self.sockets = {}  # listening socket -> (mode, path)
        self.conns = {}  # accepted stream connection -> [path, data]
        self.child = None  # the command's Popen, whose hangups are reported
        self.reap = lambda flags: False  # waits for the stopped command (WUNTRACED)
        for addr in addresses:
            mode, path = addr.split(":", 1)
            try:
                if stat.S_ISSOCK(os.lstat(path).st_mode):
                    os.unlink(path)
            except FileNotFoundError:
                pass
            kind = socket.SOCK_DGRAM if mode == "dgram" else socket.SOCK_STREAM
            s = socket.socket(socket.AF_UNIX, kind)
            s.bind(path)
            os.chmod(path, 0o666)  # the tool may run unprivileged
            if kind == socket.SOCK_STREAM:
                s.listen(16)
            self.sockets[s] = (mode, path)

    def queued(self):
        """How much has been reported or read so far: it stops growing once all is in."""
        return sum(len(c[1]) for c in self.conns.values())

    def serve(self, timeout, wake=None):
        """Handles what is ready within timeout; returns whether wake became readable."""
        watched = list(self.sockets) + list(self.conns) + ([wake] if wake is not None else [])
        readable = select.select(watched, [], [], timeout)[0]
        for s in readable:
            if s is wake:
                continue
            if s in self.conns:
                chunk = s.recv(65536)
                if chunk:
                    self.conns[s][1] += chunk
                else:
                    self.end(s)
                continue
            mode, path = self.sockets[s]
            if mode == "dgram":
                self.say("record dgram %s %s" % (path, escape(s.recv(1 << 20))))
            elif mode == "stream":
                conn, _ = s.accept()
                self.conns[conn] = [path, b""]
                self.say("connect %s" % path)
            else:
                self.hang_up(s, path)
        return wake in readable

    def hang_up(self, s, path):
        stopped = False
        if self.child is not None and self.child.returncode is None:
            # Stop the command first, before it can send on the new connection.
            os.kill(self.child.pid, signal.SIGSTOP)
            stopped = not self.reap(os.WUNTRACED)
        conn, _ = s.accept()
        if self.child is None or peer_pid(conn) == self.child.pid:
            try:
                sent = bool(conn.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT))
            except BlockingIOError:
                sent = False
            self.say("hangup %s %s" % (path, "after-send" if sent else "before-send"))
        conn.close()
        if stopped:
            os.kill(self.child.pid, signal.SIGCONT)

    def end(self, conn):
        path, data = self.conns.pop(conn)
        self.say("record stream %s %s" % (path, escape(data)))
        conn.close()

    def close(self, keep_files):
        """Reports what was sent before now, queued or not yet accepted, and closes everything."""
        for s, (mode, path) in self.sockets.items():
            s.setblocking(False)
            try:
                while True:
                    if mode == "dgram":
                        self.say("record dgram %s %s" % (path, escape(s.recv(1 << 20))))
                    else:
                        self.conns[s.accept()[0]] = [path, b""]
                        self.say("connect %s" % path)
            except BlockingIOError:
                pass
            s.close()
            if not keep_files:
                os.unlink(path)
        for conn in list(self.conns):
            try:
                while True:
                    chunk = conn.recv(65536, socket.MSG_DONTWAIT)
                    if not chunk:
                        break
                    self.conns[conn][1] += chunk
            except BlockingIOError:
                pass
            self.end(conn)


def run_command(addresses, command):
    reports = []
    listener = Listener(addresses, reports.append)
    # subprocess restores SIGPIPE (which Python ignores) to its default in the child.
    child = subprocess.Popen(command)
    listener.child = child

    def reap(flags):
        pid, st = os.waitpid(child.pid, flags)
        if pid == 0 or os.WIFSTOPPED(st):
            return False
        child.returncode = os.WEXITSTATUS(st) if os.WIFEXITED(st) else 128 + os.WTERMSIG(st)
        return True

    listener.reap = reap
    while child.returncode is None:
        listener.serve(0.02)
        if child.returncode is None:
            reap(os.WNOHANG)
    # Whatever the command sent is queued by now; connections it made are at their end.
    while True:
        before = (len(reports), listener.queued())
        listener.serve(0.05)
        if not listener.conns and (len(reports), listener.queued()) == before:
            break
    for line in reports:
        print(line)
    sys.stdout.flush()
    return child.returncode


def run_daemon(addresses, stale):
    def say(line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    # SIGTERM only wakes the loop up, so a record is never cut off halfway through reporting.
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)
    signal.set_wakeup_fd(wake_w)
    signal.signal(signal.SIGTERM, lambda *_: None)
    listener = Listener(addresses, say)
    say("ready")
    while not listener.serve(None, wake_r):
        pass
    listener.close(keep_files=stale)
    return 0


def main():
    args = sys.argv[1:]
    if "--" in args:
        sep = args.index("--")
        return run_command(args[:sep], args[sep + 1:])
    stale = args[:1] == ["--stale"]
    return run_daemon(args[1:] if stale else args, stale)


if __name__ == "__main__":
    sys.exit(main())
