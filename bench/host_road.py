#!/usr/bin/env python3
"""The planning road as a host walks it through quarnel_py, timed side by side with a floor.

For every case the module is called with the inputs of bench/road.json (the same ones the C++
benchmarks use), and its result is dumped to JSON text once. The floor is the time json.loads takes
to build the very same result objects from that text: what the host would pay anyway to receive
the result from any JSON-speaking service. Module and floor are timed in alternation, many
repetitions each, and the table shows the medians and their ratio (module / floor); the ratio is the
figure to compare between machines, since absolute times vary.

Run from anywhere: bench/host_road.py (or python3 bench/host_road.py). It uses the module in
build/core-py (or $QUARNEL_BUILD/core-py) and, when the running interpreter cannot load it, starts
again under the interpreter the module was built against (named in build/python313).
"""

import argparse
import json
import os
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("QUARNEL_BUILD", ROOT / "build"))
ROAD = Path(__file__).resolve().parent / "road.json"
REEXEC_MARK = "QUARNEL_HOST_ROAD_REEXEC"


def import_module():
    sys.path.insert(0, str(BUILD / "core-py"))
    try:
        import quarnel_py
        return quarnel_py
    except ImportError as error:
        interpreter = BUILD / "python313"
        if interpreter.exists() and not os.environ.get(REEXEC_MARK):
            python = interpreter.read_text().strip()
            os.environ[REEXEC_MARK] = "1"
            os.execv(python, [python, "-B", *sys.argv])
        sys.exit(f"cannot import quarnel_py from {BUILD / 'core-py'} ({error}); build it with scripts/build")


# --- The inputs: the same formulas as bench/road.cpp. -------------------------------------------------

def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def book(i):
    return {"_id": f"b{i:04d}", "title": f"Book {i}", "price": i % 97, "rating": (i % 50) / 10,
            "published": i % 3 != 0, "tags": [f"t{i % 7}", "all"], "meta": {"pages": 100 + i, "lang": "en"},
            "authorId": f"a{i % 20}", "createdBy": "m1" if i % 2 else "m2"}


def book_row(i):
    doc = book(i)
    return {"_id": doc["_id"], "title": doc["title"], "price": doc["price"], "rating": doc["rating"],
            "published": 1 if doc["published"] else 0, "tags": compact(doc["tags"]), "meta": compact(doc["meta"]),
            "__present": ",_id,meta,price,published,rating,tags,title,"}


def projected_keys(command):
    """The keys a command's projection keeps: its "projection", or the last stage's "$project"."""
    projection = command.get("projection")
    stages = command.get("pipeline")
    if stages and "$project" in stages[-1]:
        projection = stages[-1]["$project"]
    return [key for key, keep in (projection or {}).items() if keep]


class Road:
    def __init__(self, quarnel_py):
        self.doc = json.loads(ROAD.read_text(encoding="utf-8"))
        self.reg = quarnel_py.Registry()
        for model in self.doc["models"]:
            self.reg.register(model)
        self.reg.set_fn("label", lambda doc: f"{doc.get('title')} ({doc.get('price')})")
        self.ctx = self.doc["ctx"]
        self.rows = self.doc["rows"]

    def plan(self, name):
        query = self.doc["queries"][name]
        return self.reg.plan_query(query["gql"], query["params"], self.ctx)

    def cases(self):
        """(name, call) for every case; a call that the module refuses is reported, not timed."""
        reg, ctx = self.reg, self.ctx
        out = [("GQL parse (inject_depends)", lambda: reg.inject_depends(self.doc["parse"]))]
        for name in ("plain", "relations_paging", "relation_predicate", "grouped"):
            query = self.doc["queries"][name]
            out.append((f"plan_query {name}",
                        lambda q=query: reg.plan_query(q["gql"], q["params"], ctx)))
        find = self.plan("plain")["commands"][0]
        aggregate = self.plan("grouped")["commands"][0]
        for kind, command in (("find", find), ("aggregate", aggregate)):
            for backend in self.doc["backends"]:
                out.append((f"dialect_translate {kind} {backend}",
                            lambda b=backend, c=command: reg.dialect_translate(b, c)))
        shape = reg.dialect_translate("sqlite", find)["stmts"][0]["rowShape"]
        rows = [book_row(i) for i in range(self.rows)]
        out.append((f"restore_rows {self.rows} rows", lambda: reg.restore_rows(shape, rows)))
        computed = self.plan("computed")
        keys = projected_keys(computed["commands"][0])
        items = [{k: v for k, v in book(i).items() if k in keys} for i in range(self.rows)]
        postprocess = computed["postprocess"]
        out.append((f"prepare_query {self.rows} docs", lambda: reg.prepare_query(postprocess, items, ctx)))
        return out


# --- Timing. ---------------------------------------------------------------------------------------

def per_call(fn, number):
    start = time.perf_counter_ns()
    for _ in range(number):
        fn()
    return (time.perf_counter_ns() - start) / number


def calibrate(fn, target_ns):
    """Calls per repetition so that one repetition lasts about `target_ns`."""
    number = 1
    while True:
        spent = per_call(fn, number) * number
        if spent >= target_ns / 4 or number >= 1 << 20:
            return max(1, int(number * target_ns / max(spent, 1)))
        number *= 4


def measure(call, repeat, target_ns):
    result = call()
    text = json.dumps(result, ensure_ascii=False)
    if json.loads(text) != result:
        raise RuntimeError("the result does not survive a JSON round trip, so it has no floor")
    floor = lambda: json.loads(text)  # noqa: E731
    n_module = calibrate(call, target_ns)
    n_floor = calibrate(floor, target_ns)
    module_ns, floor_ns = [], []
    for _ in range(repeat):
        module_ns.append(per_call(call, n_module))
        floor_ns.append(per_call(floor, n_floor))
    return statistics.median(module_ns), statistics.median(floor_ns), len(text)


def show_time(ns):
    return f"{ns / 1000:10.1f}" if ns < 10_000_000 else f"{ns / 1000:10.0f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=51, help="repetitions per case (default 51)")
    parser.add_argument("--target-ms", type=float, default=2.0, help="length of one repetition (default 2 ms)")
    parser.add_argument("--only", default="", help="run only the cases whose name contains this text")
    parser.add_argument("--aim", type=float, default=2.0, help="ratio above which a case is marked (default 2)")
    args = parser.parse_args()
    quarnel_py = import_module()

    road = Road(quarnel_py)
    print(f"quarnel_py road vs json.loads floor: median of {args.repeat} repetitions, "
          f"Python {sys.version.split()[0]}")
    header = f"{'case':38} {'module us':>10} {'floor us':>10} {'ratio':>7}  {'result bytes':>12}"
    print(header)
    print("-" * len(header))
    above = 0
    for name, call in road.cases():
        if args.only and args.only not in name:
            continue
        try:
            module_ns, floor_ns, size = measure(call, args.repeat, args.target_ms * 1e6)
        except RuntimeError as error:  # the module reports a refusal as RuntimeError
            print(f"{name:38} {'refused':>10}  {str(error)[:60]}")
            continue
        ratio = module_ns / floor_ns
        mark = "  *" if ratio > args.aim else ""
        above += ratio > args.aim
        print(f"{name:38} {show_time(module_ns)} {show_time(floor_ns)} {ratio:7.2f}  {size:12d}{mark}")
    if above:
        print(f"* above {args.aim:g}x the floor: {above} case(s)")


if __name__ == "__main__":
    main()
