// Function ids, their storage in code objects, the evaluator's installation and
// removal, and the start-up checks, in an embedded interpreter whose function
// registrations are captured from the state connection.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "memory/api.hpp"
#include "panics.hpp"
#include "python/eval.hpp"
#include "python/linetable.hpp"

namespace {

namespace api = brennovar::memory::api;
namespace py = brennovar::python;
using brennovar::memory::memorytracking::FunctionId;

// XXH3-64 with the fixed seed over u64 LE length + bytes of each name, then
// the first line as i32 LE. Every process of a tree, and every build, must
// agree on it.
constexpr std::uint64_t GOLDEN_HANDLER_ID = 4298819510413142401ull;

// The golden value fixes the exact hash; the nine triples must then give pairwise distinct ids.
// ("ab","c") and ("a","bc") differ only in where the names split, which the length prefix tells
// apart.
TEST(FunctionIdHash, StableAndSensitiveToEveryPart) {
    EXPECT_EQ(py::function_id_hash("/app/main.py", "handler", 42), FunctionId(GOLDEN_HANDLER_ID));

    struct Triple {
        const char* file;
        const char* function;
        std::int32_t line;
    };
    const Triple triples[] = {
        {"a.py", "f", 1},  {"a.py", "f", 2},  {"b.py", "f", 1},   {"a.py", "g", 1},
        {"ab", "c", 1},    {"a", "bc", 1},    {"a.py", "f", -1},  {"", "", 0},
        {"a.py", "<lambda>", 1},
    };
    std::vector<std::uint64_t> ids;
    for (const auto& t : triples) ids.push_back(py::function_id_hash(t.file, t.function, t.line).as_u64());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        for (std::size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]) << i << " vs " << j;
    }
}

// For "<string>" and "<stdin>" the line table feeds the id, so equal tables give equal ids and
// different tables give different ones; for real paths, including "<lib>.py", the table is ignored
// and the id equals the three-argument form.
TEST(FunctionIdHash, CodeFromTextIsToldApartByItsLines) {
    const py::Linetable one_line{{8, 0}, 1};
    const py::Linetable eight_lines{{8, 0, 8, 1, 8, 6}, 1};
    struct Case {
        const char* file;
        bool by_lines;
    };
    const Case cases[] = {{"<string>", true}, {"<stdin>", true}, {"/app/main.py", false}, {"<lib>.py", false}};
    for (const auto& c : cases) {
        auto plain = py::function_id_hash(c.file, "<module>", 1);
        auto a = py::function_id_hash(c.file, "<module>", 1, one_line);
        auto b = py::function_id_hash(c.file, "<module>", 1, eight_lines);
        EXPECT_EQ(a, py::function_id_hash(c.file, "<module>", 1, py::Linetable{{8, 0}, 1})) << c.file;
        EXPECT_EQ(a != b, c.by_lines) << c.file;
        EXPECT_EQ(a == plain, !c.by_lines) << c.file;
    }
}

// Equal versions give no message; otherwise the message has fixed framing and names the built
// version before the running one. The C-side check is true only for an exact major and minor
// match.
TEST(StartupCheck, VersionMessages) {
    EXPECT_EQ(py::python_version_mismatch(3, 10), std::nullopt);
    auto message = py::python_version_mismatch(3, 11);
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(message->starts_with("Startup check failed: ")) << *message;
    EXPECT_TRUE(message->ends_with(". Please file a bug!")) << *message;
    auto built = message->find("3.10");
    auto running = message->find("3.11");
    ASSERT_NE(built, std::string::npos);
    ASSERT_NE(running, std::string::npos);
    EXPECT_LT(built, running);

    EXPECT_TRUE(py::c_code_check_python_version(3, 10));
    EXPECT_FALSE(py::c_code_check_python_version(3, 11));
    EXPECT_FALSE(py::c_code_check_python_version(2, 10));
}

// ------------------------------------------------------------ embedded Python

class Gil {
public:
    // Holds the GIL for the object's lifetime; each Ensure is paired with exactly one Release.
    Gil() : state_(PyGILState_Ensure()) {}
    ~Gil() { PyGILState_Release(state_); }

private:
    PyGILState_STATE state_;
};

class Evaluator : public ::testing::Test {
protected:
    // The interpreter starts once per process; PyEval_SaveThread then gives up the GIL, so every
    // test, and any other thread, must take it through Gil.
    static void SetUpTestSuite() {
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
            PyEval_SaveThread();
        }
    }

    // Resets the shared state and attaches a new unbounded channel, so each test reads only the
    // commands sent during that test.
    void SetUp() override {
        // A fresh connection whose commands this test reads.
        api::reinitialize_UPDATE_STATE_static();
        auto [sender, receiver] = brennovar::util::channel::unbounded<api::TrackingCommandEnum>();
        api::UPDATE_STATE->start_with_sender(std::move(sender));
        receiver_ = std::move(receiver);
    }

    // Restores the default frame evaluator whatever the test did, so the next test starts without
    // the custom evaluator installed.
    void TearDown() override {
        Gil gil;
        _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), _PyEval_EvalFrameDefault);
    }

    // Drains every pending command without blocking and keeps only function registrations, in the
    // order they were received; all other commands are dropped.
    std::vector<api::RegisterFunctionCommand> registrations() {
        std::vector<api::RegisterFunctionCommand> out;
        while (auto command = receiver_.try_recv()) {
            if (auto* r = command->get_if<api::RegisterFunctionCommand>()) out.push_back(std::move(*r));
        }
        return out;
    }

    // Compares the main interpreter's frame-evaluation function with the custom wrapper, under the
    // GIL.
    static bool evaluator_installed() {
        Gil gil;
        return _PyInterpreterState_GetEvalFrameFunc(PyInterpreterState_Main()) == &py::eval_wrapper;
    }

    brennovar::util::channel::Receiver<api::TrackingCommandEnum> receiver_;
};

// Installing also runs a self-test whose empty code object produces exactly one registration
// before any user code runs.
TEST_F(Evaluator, InstallsRegistersOncePerCodeObjectAndStoresIds) {
    {
        Gil gil;
        py::install_custom_eval_function();
    }
    EXPECT_TRUE(evaluator_installed());
    // The self-test's empty code object.
    auto first = registrations();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].filename, "test");
    EXPECT_EQ(first[0].function, "func");
    EXPECT_EQ(first[0].id, py::function_id_hash("test", "func", 1));
    EXPECT_EQ(first[0].linetable.function_line_number, 1);

    Gil gil;
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    // The non-ASCII file name checks that names reach the registration as UTF-8.
    PyObject* code = Py_CompileString(
        "def f(n):\n"
        "    return n if n == 0 else f(n - 1)\n"
        "for _ in range(3):\n"
        "    f(20)\n",
        "/src/\xc3\xa9t\xc3\xa9.py", Py_file_input);
    ASSERT_NE(code, nullptr);
    PyObject* done = PyEval_EvalCode(code, globals, globals);
    ASSERT_NE(done, nullptr);
    Py_DECREF(done);
    Py_DECREF(code);

    // The module body was run by PyEval_EvalCode, through the evaluator as well.
    auto found = registrations();
    std::vector<std::string> names;
    for (const auto& r : found) names.push_back(r.function);
    // f(20) recurses down to f(0), 21 calls, and the loop runs it 3 times: 63 calls but a single
    // registration, after the module body's.
    EXPECT_EQ(names, (std::vector<std::string>{"<module>", "f"}));
    const auto& f = found.at(1);
    EXPECT_EQ(f.filename, "/src/\xc3\xa9t\xc3\xa9.py");
    EXPECT_EQ(f.id, py::function_id_hash(f.filename, "f", 1));

    PyObject* fn = PyDict_GetItemString(globals, "f");
    PyObject* fcode = PyFunction_GET_CODE(fn);
    // The registered line table and the id stored in the code object both agree with what is read
    // back from the function's code.
    EXPECT_EQ(f.linetable, py::Linetable::from_code_object(fcode));
    EXPECT_EQ(py::get_code_object_function_id(fcode), f.id);
    Py_DECREF(globals);
}

// The code-object slot holds id + 1, so a null slot means no id. Trace: stored 1 gives id 0, 2
// gives 1, and all ones gives all ones minus one.
TEST_F(Evaluator, StoredValueIsIdPlusOne) {
    Gil gil;
    py::install_custom_eval_function();
    Py_ssize_t index = py::PYCODE_INDEX.load();
    PyObject* code = reinterpret_cast<PyObject*>(PyCode_NewEmpty("x.py", "g", 3));
    // A fresh code object has no id, and a fast read of the empty slot returns null.
    EXPECT_EQ(py::get_code_object_function_id(code), std::nullopt);
    EXPECT_EQ(py::pycode_get_extra_fast(code, index), nullptr);
    struct Case {
        std::uintptr_t stored;
        std::uint64_t id;
    };
    for (Case c : {Case{1, 0}, Case{2, 1}, Case{~std::uintptr_t{0}, ~std::uint64_t{1}}}) {
        ASSERT_EQ(_PyCode_SetExtra(code, index, reinterpret_cast<void*>(c.stored)), 0);
        EXPECT_EQ(py::get_code_object_function_id(code), FunctionId(c.id));
    }
    // An index beyond the code object's extra storage reads as nothing.
    EXPECT_EQ(py::pycode_get_extra_fast(code, index + 1), nullptr);
    Py_DECREF(code);
}

// Strings convert to UTF-8, each lone surrogate becomes U+FFFD, and two separately escaped
// surrogates give two replacements instead of one combined character; bytes and None give empty
// text.
TEST_F(Evaluator, LossyNames) {
    Gil gil;
    struct Case {
        const char* python;
        std::string utf8;
    };
    for (const Case& c : {Case{"'plain'", "plain"}, Case{"'h\\xe9llo'", "h\xc3\xa9llo"},
                          Case{"'\\u65e5\\u672c'", "\xe6\x97\xa5\xe6\x9c\xac"},
                          Case{"'\\U0001F600'", "\xf0\x9f\x98\x80"},
                          Case{"'a\\udcffb'", "a\xef\xbf\xbd" "b"}, Case{"'\\ud800\\udc00'", "\xef\xbf\xbd\xef\xbf\xbd"},
                          Case{"b'bytes'", ""}, Case{"None", ""}}) {
        PyObject* value = PyRun_String(c.python, Py_eval_input, PyEval_GetBuiltins(), nullptr);
        ASSERT_NE(value, nullptr) << c.python;
        EXPECT_EQ(py::to_string_lossy(value), c.utf8) << c.python;
        Py_DECREF(value);
    }
}

// The removal is scheduled, not immediate, so the test polls every 5 ms, taking the GIL on each
// check, for up to 60 seconds.
TEST_F(Evaluator, RestoredFromAnotherThread) {
    {
        Gil gil;
        py::install_custom_eval_function();
    }
    ASSERT_TRUE(evaluator_installed());
    py::schedule_reinstall_default_eval_function();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (evaluator_installed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(evaluator_installed());
}

// With every code-object extra index taken, start-up fails cleanly and leaves
// the interpreter's evaluator alone. Run in a forked child: the indices are
// gone for good once taken.
TEST_F(Evaluator, NoExtraIndexLeftFailsCleanly) {
    // The GIL is taken before fork, so the child's only thread owns it while it drives the
    // interpreter.
    Gil gil;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Requests indices until one is refused, so none is left for install_custom_eval_function.
        while (_PyEval_RequestCodeExtraIndex(nullptr) >= 0) {
        }
        // Exit status 1 means nothing was thrown, 2 means the message or the evaluator was wrong,
        // and 0 means both checks held.
        int status = 1;
        try {
            py::install_custom_eval_function();
        } catch (const brennovar::panics::InternalFailure& e) {
            bool clear = std::string(e.what()).find("extra index") != std::string::npos;
            bool untouched = _PyInterpreterState_GetEvalFrameFunc(PyInterpreterState_Main()) == &_PyEval_EvalFrameDefault;
            status = clear && untouched ? 0 : 2;
        }
        // _exit leaves the child without running exit handlers or the test framework's teardown.
        _exit(status);
    }
    int status = 0;
    // The parent requires a normal exit with status 0; a crash or signal fails the WIFEXITED
    // check.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
