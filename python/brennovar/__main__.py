"""python3.10 -m brennovar run [OPTIONS] SCRIPT|DIR|ZIP|-m MODULE|-c COMMAND [ARGS]:
runs a program profiled as one job, as python3.10 would run it with those
interpreter options.

Three stages. This front end (also reached from ./brennovar) sets the
environment and starts the interpreter on the compiled entry point
(_entry.py) with the library preloaded. In that interpreter the site hook
(_site/sitecustomize.py) starts the profiler before the first frame runs, so
the entry point's frame is the root of every recorded call stack. The entry
point then places the program as the interpreter would (_prepare) and ends
an uncaught exception as the interpreter would (_uncaught)."""

import os
import sys

ENTRY_POINT = "__magic_brennovar_profile"
_STAGE = "__BRENNOVAR_LAUNCHER_PRELOADED"
# Set in every process of a profiled tree; a run started inside one starts a
# tree of its own.
_IPC_DIRECTORY = "__BRENNOVAR_IPC_DIRECTORY"
# The report folder of the tree's top-level run: a run started inside the tree
# that would write there gets a folder of its own.
_TREE_OUTPUT = "__BRENNOVAR_TREE_OUTPUT_PATH"
# What PYTHONPATH was before start-up put its own directories in front: "+" and
# the value, or "-" for none. Kept in step with the launcher and tree_start.c.
_GIVEN_PATH = "__BRENNOVAR_PYTHONPATH"
_HERE = os.path.dirname(os.path.abspath(__file__))
_PYTHON_DIR = os.path.dirname(_HERE)
SITE_DIR = os.path.join(_HERE, "_site")
ENTRY_SOURCE = os.path.join(_HERE, "_entry.py")
ENTRY_FILE = os.path.join(_HERE, "__pycache__", "_entry.launch.pyc")
# What every profiled process imports from here (kept in step with ./brennovar).
_MODULES = [os.path.join(_HERE, name) for name in ("__init__.py", "__main__.py", "api.py", "_child.py")] + [
    os.path.join(SITE_DIR, "sitecustomize.py"), os.path.join(_PYTHON_DIR, "sitecustomize.py")]
_USAGE = ("usage: {} run [OPTIONS] SCRIPT|DIR|ZIP [ARGS...]\n       {} run [OPTIONS] -m MODULE [ARGS...]\n"
          "       {} run [OPTIONS] -c COMMAND [ARGS...]\nOPTIONS are python3.10's, except -E, -I and -S")

# python3.10's options: those in _WITH_VALUE take the rest of their word or
# the next word; -c and -m end the options. Anything python3.10 does not know
# is left to it, so that it says what is wrong as it would.
_WITH_VALUE = "WX"
_INFO = "hV?"
# Kept in step with ./brennovar.
_REFUSED = {
    "E": "it ignores PYTHONPATH, through which the profiler starts",
    "I": "it ignores PYTHONPATH, through which the profiler starts",
    "S": "it skips the site module, which starts the profiler",
}

_launcher_main = None


# ------------------------------------------------------------------ front end

def _usage():
    shell = os.path.join(os.path.dirname(_PYTHON_DIR), "brennovar")
    prog = shell if os.path.exists(shell) else "{} -m brennovar".format(sys.executable)
    print(_USAGE.format(prog, prog, prog), file=sys.stderr)
    return 2


def _valid_target(args):
    if not args:
        return False
    if args[0] in ("-m", "-c"):
        return len(args) >= 2
    return args[0] == "-" or not args[0].startswith("-")


class _Refused(Exception):
    pass


def _split_options(args):
    """Splits `run`'s arguments as python3.10 reads its own: the interpreter's
    options as given, the program (SCRIPT ARGS, -m MODULE ARGS or -c COMMAND
    ARGS), and the single-letter options seen. A word that ends in -c or -m
    (-uc, -mpkg) gives its other letters to the options."""
    options, letters = [], []
    i = 0
    while i < len(args):
        word = args[i]
        if word == "--check-hash-based-pycs":
            options += args[i:i + 2]
            i += 2
            continue
        if word == "--":
            options.append(word)
            i += 1
            break
        if word.startswith("--"):
            options.append(word)
            letters.append(word)
            i += 1
            continue
        if not word.startswith("-") or word == "-":
            break
        i += 1
        for j in range(1, len(word)):
            letter = word[j]
            if letter in _REFUSED:
                raise _Refused("brennovar: {} cannot be used: {}".format("-" + letter, _REFUSED[letter]))
            if letter in "cm":
                if j > 1:
                    options.append(word[:j])
                rest = word[j + 1:]
                return options, ["-" + letter] + ([rest] if rest else []) + args[i:], letters
            letters.append(letter)
            if letter in _WITH_VALUE:
                if j + 1 == len(word) and i < len(args):
                    options += [word, args[i]]
                    i += 1
                    break
                options.append(word)
                break
        else:
            options.append(word)
    return options, args[i:], letters


def _library_path():
    return os.environ.get("BRENNOVAR_LIBRARY") or os.path.join(
        os.path.dirname(_PYTHON_DIR), "build", "release", "libbrennovar_profiler.so")


def _entry_file():
    """The compiled entry point, written again (with the modules' compiled
    forms) when a source is newer or another interpreter version wrote it."""
    from importlib.util import MAGIC_NUMBER
    try:
        written = os.stat(ENTRY_FILE).st_mtime_ns
        if all(os.stat(source).st_mtime_ns < written for source in [ENTRY_SOURCE] + _MODULES):
            with open(ENTRY_FILE, "rb") as f:
                if f.read(4) == MAGIC_NUMBER:
                    return ENTRY_FILE
    except OSError:
        pass
    _compile_modules()
    import marshal
    with open(ENTRY_SOURCE, "rb") as f:
        source = f.read()
    code = compile(source, ENTRY_SOURCE, "exec", dont_inherit=True).replace(co_name=ENTRY_POINT)
    # The interpreter reads a start-up file's code after a 16-byte header and
    # checks only the magic number.
    data = MAGIC_NUMBER + bytes(12) + marshal.dumps(code)
    os.makedirs(os.path.dirname(ENTRY_FILE), exist_ok=True)
    temporary = "{}.{}".format(ENTRY_FILE, os.getpid())
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, ENTRY_FILE)
    return ENTRY_FILE


def _compile_modules():
    """Writes the compiled forms of what every profiled process imports from
    here, whatever PYTHONDONTWRITEBYTECODE says: otherwise each process
    compiles them anew."""
    import py_compile
    for source in _MODULES:
        for level in (0, 1, 2):  # plain, -O and -OO
            try:
                py_compile.compile(source, doraise=True, optimize=level,
                                   invalidation_mode=py_compile.PycInvalidationMode.TIMESTAMP)
            except (OSError, py_compile.PyCompileError):
                pass  # the interpreter compiles it as it would


def _same_path(a, b):
    return os.path.abspath(a) == os.path.abspath(b) or os.path.realpath(a) == os.path.realpath(b)


def _launch_environment(environ, library):
    env = dict(environ)
    output = env.setdefault("BRENNOVAR_OUTPUT_PATH", os.path.join(os.getcwd(), "brennovar-report"))
    outer = env.get(_TREE_OUTPUT)
    if env.pop(_IPC_DIRECTORY, None) is not None and outer and output and _same_path(output, outer):
        # Inside a profiled run, whose report would replace this one's.
        env["BRENNOVAR_OUTPUT_PATH"] = "{}-nested-{}".format(os.path.abspath(outer), os.getpid())
    env["BRENNOVAR_LIBRARY"] = library
    preload = [p for p in env.get("LD_PRELOAD", "").split(":") if p and p != library]
    env["LD_PRELOAD"] = ":".join([library] + preload)
    # The site hook takes both directories off again and puts back what was given.
    given = env.get("PYTHONPATH")
    env[_GIVEN_PATH] = "-" if given is None else "+" + given
    env["PYTHONPATH"] = os.pathsep.join([SITE_DIR, _PYTHON_DIR] + ([given] if given else []))
    env[_STAGE] = "1"
    return env


def main(argv):
    if len(argv) < 2 or argv[0] != "run":
        return _usage()
    try:
        options, program, letters = _split_options(argv[1:])
    except _Refused as refusal:
        print(refusal, file=sys.stderr)
        return 2
    if not _valid_target(program):
        if program or not any(o in _INFO or o in ("--help", "--version") for o in letters):
            return _usage()
        # Help and version end python3.10 before any program would run.
        os.execv(sys.executable, [sys.executable] + options)
    library = _library_path()
    if not os.path.exists(library):
        sys.exit("brennovar: profiler library not found at {} (run scripts/build release)".format(library))
    # The allocator must be in place before the interpreter starts, so the
    # program runs in a new interpreter started with the library preloaded.
    os.execve(sys.executable, [sys.executable] + options + [_entry_file()] + program,
              _launch_environment(os.environ, library))


# ------------------------------------------------- in the profiled interpreter

def _script_opens(args):
    """Whether the program can start: a script that cannot be read ends the
    run before profiling does, as python3.10 ends it before running anything."""
    if not _valid_target(args) or args[0] in ("-m", "-c", "-") or _path_importer(_absolute(args[0])):
        return True
    try:
        with open(args[0], "rb"):
            return True
    except OSError:
        return False


def start_profiling():
    """Starts the profiler in single-job mode (the site hook's call)."""
    # The report goes where the user meant when the run started, whatever
    # directory the program moves to.
    output = os.environ.get("BRENNOVAR_OUTPUT_PATH")
    if output and not os.path.isabs(output):
        output = os.environ["BRENNOVAR_OUTPUT_PATH"] = os.path.abspath(output)
    if output:
        os.environ[_TREE_OUTPUT] = output
    else:
        os.environ.pop(_TREE_OUTPUT, None)
    from brennovar import api
    setup = api._load_module("_brennovar_setup")
    for name in api.MODULE_NAMES[1:]:
        api._load_module(name)
    setup.brennovar_initialize(setup.InitializationMode.ParentProcessSingleJob)


def site_hook():
    """Run while the site module starts the launched interpreter."""
    if os.environ.pop(_STAGE, None) == "1" and _script_opens(sys.argv[1:]):
        _show_program_command()
        start_profiling()


_option_letters = None


def _show_program_command():
    """sys.orig_argv as python3.10 started with the user's options and
    program would hold it: the entry point's file taken out. The job takes
    its command from there."""
    global _option_letters
    if _option_letters is not None:
        return
    given = sys.orig_argv[:len(sys.orig_argv) - len(sys.argv)] + sys.argv[1:]
    try:
        _, _, _option_letters = _split_options(given[1:])
    except _Refused:
        _option_letters = []
    sys.orig_argv = given


def _absolute(path):
    # As the interpreter makes the script's path absolute: joined, not normalised.
    return os.path.join(os.getcwd(), path)


def _path_importer(path):
    # As the interpreter decides whether a path is a directory or archive to
    # run __main__ from, caching the answer as it does.
    cache = sys.path_importer_cache
    if path in cache:
        return cache[path]
    cache[path] = None
    for hook in sys.path_hooks:
        try:
            importer = hook(path)
        except ImportError:
            continue
        cache[path] = importer
        return importer
    return None


class _Target:
    function = type(_usage)
    module = None
    alter_argv = False
    run_module = None
    source = None
    code = None
    error = None
    interactive = False
    filename = None
    namespace = None


def _as_file_source(data):
    """The source as the interpreter's file reader sees it: a line is cut at
    its first NUL byte, line end included (compile() refuses NUL bytes)."""
    if b"\0" not in data:
        return data
    import re
    parts = re.split(rb"(\r\n|\r|\n)", data)
    lines = [parts[i] + (parts[i + 1] if i + 1 < len(parts) else b"") for i in range(0, len(parts), 2)]
    return b"".join(line[:line.index(b"\0")] if b"\0" in line else line for line in lines)


def _is_compiled(path, data):
    # As the interpreter tells a compiled file: by its name, or by the first
    # half of the magic number. (From the import system's own module: the
    # importlib package would import more into the program's process.)
    from _frozen_importlib_external import MAGIC_NUMBER
    return path.endswith(".pyc") or data[:2] == MAGIC_NUMBER[:2]


def _load_compiled(target, data):
    from _frozen_importlib_external import MAGIC_NUMBER
    if len(data) < 16:
        target.error = EOFError("EOF read where not expected")
    elif data[:4] != MAGIC_NUMBER:
        target.error = RuntimeError("Bad magic number in .pyc file")
    else:
        import marshal
        try:
            target.code = marshal.loads(data[16:])
        except Exception:
            target.code = None
        if type(target.code) is not type(_usage.__code__):
            target.code = None
            target.error = RuntimeError("Bad code object in .pyc file")


def _fresh_main_module():
    # What the interpreter's own __main__ holds before it runs a program.
    module = type(sys)("__main__")
    module.__annotations__ = {}
    module.__builtins__ = sys.modules["builtins"]
    import _frozen_importlib  # what importlib.machinery holds, without importing it
    module.__loader__ = _frozen_importlib.BuiltinImporter
    return module


def _prepare():
    """Places the program as python3.10 would: a fresh __main__, sys.argv,
    sys.path[0] and, for a script, an absolute __file__ with its loader."""
    global _launcher_main
    args = sys.argv[1:]
    if not _valid_target(args):
        sys.exit(_usage())
    if os.environ.pop(_STAGE, None) == "1" and _script_opens(args) and "_brennovar_setup" not in sys.modules:
        _show_program_command()
        start_profiling()  # the site hook did not run
    _show_program_command()
    target = _Target()
    main = _fresh_main_module()
    if args[0] == "-m":
        import runpy
        sys.argv = ["-m"] + args[2:]
        sys.path[0] = os.getcwd()
        target.module, target.alter_argv, target.run_module = args[1], True, runpy._run_module_as_main
    elif args[0] == "-c":
        sys.argv = ["-c"] + args[2:]
        sys.path[0] = ""
        target.source, target.filename, target.namespace = args[1], "<string>", main.__dict__
    elif args[0] == "-":
        sys.argv = list(args)
        sys.path[0] = ""
        if sys.stdin is not None and sys.stdin.isatty():
            target.interactive, target.namespace = True, main.__dict__
        else:
            # The program from standard input, read whole before it runs, as
            # the interpreter reads a file that is not a terminal. -x skips a
            # line of a file only, not of standard input.
            main.__file__ = "<stdin>"
            main.__cached__ = None
            data = sys.stdin.buffer.read() if sys.stdin is not None else b""
            target.source, target.filename, target.namespace = _as_file_source(data), "<stdin>", main.__dict__
    else:
        path = _absolute(args[0])
        sys.argv = list(args)
        if _path_importer(path) is not None:
            import runpy
            sys.path[0] = path
            target.module, target.run_module = "__main__", runpy._run_module_as_main
        else:
            sys.path[0] = os.path.dirname(os.path.realpath(path))
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError as e:
                print("{}: can't open file {!r}: [Errno {}] {}".format(sys.executable, path, e.errno, e.strerror),
                      file=sys.stderr)
                sys.exit(2)
            import _frozen_importlib_external
            if _is_compiled(args[0], data):
                _load_compiled(target, data)
                main.__loader__ = _frozen_importlib_external.SourcelessFileLoader("__main__", path)
            else:
                if "x" in _option_letters:
                    # As -x does: the first line goes, its line break stays.
                    newline = data.find(b"\n")
                    data = data[newline:] if newline >= 0 else b""
                target.source = _as_file_source(data)
                main.__loader__ = _frozen_importlib_external.SourceFileLoader("__main__", path)
            main.__file__ = path
            main.__cached__ = None
            target.filename, target.namespace = path, main.__dict__
    # The launcher's own module stays alive for the entry point's frame.
    _launcher_main = sys.modules["__main__"]
    sys.modules["__main__"] = main
    return target


def _compile(source, filename):
    # The compiler's nesting limit is the recursion limit less the depth it
    # starts at: the frames below (the entry point's and this one) and the
    # call into compile(), which a plain run has not.
    frame, depth = sys._getframe(), 1
    while frame is not None:
        frame, depth = frame.f_back, depth + 1
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(limit + depth)
    try:
        return compile(source, filename, "exec", dont_inherit=True)
    finally:
        sys.setrecursionlimit(limit)


_compiler_code = None


def _program_compiler(filename):
    """compile() for the program, run in a frame of the program's own file
    (<module>, line 0: before its first line), so that what compiling takes,
    which is the peak of a large program that holds little, is charged to the
    program rather than to the launcher."""
    global _compiler_code
    code = _compile.__code__
    size = len(code.co_code)
    _compiler_code = code.replace(co_filename=filename, co_name="<module>", co_firstlineno=0,
                                  co_linetable=bytes(b for at in range(0, size, 254) for b in (min(254, size - at), 0)))
    return _Target.function(_compiler_code, {"compile": compile, "sys": sys})


def _interact(namespace):
    """The interactive prompt, as python3.10 gives it for a terminal."""
    import code
    try:
        import readline  # noqa: F401 (line editing, as the interpreter's prompt has)
    except ImportError:
        pass
    banner = "" if sys.flags.quiet else 'Python {} on {}\nType "help", "copyright", "credits" or "license" ' \
        "for more information.".format(sys.version, sys.platform)
    code.InteractiveConsole(namespace, filename="<stdin>").interact(banner=banner, exitmsg="")


def _without_frame(tb, code_name):
    if tb is not None and tb.tb_frame.f_code.co_name == code_name:
        return tb.tb_next
    return tb


def _uncaught(exc):
    """Ends the run after an uncaught exception as the interpreter would:
    sys.excepthook shows it without the entry point's frame, the process
    exits with status 1, or by SIGINT for a KeyboardInterrupt. The exit hook
    writes the report before either. Under -i the interactive prompt follows
    instead, and a SystemExit is shown like any exception."""
    tb = _without_frame(exc.__traceback__, ENTRY_POINT)
    if tb is not None and tb.tb_frame.f_code is _compiler_code:
        tb = tb.tb_next  # the program's compiling, which has no frame under the interpreter
    exc.__traceback__ = tb
    sys.last_type, sys.last_value, sys.last_traceback = type(exc), exc, tb
    hook = getattr(sys, "excepthook", None)
    if hook is None:
        print("sys.excepthook is missing", file=sys.stderr)
        sys.__excepthook__(type(exc), exc, tb)
    else:
        try:
            hook(type(exc), exc, tb)
        except SystemExit:
            raise
        except BaseException as error:
            print("Error in sys.excepthook:", file=sys.stderr)
            sys.__excepthook__(type(error), error, _without_frame(error.__traceback__, "_uncaught"))
            print("\nOriginal exception was:", file=sys.stderr)
            sys.__excepthook__(type(exc), exc, tb)
    if sys.flags.inspect:
        return
    if type(exc) is KeyboardInterrupt:
        _exit_by_sigint_after_finalizing()
        return
    raise SystemExit(1)


def _exit_by_sigint_after_finalizing():
    # The entry point then returns normally; the exit hook writes the report
    # and the interpreter, having finalised, ends the process by SIGINT.
    from brennovar import api
    api._exit_by_sigint = True
    api._set_unhandled_keyboard_interrupt()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
