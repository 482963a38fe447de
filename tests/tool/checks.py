"""The record of a tool test script's checks: each says ok or FAIL as it
runs; every check runs, and finish() lists the failed ones and makes the exit
status 1 when there are any."""
import sys

_checks = 0
_failures = []


def check(name, condition, detail=""):
    """Records one check and says how it went (detail only on a failure)."""
    global _checks
    _checks += 1
    if condition:
        print("ok    %s" % name)
    else:
        print("FAIL  %s %s" % (name, detail))
        _failures.append(name)


def finish(what):
    """Says how many of `what`'s checks passed and which failed; exits."""
    print("%s: %d passed, %d failed" % (what, _checks - len(_failures), len(_failures)))
    if _failures:
        print("failed: " + ", ".join(_failures))
    sys.exit(1 if _failures else 0)
