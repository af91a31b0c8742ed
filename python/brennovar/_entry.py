"""The entry point of `brennovar run`.

The launcher compiles this file into a start-up file whose code is named
__magic_brennovar_profile and starts the interpreter on it, so that this
module's frame is the only launcher frame below the program's own: reports
cut their call stacks there, and tracebacks leave it out. The rest of the
launcher lives in brennovar.__main__."""

import sys

from brennovar.__main__ import _interact, _prepare, _program_compiler, _uncaught

_target = _prepare()
try:
    if _target.module is not None:
        _target.run_module(_target.module, _target.alter_argv)
    elif _target.error is not None:
        raise _target.error
    elif _target.interactive:
        _interact(_target.namespace)
    else:
        # Run as a function, not through exec(), which would count as one
        # more level against the recursion limit.
        if _target.code is None:
            _target.code = _program_compiler(_target.filename)(_target.source, _target.filename)
        _target.function(_target.code, _target.namespace)()
except SystemExit as _exc:
    if not sys.flags.inspect:
        raise
    _uncaught(_exc)
except BaseException as _exc:
    _uncaught(_exc)
