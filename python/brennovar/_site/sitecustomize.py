"""Starts the profiler for `brennovar run` while the interpreter starts up,
before the program's first frame. Only an interpreter started by the
launcher has this directory on its path, and it takes it off at once, so
the program and its children do not see it. The site customisation this
one shadows still runs, first."""

import os
import sys


def _forget_this_directory():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != here]
    path = os.environ.get("PYTHONPATH")
    if path is not None:
        rest = [p for p in path.split(os.pathsep) if os.path.abspath(p or os.curdir) != here]
        if rest:
            os.environ["PYTHONPATH"] = os.pathsep.join(rest)
        else:
            del os.environ["PYTHONPATH"]


def _run_shadowed():
    import importlib.machinery
    spec = importlib.machinery.PathFinder.find_spec("sitecustomize", sys.path)
    if spec is None or spec.loader is None:
        return
    import importlib.util
    module = importlib.util.module_from_spec(spec)
    sys.modules["sitecustomize"] = module
    try:
        spec.loader.exec_module(module)
    except Exception as err:
        print("Error in sitecustomize; set PYTHONVERBOSE for traceback:\n{}: {}".format(
            type(err).__name__, err), file=sys.stderr)


_forget_this_directory()
_run_shadowed()
from brennovar import __main__ as _launcher  # noqa: E402
_launcher.site_hook()
del _launcher
