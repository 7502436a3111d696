# What scripts/gdb-client.sh has gdb do once the client has stopped or ended.
# At each stop (a crash, a breakpoint): the team's commands for the stop,
# then a backtrace of the thread that stopped, bounded, so that a stack
# overflow prints in a second. Then the client goes on as it would have
# without a debugger: a crash signal is passed to it and its own handler
# runs. When it has ended, gdb ends the same way, by the same signal or with
# the same exit status, so that whoever started the client (a replay) sees
# a crash as a crash.
import os
import signal

import gdb

INNERMOST = 20
OUTERMOST = 10
COUNTED = 1_000_000  # frames counted at most, so that a broken stack cannot hold gdb for ever
STOPS = 8  # stops reported at most, so that a breakpoint hit every turn cannot flood the replay


def running():
    return gdb.selected_inferior().pid != 0


def depth():
    frames, frame = 0, gdb.newest_frame()
    while frame is not None and frames < COUNTED:
        frames += 1
        frame = frame.older()
    return frames


def bounded_backtrace():
    frames = depth()
    if frames <= INNERMOST + OUTERMOST:
        gdb.execute("backtrace")
        return
    gdb.execute("backtrace %d" % INNERMOST)
    left_out = frames - INNERMOST - OUTERMOST
    more = " or more" if frames >= COUNTED else ""
    print("(%d frames%s left out)" % (left_out, more))
    gdb.execute("backtrace -%d" % OUTERMOST)


def stop_signal():
    try:
        return str(gdb.parse_and_eval("$_siginfo.si_signo"))
    except gdb.error:
        return None  # a breakpoint, not a signal


def commands_at_stop():
    """QK_GDB_AT_STOP: gdb commands one a line, or the name of a file of them."""
    given = os.environ.get("QK_GDB_AT_STOP", "")
    if given and os.path.isfile(given):
        with open(given, encoding="utf-8", errors="replace") as file:
            given = file.read()
    return [line for line in given.splitlines() if line.strip()]


def report_and_go_on():
    at_stop = commands_at_stop()
    for _ in range(STOPS):
        if not running():
            return
        for command in at_stop:
            try:
                gdb.execute(command)
            except gdb.error as error:
                print("%s: %s" % (command, error))
        bounded_backtrace()
        number = stop_signal()
        if number is not None:
            # Reported once: its handler and the end it leads to go on unstopped.
            name = signal.Signals(int(number)).name
            gdb.execute("handle %s nostop noprint pass" % name)
        gdb.execute("continue")
    if running():
        print("(stopped %d times; the client is ended here)" % STOPS)
        gdb.execute("kill")


def end_as_the_client_did():
    try:
        number = int(gdb.parse_and_eval("$_exitsignal"))
    except (gdb.error, ValueError):
        number = None
    if number is not None:
        print("(the client ended by %s; so does this)" % signal.Signals(number).name, flush=True)
        signal.signal(number, signal.SIG_DFL)
        os.kill(os.getpid(), number)
    try:
        code = int(gdb.parse_and_eval("$_exitcode"))
    except (gdb.error, ValueError):
        code = 1  # killed here, or never started
    gdb.execute("quit %d" % code)


report_and_go_on()
end_as_the_client_did()
