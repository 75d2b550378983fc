"""A host process exits cleanly while a daemon thread is inside one of the module's methods. At exit
the interpreter ends such a thread where it next asks for the interpreter, which is mostly inside
host code the method runs: a computed field's function, a dict key's str(), a list subclass's
iteration. The module must neither crash nor hold up the exit there."""

import os
import subprocess
import sys
import unittest

import quarnel_py


def built_with_libcxx():
    """Whether the module runs on clang's libc++ (the build of scripts/clang): it maps libc++abi."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            return any("libc++abi" in line for line in maps)
    except OSError:
        return False


# A child: a daemon thread calls `method` over and over, each call running `busy` (host code that does
# enough Python work for the thread to be mostly inside it, and makes a new object the module holds
# until the call returns); the main thread returns once `busy` has run, while the thread goes on.
CHILD = """
import threading
import quarnel_py

reg = quarnel_py.Registry()
reg.register({{"name": "Post", "collection": "posts", "timestamps": False, "fields": {{"title": "string"}},
              "computes": {{"echo": {{"type": "any", "fn": True}}}}}})
inside = threading.Event()

def busy():
    inside.set()
    total = 0
    for i in range(2000):
        total += i
    return "".join(("ti", "tle"))

class Key:
    def __str__(self):
        return busy()

class Titles(list):
    def __iter__(self):
        yield busy()

reg.set_fn("echo", lambda doc: busy())
postprocess = reg.plan_query("Post {{ title, echo }}", {{}})["postprocess"]
items = [{{"_id": f"p{{i}}", "title": "t"}} for i in range(50)]

def call():
    {call}

call()  # the call works: the thread below never stops on an error
inside.clear()

def loop():
    while True:
        call()

threading.Thread(target=loop, daemon=True).start()
inside.wait()
"""

# Where the thread is in host code, and the call that brings it there.
SPOTS = {
    "a computed field's function": "reg.prepare_query(postprocess, items)",
    "a dict key's str()": "reg.filter_writable_data('Post', None, {Key(): 'x'})",
    "a list subclass's iteration": "reg.filter_writable_data('Post', None, {'tags': Titles()})",
}

RUNS = 30  # several of 30 crashed where the module unwound its own frames with no thread state
AT_ONCE = 4


def run_children(call):
    """The (exit code, end of stderr) of every child that did not exit cleanly."""
    failed = []
    for first in range(0, RUNS, AT_ONCE):
        children = [subprocess.Popen([sys.executable, "-c", CHILD.format(call=call)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=os.environ)
                    for _ in range(first, min(first + AT_ONCE, RUNS))]
        for child in children:
            _, err = child.communicate(timeout=60)
            if child.returncode != 0 or err:
                failed.append((child.returncode, err.decode(errors="replace")[-300:]))
    return failed


class HostProcessExits(unittest.TestCase):
    # The interpreter ends the thread through glibc's forced unwind, which libgcc's unwinder drives;
    # libc++abi's personality reads each C++ frame through another unwinder (libunwind), and that
    # crashes at the first C++ frame, before any of the module's own code could run.
    @unittest.skipIf(built_with_libcxx(), "on libc++ the thread's end crashes in the unwinder at the first C++ frame")
    def test_exit_with_a_daemon_thread_in_host_code(self):
        for spot, call in SPOTS.items():
            with self.subTest(spot):
                failed = run_children(call)
                self.assertEqual(failed, [], f"{len(failed)} of {RUNS} children did not exit cleanly")


if __name__ == "__main__":
    unittest.main()
