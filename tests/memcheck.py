"""Measures what a piece of work leaves behind: resident memory and the objects the garbage
collector tracks, counted per type, and fresh imports of a built module that are dropped
again."""

import gc
import importlib
import os
import sys
import weakref
from collections import Counter

_PAGE = os.sysconf("SC_PAGE_SIZE")


def resident():
    """Resident memory of this process in bytes (/proc/self/statm)."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * _PAGE


def type_counts():
    """The objects the garbage collector tracks, counted per type name, after a collection."""
    gc.collect()
    return Counter(f"{type(o).__module__}.{type(o).__qualname__}" for o in gc.get_objects())


def grown(before, after, bound):
    """The types whose count grew by more than `bound`, with their growth."""
    return {name: after[name] - before[name] for name in after
            if after[name] - before[name] > bound}


def growth(work, warmup, rounds, bound):
    """Runs `work` `warmup` times, then `rounds` times more; gives the types whose object
    count grew by more than `bound` over the second run, and the growth of resident memory in
    bytes. (The first count after the warm-up is thrown away: counting itself fills lazy
    caches of the abstract base classes on first use.)"""
    for _ in range(warmup):
        work()
    type_counts()
    before, memory = type_counts(), resident()
    for _ in range(rounds):
        work()
    after = type_counts()
    return grown(before, after, bound), resident() - memory


def import_and_drop(dotted, keep=()):
    """Runs the body of module `dotted` afresh and drops the new module again, leaving
    sys.modules, the package attribute, sys.path and the host's route table as they were.
    Gives weak references to the classes and functions the body made, and the new module's
    attributes named in `keep`."""
    import server

    package, _, child = dotted.rpartition(".")
    routes = server.PromptServer.instance.routes
    saved = sys.modules.get(dotted), getattr(sys.modules.get(package), child, None)
    saved_path, saved_routes = list(sys.path), list(routes._items)
    sys.modules.pop(dotted, None)
    try:
        module = importlib.import_module(dotted)
        made = [weakref.ref(value) for value in vars(module).values()
                if callable(value) and getattr(value, "__module__", None) == dotted]
        kept = [getattr(module, name) for name in keep]
        del module
    finally:
        sys.path[:] = saved_path
        routes._items[:] = saved_routes
        sys.modules.pop(dotted, None)
        if saved[0] is not None:
            sys.modules[dotted] = saved[0]
        if saved[1] is not None:
            setattr(sys.modules[package], child, saved[1])
        elif package in sys.modules and hasattr(sys.modules[package], child):
            delattr(sys.modules[package], child)
    return made, kept
