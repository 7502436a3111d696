# What scripts/gdb-client.sh has gdb do around the client's run. Sourced
# before the run, it notes why gdb stops; after each stop (a crash, a
# breakpoint, a watchpoint, a catchpoint): the team's commands for the stop,
# then a backtrace of the thread that stopped, bounded, so that a stack
# overflow prints in a second. Then the client goes on as it would have
# without a debugger: a signal that stopped it is passed to it, so its own
# handler runs, while a stop gdb made itself (a breakpoint's trap) is gdb's
# alone and never reaches the client. When it has ended, gdb ends the same
# way, by the same signal or with the same exit status, so that whoever
# started the client (a replay) sees a crash as a crash.
import os
import signal

import gdb

INNERMOST = 20
OUTERMOST = 10
COUNTED = 1_000_000  # frames counted at most, so that a broken stack cannot hold gdb for ever
STOPS = 8  # stops reported at most, so that a breakpoint hit every turn cannot flood the replay

last_stop = None  # the event of the latest stop


def note_stop(event):
    global last_stop
    last_stop = event


gdb.events.stop.connect(note_stop)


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
    """The signal that stopped the client, or None when gdb stopped it itself."""
    if isinstance(last_stop, gdb.BreakpointEvent):
        return None  # a breakpoint, a watchpoint or a catchpoint: its trap is gdb's own
    if isinstance(last_stop, gdb.SignalEvent):
        return last_stop.stop_signal
    return None


def commands_at_stop():
    """QK_GDB_AT_STOP: gdb commands, one a line; QK_GDB_AT_STOP_FILE: a file of them."""
    given = os.environ.get("QK_GDB_AT_STOP", "")
    named = os.environ.get("QK_GDB_AT_STOP_FILE", "")
    if named:
        with open(named, encoding="utf-8", errors="replace") as file:
            given = file.read() + "\n" + given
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
        name = stop_signal()
        if name is not None:
            # Passed on, as the client would have met it, and reported once:
            # its handler and the end it leads to go on unstopped.
            print("(%s: passed on to the client)" % name, flush=True)
            gdb.execute("handle %s nostop noprint pass" % name)
        else:
            print("(gdb stopped the client here; it goes on)", flush=True)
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


def after_the_run():
    report_and_go_on()
    end_as_the_client_did()
