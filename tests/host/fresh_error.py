"""A new exception for every raise of a configured error, as a real library raises.

Raising one stored instance again and again would chain every raise's traceback and context
onto that instance, which a memory check reads as a leak of the code under test. `last` is
the instance made most recently, for tests that check an error passes unchanged.
"""

import copy

last = None


def fresh(error):
    """A new instance like `error` (an exception instance, or a class to instantiate): the
    same type, arguments, attributes and cause, without a traceback or context."""
    global last
    if isinstance(error, type):
        last = error()
        return last
    try:
        last = copy.copy(error)  # through the type's own initialiser
    except TypeError:  # an initialiser whose parameters are not the arguments
        last = type(error).__new__(type(error), *error.args)
        last.__dict__.update(error.__dict__)
    if error.__cause__ is not None:
        last.__cause__ = error.__cause__
    return last


def is_raised(raised, configured):
    """Whether `raised` is the instance a stand-in made last, from the `configured` error."""
    return raised is last and type(raised) is type(configured)
