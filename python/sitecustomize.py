"""Profiles Python children of a profiled process (see brennovar._child); any
other process notices nothing. The site customisation this one shadows still runs."""

import os


def _brennovar_child():
    if "__BRENNOVAR_IPC_DIRECTORY" in os.environ:
        from brennovar import _child
        _child.bootstrap()


def _run_shadowed():
    import importlib.machinery
    import sys
    here = os.path.dirname(os.path.abspath(__file__))
    path = [p for p in sys.path if os.path.abspath(p or os.curdir) != here]
    spec = importlib.machinery.PathFinder.find_spec("sitecustomize", path)
    if spec is None or spec.loader is None:
        return
    import importlib.util
    module = importlib.util.module_from_spec(spec)
    sys.modules["sitecustomize"] = module
    spec.loader.exec_module(module)


_brennovar_child()
_run_shadowed()
