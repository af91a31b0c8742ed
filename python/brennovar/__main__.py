"""python3.10 -m brennovar run SCRIPT [ARGS]: runs a script profiled as one job."""

import builtins
import io
import os
import sys
import types

from brennovar import api

_STAGE = "__BRENNOVAR_LAUNCHER_PRELOADED"
USAGE = "usage: python3.10 -m brennovar run SCRIPT [ARGS...]"


def _reexec_with_preload(argv):
    # The allocator must be in place before the interpreter starts, so the
    # real interpreter is started again with the library preloaded.
    env = dict(os.environ)
    library = api.library_path()
    if not os.path.exists(library):
        sys.exit("brennovar: profiler library not found at {} (run scripts/build)".format(library))
    env["BRENNOVAR_LIBRARY"] = library
    env["LD_PRELOAD"] = library
    env[_STAGE] = "1"
    env.setdefault("BRENNOVAR_OUTPUT_PATH", os.path.join(os.getcwd(), "brennovar-report"))
    python_path = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = python_path + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    os.execve(sys.executable, [sys.executable, "-m", "brennovar"] + argv, env)


def _initialize():
    setup = api._load_module("_brennovar_setup")
    for name in api.MODULE_NAMES[1:]:
        api._load_module(name)
    setup.brennovar_initialize(setup.InitializationMode.ParentProcessSingleJob)


def __magic_brennovar_profile(code, namespace):
    # Every call stack of the script passes this frame; reports cut above it.
    exec(code, namespace)


def _run(script, args):
    sys.argv = [script] + list(args)
    sys.path[0] = os.path.dirname(os.path.abspath(script))
    with io.open_code(script) as f:
        source = f.read()
    code = compile(source, script, "exec", dont_inherit=True)
    # The script runs as the real __main__ module, as under `python3.10 SCRIPT`.
    main_module = types.ModuleType("__main__")
    main_module.__file__ = script
    main_module.__builtins__ = builtins
    main_module.__cached__ = None
    sys.modules["__main__"] = main_module
    _initialize()
    try:
        __magic_brennovar_profile(code, main_module.__dict__)
    except SystemExit:
        raise
    except BaseException as exc:
        # Show the traceback as plain `python3.10 SCRIPT` would, without our frame.
        tb = exc.__traceback__
        while tb is not None and tb.tb_frame.f_code.co_filename == _run.__code__.co_filename:
            tb = tb.tb_next
        sys.excepthook(type(exc), exc.with_traceback(tb), tb)
        sys.exit(1)


def main(argv):
    if len(argv) < 2 or argv[0] != "run":
        print(USAGE, file=sys.stderr)
        return 2
    if os.environ.get(_STAGE) != "1":
        _reexec_with_preload(argv)
    os.environ.pop(_STAGE, None)
    script = argv[1]
    if not os.path.exists(script):
        print("{}: can't open file {!r}: [Errno 2] No such file or directory".format(sys.executable, script),
              file=sys.stderr)
        return 2
    _run(script, argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
