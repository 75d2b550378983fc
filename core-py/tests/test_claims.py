"""The claim word: readers share, writers are alone, nobody waits, and every way out releases."""

import threading
import unittest

import quarnel_py
from fixtures import NOTE, USER, registry

BORROWED = "Already borrowed"
MUTABLY_BORROWED = "Already mutably borrowed"


class Hook:
    """A dict key whose str() runs `action` while the surrounding method converts its argument."""

    def __init__(self, action):
        self.action = action

    def __str__(self):
        self.action()
        return "hooked"


def inside_shared(reg, action):
    # filter_writable_data holds the shared claim while it converts `data`.
    return reg.filter_writable_data("User", None, {Hook(action): 1})


def inside_exclusive(reg, action):
    # register holds the exclusive claim while it converts `defn`.
    return reg.register({"name": "Hooked", "fields": {Hook(action): "string"}})


OUTER = {"shared": inside_shared, "exclusive": inside_exclusive}

INNER = {
    "has": (lambda reg: reg.has("User"), "shared"),
    "list": (lambda reg: reg.list(), "shared"),
    "profile": (lambda reg: reg.profile(), "shared"),
    "can_read": (lambda reg: reg.can_read("User", None), "shared"),
    "resolve_datasource": (lambda reg: reg.resolve_datasource("User"), "shared"),
    "register": (lambda reg: reg.register(NOTE), "exclusive"),
    "set_fn": (lambda reg: reg.set_fn("f", len), "exclusive"),
    "clear_fns": (lambda reg: reg.clear_fns(), "exclusive"),
    "set_profile": (lambda reg: reg.set_profile("text2query"), "exclusive"),
    "set_require_context": (lambda reg: reg.set_require_context(True), "exclusive"),
}


class Reentry(unittest.TestCase):
    def test_calls_made_while_a_method_runs(self):
        for outer_kind, outer in OUTER.items():
            for inner_name, (inner, inner_kind) in INNER.items():
                with self.subTest(outer=outer_kind, inner=inner_name):
                    reg = registry(USER)
                    if outer_kind == "shared" and inner_kind == "shared":
                        results = []
                        outer(reg, lambda: results.append(inner(reg)))
                        self.assertEqual(len(results), 1)
                        continue
                    expected = MUTABLY_BORROWED if inner_kind == "shared" else BORROWED
                    with self.assertRaises(RuntimeError) as caught:
                        outer(reg, lambda: inner(reg))
                    self.assertEqual(str(caught.exception), expected)
                    # Nothing changed, and the claim is free again.
                    self.assertEqual(reg.list(), ["User", "UserDeleted"])
                    self.assertEqual(reg.profile(), "standard")
                    self.assertIs(reg.require_context(), False)
                    reg.register(NOTE)
                    self.assertTrue(reg.has("Note"))

    def test_binding_comes_before_the_claim_and_conversion_after(self):
        cases = [
            ("exclusive", lambda reg: reg.has(), TypeError, "'name'"),
            ("exclusive", lambda reg: reg.has(5), RuntimeError, MUTABLY_BORROWED),
            ("exclusive", lambda reg: reg.can_read(model=1, ctx=None, extra=2), TypeError, "'extra'"),
            ("exclusive", lambda reg: reg.can_read({1}, {2}), RuntimeError, MUTABLY_BORROWED),
            ("shared", lambda reg: reg.set_profile(), TypeError, "'profile'"),
            ("shared", lambda reg: reg.set_profile(5), RuntimeError, BORROWED),
            ("shared", lambda reg: reg.register({1}), RuntimeError, BORROWED),
            ("shared", lambda reg: reg.set_require_context(1), RuntimeError, BORROWED),
        ]
        for outer_kind, inner, error, phrase in cases:
            with self.subTest(outer=outer_kind, error=error.__name__, phrase=phrase):
                reg = registry(USER)
                with self.assertRaises(error) as caught:
                    OUTER[outer_kind](reg, lambda: inner(reg))
                self.assertIs(type(caught.exception), error)
                self.assertIn(phrase, str(caught.exception))

    def test_objects_do_not_share_claims(self):
        reg, other = registry(USER), registry(USER)
        seen = []

        def use_other():
            seen.append(other.has("User"))
            other.register(NOTE)
            other.set_profile("text2query")

        inside_exclusive(reg, use_other)
        self.assertEqual(seen, [True])
        self.assertEqual(other.profile(), "text2query")
        self.assertTrue(reg.has("Hooked"))


class ReleasedOnEveryPath(unittest.TestCase):
    FAILING = [
        ("binding", lambda reg: reg.has(), TypeError),
        ("scalar type", lambda reg: reg.has(1), TypeError),
        ("conversion", lambda reg: reg.register({"name": "X", "f": {1}}), TypeError),
        ("value raises", lambda reg: reg.register({Hook(lambda: 1 / 0): 1}), ZeroDivisionError),
        ("core error", lambda reg: reg.register(None), RuntimeError),
        ("unknown profile", lambda reg: reg.set_profile("x"), ValueError),
        ("unknown model", lambda reg: reg.can_write("Nope", None), RuntimeError),
        ("bad ctx", lambda reg: reg.can_write("User", "ctx"), TypeError),
        ("bad config", lambda reg: reg.resolve_datasource("User", {"sources": {"default": "x"}}), RuntimeError),
        ("refused inner claim", lambda reg: inside_shared(reg, lambda: reg.clear_fns()), RuntimeError),
    ]

    def test_claim_is_free_after_a_failure(self):
        for name, call, error in self.FAILING:
            with self.subTest(name):
                reg = registry(USER)
                with self.assertRaises(error):
                    call(reg)
                # The exclusive claim succeeds only on a word with no claim left behind.
                reg.set_profile("text2query")
                reg.register(NOTE)
                self.assertEqual(reg.profile(), "text2query")


class Threads(unittest.TestCase):
    """A second thread runs while the first one waits inside a method (the wait lets go of the GIL)."""

    def run_blocked(self, reg, outer):
        entered, leave = threading.Event(), threading.Event()
        failures = []

        def block():
            entered.set()
            if not leave.wait(10):
                failures.append("never released")

        def body():
            try:
                outer(reg, block)
            except Exception as exc:  # reported by the main thread
                failures.append(exc)

        worker = threading.Thread(target=body)
        worker.start()
        self.assertTrue(entered.wait(10))
        return worker, leave, failures

    def finish(self, worker, leave, failures):
        leave.set()
        worker.join(10)
        self.assertFalse(worker.is_alive())
        self.assertEqual(failures, [])

    def test_writer_refused_while_a_reader_runs(self):
        reg = registry(USER)
        worker, leave, failures = self.run_blocked(reg, inside_shared)
        try:
            with self.assertRaises(RuntimeError) as caught:
                reg.register(NOTE)
            self.assertEqual(str(caught.exception), BORROWED)
            self.assertTrue(reg.has("User"))
            self.assertEqual(reg.readable_fields("User", None), None)
        finally:
            self.finish(worker, leave, failures)
        reg.register(NOTE)

    def test_everyone_refused_while_a_writer_runs(self):
        reg = registry(USER)
        worker, leave, failures = self.run_blocked(reg, inside_exclusive)
        try:
            for call, text in [(lambda: reg.has("User"), MUTABLY_BORROWED),
                               (lambda: reg.list(), MUTABLY_BORROWED),
                               (lambda: reg.set_fn("f", len), BORROWED)]:
                with self.assertRaises(RuntimeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), text)
            self.assertEqual(quarnel_py.Registry().list(), [])
        finally:
            self.finish(worker, leave, failures)
        self.assertTrue(reg.has("Hooked"))


if __name__ == "__main__":
    unittest.main()
