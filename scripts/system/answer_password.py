#!/usr/bin/python3
"""Runs a command on a terminal of its own and answers every password prompt.

    answer_password.py PASSWORD COMMAND [ARG]...

The command gets a new pseudo-terminal as its controlling terminal (as a
person's shell has), so polkit's text agent pkttyagent can ask on it. Each
time the terminal shows "Password:" the PASSWORD is typed; when the agent
asks which administrator to authenticate as, the first is chosen. What the
terminal showed is copied to standard output; the last line is
"password prompts: N". The exit status is the command's (1 if it ran for
more than two minutes and was killed).
"""
import os
import pty
import re
import select
import signal
import sys
import termios
import time

PROMPT = re.compile(rb"Password: ?$")
CHOOSE = re.compile(rb"Choose identity to authenticate as \(1-\d+\): ?$")


RETYPE_AFTER = 10.0


def echo_on(fd):
    try:
        return bool(termios.tcgetattr(fd)[3] & termios.ECHO)
    except termios.error:
        return True


def wait_for_echo_off(fd, seconds=5.0):
    """Waits until the terminal no longer echoes: the agent turns echo off
    with TCSAFLUSH, which throws away whatever was typed before, so a
    password typed as soon as the prompt shows can be lost."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if not termios.tcgetattr(fd)[3] & termios.ECHO:
                return
        except termios.error:
            return
        time.sleep(0.01)


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: answer_password.py PASSWORD COMMAND [ARG]...")
    password = sys.argv[1].encode()
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(sys.argv[2], sys.argv[2:])
    prompts = 0
    pending = b""
    typed_at = None  # when the password was last typed, until the agent answers
    deadline = time.monotonic() + 120
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            os.kill(pid, signal.SIGKILL)
            print("\n(killed after 120 s)")
            break
        ready, _, _ = select.select([fd], [], [], min(left, 1.0))
        if not ready:
            # On a very busy machine the agent may flush the terminal after
            # the wait above gave up: typed again while it still waits with
            # echo off, the password is not lost.
            if typed_at is not None and time.monotonic() - typed_at > RETYPE_AFTER \
                    and not echo_on(fd):
                os.write(fd, password + b"\n")
                typed_at = time.monotonic()
            continue
        typed_at = None
        try:
            data = os.read(fd, 4096)
        except OSError:  # the terminal closed with the last process on it
            break
        if not data:
            break
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
        pending = (pending + data)[-256:]
        if PROMPT.search(pending):
            prompts += 1
            pending = b""
            wait_for_echo_off(fd)
            os.write(fd, password + b"\n")
            typed_at = time.monotonic()
        elif CHOOSE.search(pending):
            pending = b""
            os.write(fd, b"1\n")
    _, status = os.waitpid(pid, 0)
    print(f"\npassword prompts: {prompts}")
    sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 1)


if __name__ == "__main__":
    main()
