"""Starts the profiler for `brennovar run` while the interpreter starts up,
before the program's first frame. Only an interpreter started by the
launcher has this directory on its path, and it takes it and the package's
directory off, so the program and its children do not see them. The site
customisation this one shadows (other than the children's) still runs, first.

Every import here is start-up time of the profiled program: the import
system's own modules, loaded before any site hook, do the work of
importlib.machinery and importlib.util."""

import os
import sys


_HERE = os.path.dirname(os.path.abspath(__file__))
# The package's own directory holds the site hook of a profiled tree's
# children, which has nothing to do in the process that starts the tree.
_CHILDREN_HOOK = os.path.dirname(os.path.dirname(_HERE))


def _forget_our_directories():
    # The launcher put this directory and the package's in front of
    # PYTHONPATH and said what it was before: the program sees that, and
    # sys.path as it would be (the package stays imported).
    from brennovar._child import forget_directory
    given = os.environ.pop("__BRENNOVAR_PYTHONPATH", None)
    value = given[1:] if given is not None and given.startswith("+") else None
    for ours in (_HERE, _CHILDREN_HOOK):
        forget_directory(os.path.realpath(ours), value)
    if given is None:
        return
    if value is not None:
        os.environ["PYTHONPATH"] = value
    else:
        os.environ.pop("PYTHONPATH", None)


def _run_shadowed():
    import _frozen_importlib
    import _frozen_importlib_external
    path = [p for p in sys.path if os.path.abspath(p or os.curdir) != _CHILDREN_HOOK]
    spec = _frozen_importlib_external.PathFinder.find_spec("sitecustomize", path)
    if spec is None or spec.loader is None:
        return
    module = _frozen_importlib.module_from_spec(spec)
    sys.modules["sitecustomize"] = module
    try:
        spec.loader.exec_module(module)
    except Exception as err:
        print("Error in sitecustomize; set PYTHONVERBOSE for traceback:\n{}: {}".format(
            type(err).__name__, err), file=sys.stderr)


_forget_our_directories()
_run_shadowed()
from brennovar import __main__ as _launcher  # noqa: E402
_launcher.site_hook()
del _launcher
