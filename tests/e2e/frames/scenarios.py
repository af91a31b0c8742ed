"""Programs that exercise the frame evaluator, run inside a profiled interpreter.

Each scenario checks, at many places, that the stack mirror agrees with the
interpreter (brennovar_assert_frame_correct) and that the exported line number
equals the frame's own f_lineno. The checks are written inline on one line
(`A(); eq(L(), F().f_lineno)`) because both must run in the frame under test.
"""

import asyncio
import ctypes
import os
import sys
import threading
import time

_LIB = ctypes.PyDLL(os.environ["BRENNOVAR_LIBRARY"])
L = _LIB.brennovar_get_current_line_number
L.restype = ctypes.c_int32
L.argtypes = []
A = _LIB.brennovar_assert_frame_correct
A.restype = None
A.argtypes = []
F = sys._getframe


def eq(got, want):
    if got != want:
        raise AssertionError(f"{got!r} != {want!r}")


def eval_frame_function():
    api = ctypes.pythonapi
    api.PyInterpreterState_Main.restype = ctypes.c_void_p
    api._PyInterpreterState_GetEvalFrameFunc.restype = ctypes.c_void_p
    api._PyInterpreterState_GetEvalFrameFunc.argtypes = [ctypes.c_void_p]
    current = api._PyInterpreterState_GetEvalFrameFunc(api.PyInterpreterState_Main())
    default = ctypes.cast(api._PyEval_EvalFrameDefault, ctypes.c_void_p).value
    return current, default


def mirror_depth():
    """Frames of the caller's stack that passed the evaluator: all but the
    main script's own frame, which started before initialisation."""
    f, n = F(1), 0
    while f is not None:
        n += 1
        f = f.f_back
    return n - 1


# ------------------------------------------------------------------ nested


def s_nested():
    eq(mirror_depth(), 2)

    def inner(n):
        A(); eq(L(), F().f_lineno)
        if n:
            r = inner(n - 1)
            A(); eq(L(), F().f_lineno)
            return r
        return "leaf"

    A(); eq(L(), F().f_lineno)
    eq(inner(6), "leaf")
    A(); eq(L(), F().f_lineno)

    # Multi-line expressions: each probe pair shares a physical line.
    values = [(L(), F().f_lineno),
              (A(),
               L(), F().f_lineno)[1:],
              inner(
                  2),
              (L(), F().f_lineno)]
    eq(values[0][0], values[0][1])
    eq(values[1][0], values[1][1])
    eq(values[3][0], values[3][1])
    A(); eq(L(), F().f_lineno)

    # Comprehensions, lambdas, class bodies and decorators have frames of their own.
    eq([L() == F().f_lineno for _ in range(3)], [True] * 3)
    probe = lambda: (A(), L(), F().f_lineno)
    _, got, want = probe()
    eq(got, want)

    class Body:
        A(); where = (L(), F().f_lineno)

    eq(Body.where[0], Body.where[1])

    def decorate(fn):
        A(); eq(L(), F().f_lineno)
        return fn

    @decorate
    def decorated():
        A(); return L(), F().f_lineno

    got, want = decorated()
    eq(got, want)

    # Code compiled at run time, seen for the first time here.
    ns = {}
    exec(compile("def fresh():\n    A(); return L(), F().f_lineno\n", "<fresh>", "exec"),
         {"A": A, "L": L, "F": F}, ns)
    eq(ns["fresh"](), (2, 2))
    A(); eq(L(), F().f_lineno)


# --------------------------------------------------------------- generators


def _sub_generator():
    for i in range(3):
        A(); eq(L(), F().f_lineno)
        yield i
    return "sub-done"


def _generator():
    A(); eq(L(), F().f_lineno)
    received = yield 1
    A(); eq(L(), F().f_lineno)
    eq(received, "sent")
    try:
        yield 2
    except KeyError as e:
        A(); eq(L(), F().f_lineno)
        yield e
    result = yield from _sub_generator()
    A(); eq(L(), F().f_lineno)
    eq(result, "sub-done")
    return "done"


def _resume(gen, value):
    # Resumed from a deeper call site than the first time.
    A(); eq(L(), F().f_lineno)
    return gen.send(value)


def s_generators():
    g = _generator()
    eq(next(g), 1)
    A(); eq(L(), F().f_lineno)
    eq(_resume(g, "sent"), 2)
    A(); eq(L(), F().f_lineno)
    err = KeyError("thrown")
    if g.throw(err) is not err:
        raise AssertionError("throw lost the exception")
    A(); eq(L(), F().f_lineno)
    eq(list(g), [0, 1, 2])
    A(); eq(L(), F().f_lineno)

    # An exception the generator does not catch comes out unchanged.
    def plain():
        yield 1
        A(); eq(L(), F().f_lineno)
        yield 2

    g = plain()
    next(g)
    boom = ValueError("boom")
    try:
        g.throw(boom)
    except ValueError as got:
        if got is not boom:
            raise AssertionError("a different exception came out")
    else:
        raise AssertionError("throw did not raise")
    A(); eq(L(), F().f_lineno)

    # Thrown into a generator whose code was never run: its first frame
    # arrives with the exception already set.
    ns = {}
    exec(compile("def never_started():\n    yield 1\n", "<never>", "exec"), ns)
    for _ in range(2):
        g = ns["never_started"]()
        boom = LookupError("first sight")
        try:
            g.throw(boom)
        except LookupError as got:
            if got is not boom or got.__context__ is not None:
                raise AssertionError("exception changed on the way")
        A(); eq(L(), F().f_lineno)

    # close() throws GeneratorExit in; a generator may resist in a finally.
    def closing():
        try:
            yield 1
        finally:
            A(); eq(L(), F().f_lineno)

    g = closing()
    next(g)
    g.close()
    A(); eq(L(), F().f_lineno)

    # PEP 479: StopIteration inside a generator becomes RuntimeError.
    def leaky():
        yield 1
        raise StopIteration

    try:
        list(leaky())
    except RuntimeError:
        pass
    else:
        raise AssertionError("StopIteration was not converted")

    # Many interleaved generators, resumed from different depths.
    def counter(k):
        for i in range(50):
            A(); eq(L(), F().f_lineno)
            yield k * 100 + i

    gens = [counter(k) for k in range(5)]
    for step in range(50):
        for k, gen in enumerate(gens):
            got = next(gen) if step % 2 else _resume(gen, None)
            eq(got, k * 100 + step)
    A(); eq(L(), F().f_lineno)


# --------------------------------------------------------------- coroutines


async def _leaf(n):
    A(); eq(L(), F().f_lineno)
    await asyncio.sleep(0)
    A(); eq(L(), F().f_lineno)
    await asyncio.sleep(0)
    return n


async def _middle(n):
    r = await _leaf(n)
    A(); eq(L(), F().f_lineno)
    return r * 2


async def _agen():
    for i in range(4):
        A(); eq(L(), F().f_lineno)
        yield i
        await asyncio.sleep(0)


async def _main():
    results = await asyncio.gather(*(_middle(i) for i in range(20)))
    A(); eq(L(), F().f_lineno)
    eq(results, [2 * i for i in range(20)])
    eq([x async for x in _agen()], [0, 1, 2, 3])
    A(); eq(L(), F().f_lineno)
    try:
        await asyncio.wait_for(asyncio.sleep(10), 0.01)
    except asyncio.TimeoutError:
        pass
    A(); eq(L(), F().f_lineno)
    return "main-done"


class _Suspend:
    def __await__(self):
        value = yield "suspended"
        return value


async def _manual():
    A(); eq(L(), F().f_lineno)
    got = await _Suspend()
    A(); eq(L(), F().f_lineno)
    try:
        await _Suspend()
    except ZeroDivisionError as e:
        A(); eq(L(), F().f_lineno)
        return (got, e)


def s_coroutines():
    eq(asyncio.run(_main()), "main-done")
    A(); eq(L(), F().f_lineno)
    coro = _manual()
    eq(coro.send(None), "suspended")
    A(); eq(L(), F().f_lineno)
    eq(coro.send("resumed"), "suspended")
    err = ZeroDivisionError()
    try:
        coro.throw(err)
    except StopIteration as stop:
        got, e = stop.value
        eq(got, "resumed")
        if e is not err:
            raise AssertionError("exception changed on the way")
    A(); eq(L(), F().f_lineno)


# --------------------------------------------------------------- exceptions


class Boom(Exception):
    pass


def _deep_raise(n, exc):
    if n == 0:
        A(); eq(L(), F().f_lineno)
        raise exc
    return _deep_raise(n - 1, exc)


def _deep_return(n, value):
    if n == 0:
        return value
    return _deep_return(n - 1, value)


def s_exceptions():
    for depth in (1, 5, 50):
        exc = Boom(depth)
        try:
            _deep_raise(depth, exc)
        except Boom as got:
            if got is not exc:
                raise AssertionError("a different exception came out")
        A(); eq(L(), F().f_lineno)
    sentinel = object()
    if _deep_return(40, sentinel) is not sentinel:
        raise AssertionError("return value changed on the way")
    A(); eq(L(), F().f_lineno)

    # An exception raised in one frame and handled in a finally of another.
    def cleanup():
        try:
            _deep_raise(3, Boom("inner"))
        finally:
            A(); eq(L(), F().f_lineno)

    try:
        cleanup()
    except Boom:
        pass
    A(); eq(L(), F().f_lineno)

    # Recursion past the limit unwinds a long way.
    def forever(n):
        return forever(n + 1)

    try:
        forever(0)
    except RecursionError:
        pass
    A(); eq(L(), F().f_lineno)


# ------------------------------------------------------------------ threads


def _thread_work(k, errors, rounds):
    try:
        def inner(n):
            A(); eq(L(), F().f_lineno)
            if n:
                inner(n - 1)
                A(); eq(L(), F().f_lineno)
            return n

        for i in range(rounds):
            inner(k % 7 + 1)
            g = (x for x in range(3))
            for _ in g:
                A(); eq(L(), F().f_lineno)
    except BaseException as e:
        errors.append(e)


def s_threads():
    sys.setswitchinterval(1e-5)
    errors = []
    threads = [threading.Thread(target=_thread_work, args=(k, errors, 200)) for k in range(8)]
    for t in threads:
        t.start()
    _thread_work(99, errors, 100)
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    A(); eq(L(), F().f_lineno)

    # A thread that enters Python again and again (outermost frame each time).
    import concurrent.futures
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for result in pool.map(lambda n: (A(), L(), F().f_lineno), range(100)):
            eq(result[1], result[2])
    A(); eq(L(), F().f_lineno)


def s_daemon_exit():
    # The threads mostly sleep: CPython 3.10 itself may crash at exit when a
    # daemon thread is waiting for the interpreter lock while the interpreter
    # is freed. Waking from a sleep instead, they end through pthread_exit
    # inside the evaluator, which is the path under test.
    def spin(depth):
        if depth:
            return spin(depth - 1)
        while True:
            A(); eq(L(), F().f_lineno)
            sum(i for i in range(50))
            time.sleep(0.001)

    for depth in (0, 30, 300):
        threading.Thread(target=spin, args=(depth,), daemon=True).start()
    time.sleep(0.3)
    print("daemons running", flush=True)


# -------------------------------------------------------------------- depth


def s_depth():
    sys.setrecursionlimit(10000)
    seen = []
    checks = {1999, 2000, 2001, 2500}

    def rec(depth, remaining):
        if depth in checks:
            A(); eq(L(), F().f_lineno)
            seen.append(depth)
        if remaining:
            rec(depth + 1, remaining - 1)
            if depth in checks:
                A(); eq(L(), F().f_lineno)
        return depth

    start = mirror_depth() + 1
    eq(start, 3)
    rec(start, 2600 - start)
    eq(seen, sorted(checks))
    A(); eq(L(), F().f_lineno)


def s_registration():
    """Calls that the trace must show registered once per code object."""
    def once_fn():
        return 1

    def recursive_fn(n):
        return n if n == 0 else recursive_fn(n - 1)

    for _ in range(100):
        once_fn()
    recursive_fn(50)
    # Same file, function name and first line: the same id from two code objects.
    ns1, ns2 = {}, {}
    src = "def twin():\n    return 2\n"
    exec(compile(src, "<twins>", "exec"), ns1)
    exec(compile(src, "<twins>", "exec"), ns2)
    if ns1["twin"].__code__ is ns2["twin"].__code__:
        raise AssertionError("expected two code objects")
    ns1["twin"]()
    ns2["twin"]()
    # A lambda and a function on one line: different names, different ids.
    exec(compile("def same_line_fn(x=lambda: 3): return x()\n", "<sameline>", "exec"), ns1)
    eq(ns1["same_line_fn"](), 3)


SCENARIOS = {name[2:]: fn for name, fn in globals().items() if name.startswith("s_")}


def run(name):
    A(); eq(L(), F().f_lineno)
    eq(mirror_depth(), 1)
    SCENARIOS[name]()
    A(); eq(L(), F().f_lineno)
    print(f"scenario ok: {name}", flush=True)
