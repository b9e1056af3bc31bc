"""Runs bad-input cases (bad_inputs.py) in this process and reports on its standard output,
one flushed line each: "start <id>" before a case, "pass <id>\t<outcome>" or
"fail <id>\t<reason>" after it, and "done" at the end. What the nodes print goes elsewhere.

    campaign_child.py --work DIR --slice I/N [--after ID]   every N-th case from the I-th,
                                                            after ID when given
    campaign_child.py --work DIR --case ID                  one case

The system temporary folder is DIR/tmp, private to this child; a case that leaves anything
there fails.
"""

import argparse
import gc
import io
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--slice")
    parser.add_argument("--after")
    parser.add_argument("--case")
    args = parser.parse_args()

    report = os.fdopen(os.dup(1), "w", buffering=1, encoding="utf-8", errors="backslashreplace")
    quiet = os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 1)  # ffmpeg and other children of the nodes write nowhere
    work = Path(args.work)
    systmp = work / "tmp"
    systmp.mkdir(parents=True, exist_ok=True)

    sys.path[:0] = [str(TESTS), str(TESTS / "fakes")]
    from childenv import park_preload
    import pack

    park_preload()  # only Python children get the sanitizer preload back
    pack.install(work / "pack")
    tempfile.tempdir = str(systmp)
    os.environ["TMPDIR"] = str(systmp)
    import bad_inputs

    cases = bad_inputs.cases(work / "case")
    if args.case is not None:
        cases = [c for c in cases if c.id == args.case]
        if not cases:
            print(f"fail {args.case}\tno such case", file=report)
    else:
        index, count = map(int, args.slice.split("/"))
        cases = cases[index::count]
        if args.after is not None:
            ids = [c.id for c in cases]
            cases = cases[ids.index(args.after) + 1:]

    # Objects alive now are left out of every later collection, which then only looks at
    # what the last case made.
    gc.collect()
    gc.freeze()
    unraisable = []
    sys.unraisablehook = lambda report_: unraisable.append(
        f"{report_.exc_type.__name__} ({report_.err_msg or 'ignored'})")
    for case in cases:
        print(f"start {case.id}", file=report)
        began = time.perf_counter()
        sys.stdout = io.StringIO()
        try:
            passed, outcome = bad_inputs.run_case(case, work / "case")
        finally:
            sys.stdout = sys.__stdout__
        gc.collect()
        gc.freeze()
        if unraisable:
            passed, outcome = False, f"{outcome}; unraisable: {'; '.join(unraisable)}"
            unraisable.clear()
        left = sorted(os.listdir(systmp))
        if left:
            passed, outcome = False, f"{outcome}; left in the temporary folder: {left[:5]}"
            shutil.rmtree(systmp)
            systmp.mkdir()
        took = time.perf_counter() - began
        print(f"{'pass' if passed else 'fail'} {case.id}\t{outcome}\t{took:.4f}", file=report)
    bad_inputs.stop_server()
    print("done", file=report)
    report.flush()


if __name__ == "__main__":
    main()
