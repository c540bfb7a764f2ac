#!/usr/bin/env python3
"""Runs a Java virtual machine with the shutdown and pipe signals at their
default actions, whatever the calling shell left ignored: the machine
installs its own handlers only over default actions, and its signal checks
would report an ignored one as a replaced handler."""
import os
import signal
import sys

for name in ("SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM", "SIGPIPE", "SIGXFSZ"):
    signal.signal(getattr(signal, name), signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])
