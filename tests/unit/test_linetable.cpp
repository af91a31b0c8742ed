// The Python 3.10 line-table decoder: hand-made tables for the edge cases, and
// every instruction of every code object of the standard library against the
// interpreter's own co_lines().
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include "python/linecache.hpp"
#include "python/linetable.hpp"

using brennovar::python::Linetable;

namespace {

// One hand-built decoder case: the raw co_linetable bytes, the code object's first line, and the
// line expected for each instruction index, where nullopt means no line.
struct DecoderCase {
    const char* name;
    std::vector<std::uint8_t> table;
    std::int32_t first_line;
    std::vector<std::pair<std::int32_t, std::optional<std::int32_t>>> expected;  // index -> line
};

constexpr std::uint8_t NO_LINE = 0x80;  // line delta -128

std::vector<DecoderCase> decoder_cases() {
    return {
        {"plain ranges",
         {6, 0, 4, 1, 8, 1},
         10,
         {{0, 10}, {1, 10}, {2, 10}, {3, 11}, {4, 11}, {5, 12}, {8, 12}, {9, 12}, {1000, 12}, {-1, 10}}},
        {"range without a line",
         {4, 1, 2, NO_LINE, 6, 2},
         10,
         {{0, 11}, {1, 11}, {2, std::nullopt}, {3, 13}, {5, 13}, {6, 13}, {-1, 11}}},
        {"empty table", {}, 7, {{0, 7}, {5, 7}, {-1, 7}, {INT32_MAX, std::nullopt}}},
        {"line jump split into zero-width entries", {0, 127, 0, 127, 4, 10}, 1, {{0, 265}, {1, 265}, {2, 265}}},
        {"negative line delta", {2, 5, 2, 0xFD}, 20, {{0, 25}, {1, 22}}},
        {"odd trailing byte is ignored", {2, 1, 9}, 3, {{0, 4}, {1, 4}, {7, 4}}},
        {"index whose byte offset overflows", {2, 1}, 3, {{0x40000000, std::nullopt}, {INT32_MIN, std::nullopt}}},
        {"line overflow", {2, 1}, INT32_MAX, {{0, std::nullopt}}},
        {"line underflow through a negative delta", {2, 0x80 + 1}, INT32_MIN, {{0, std::nullopt}}},
    };
}

// Both decoders are held to the same expectations, so they must agree on every hand-made edge
// case.
TEST(Linetable, DecoderCases) {
    for (const auto& c : decoder_cases()) {
        Linetable table{c.table, c.first_line};
        for (const auto& [index, line] : c.expected) {
            EXPECT_EQ(table.get_line_number(index), line) << c.name << ", index " << index;
            EXPECT_EQ(table.get_line_number_310(index), line) << c.name << ", index " << index;
        }
    }
}

TEST(Linetable, DefaultAndDebugText) {
    Linetable empty;
    EXPECT_TRUE(empty.table.empty());
    EXPECT_EQ(empty.function_line_number, 0);
    EXPECT_EQ(empty.get_line_number(3), 0);
    EXPECT_EQ((Linetable{{6, 0, 4, 1}, 10}).debug(), "Linetable { table: [6, 0, 4, 1], function_line_number: 10 }");
}

// ------------------------------------------------------------ embedded Python

class LinetableWithPython : public ::testing::Test {
protected:
    // The interpreter is started only if nothing in this process has started it yet. Signal
    // handlers are not installed, and the GIL is released at once so each test can take it with
    // PyGILState_Ensure.
    static void SetUpTestSuite() {
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
            PyEval_SaveThread();  // let every test take the lock itself
        }
    }
};

// Runs `source` in a fresh namespace and returns the value bound to `result`.
PyObject* run_for_result(const char* source) {
    // Each call gets a fresh globals dict with builtins, so runs cannot see each other's names.
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* ran = PyRun_String(source, Py_file_input, globals, globals);
    PyObject* result = nullptr;
    if (ran) {
        // PyDict_GetItemString returns a borrowed reference, so it is increfed before globals is
        // released. The caller receives a new reference, or null if the code failed or never bound
        // result.
        result = PyDict_GetItemString(globals, "result");
        Py_XINCREF(result);
        Py_DECREF(ran);
    } else {
        // PyErr_Print reports the exception and clears the error indicator, so the null return is
        // the only trace left for the caller.
        PyErr_Print();
    }
    Py_DECREF(globals);
    return result;
}

// For each code object: (code, [line or None or False per instruction]);
// False marks an offset that no co_lines() range covers.
constexpr const char* STDLIB_SWEEP = R"PY(
import os, sysconfig, types, warnings
warnings.simplefilter("ignore")
stdlib = sysconfig.get_paths()["stdlib"]

def code_objects():
    for root, dirs, files in os.walk(stdlib):
        dirs[:] = sorted(d for d in dirs if d not in ("site-packages", "__pycache__"))
        for name in sorted(files):
            if not name.endswith(".py"):
                continue
            path = os.path.join(root, name)
            try:
                with open(path, "rb") as f:
                    code = compile(f.read(), path, "exec", dont_inherit=True)
            except Exception:
                continue
            stack = [code]
            while stack:
                co = stack.pop()
                yield co
                stack.extend(k for k in co.co_consts if isinstance(k, types.CodeType))

def expected(co):
    lines = [False] * (len(co.co_code) // 2)
    for start, end, line in co.co_lines():
        for offset in range(start, end, 2):
            lines[offset // 2] = line
    return lines

result = ((co, expected(co)) for co in code_objects())
)PY";

TEST_F(LinetableWithPython, DecoderAgreesWithCoLinesOnTheStandardLibrary) {
    // The sweep runs Python code and walks Python objects, so it holds the GIL for the whole loop.
    PyGILState_STATE gil = PyGILState_Ensure();
    // result is a generator, so each file is compiled only as PyIter_Next pulls the next pair.
    PyObject* items = run_for_result(STDLIB_SWEEP);
    ASSERT_NE(items, nullptr);
    std::size_t code_objects = 0, instructions = 0, mismatches = 0, without_line = 0;
    // PyIter_Next returns null both at the end and on an error, so the error case is told apart
    // afterwards with PyErr_Occurred.
    while (PyObject* item = PyIter_Next(items)) {
        // The tuple items are borrowed and stay alive only until the item itself is released
        // below.
        PyObject* code = PyTuple_GET_ITEM(item, 0);
        PyObject* lines = PyTuple_GET_ITEM(item, 1);
        Linetable table = Linetable::from_code_object(code);
        // The decoder's first line must be the code object's co_firstlineno, the base all line
        // deltas start from.
        ASSERT_EQ(table.function_line_number, reinterpret_cast<PyCodeObject*>(code)->co_firstlineno);
        ++code_objects;
        Py_ssize_t n = PyList_GET_SIZE(lines);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* want = PyList_GET_ITEM(lines, i);
            if (want == Py_False) continue;  // not covered by any range
            ++instructions;
            std::optional<std::int32_t> expected;
            if (want != Py_None) {
                // co_lines() yields Python ints that are narrowed to int32, the decoder's line
                // type.
                expected = static_cast<std::int32_t>(PyLong_AsLong(want));
            } else {
                ++without_line;
            }
            // The list index is the instruction index, i.e. the byte offset divided by 2, matching
            // what the decoder takes.
            auto got = table.get_line_number(static_cast<std::int32_t>(i));
            // Every mismatch is counted, but only the first ten are reported, to keep a broken
            // decoder's output readable.
            if (got != expected && ++mismatches <= 10) {
                ADD_FAILURE() << PyUnicode_AsUTF8(reinterpret_cast<PyCodeObject*>(code)->co_filename) << ":"
                              << PyUnicode_AsUTF8(reinterpret_cast<PyCodeObject*>(code)->co_name)
                              << " index " << i << ": got " << (got ? std::to_string(*got) : "none")
                              << ", co_lines says " << (expected ? std::to_string(*expected) : "None");
            }
        }
        Py_DECREF(item);
    }
    ASSERT_FALSE(PyErr_Occurred());
    Py_DECREF(items);
    PyGILState_Release(gil);
    EXPECT_EQ(mismatches, 0u);
    // The sweep really covered the library, including instructions without a line.
    EXPECT_GT(code_objects, 20000u);
    EXPECT_GT(instructions, 1000000u);
    EXPECT_GT(without_line, 0u);
}

TEST_F(LinetableWithPython, FromCodeObjectCopiesTableAndFirstLine) {
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* code = run_for_result("result = compile('\\n\\nx = 1\\ny = 2\\n', 'f.py', 'exec')");
    ASSERT_NE(code, nullptr);
    Linetable table = Linetable::from_code_object(code);
    // co_linetable holds the raw bytes that from_code_object must copy unchanged.
    PyObject* bytes = reinterpret_cast<PyCodeObject*>(code)->co_linetable;
    EXPECT_EQ(table.table, std::vector<std::uint8_t>(PyBytes_AS_STRING(bytes),
                                                     PyBytes_AS_STRING(bytes) + PyBytes_GET_SIZE(bytes)));
    EXPECT_EQ(table.function_line_number, 1);
    EXPECT_EQ(table.get_line_number(0), 3);
    Py_DECREF(code);
    PyGILState_Release(gil);
}

TEST_F(LinetableWithPython, SourceLines) {
    brennovar::python::linecache::LineCacher cacher = brennovar::python::linecache::LineCacher::default_();
    const std::string self = std::string(BRENNOVAR_SOURCE_DIR) + "/tests/unit/test_linetable.cpp";
    EXPECT_EQ(cacher.get_source_line(self, 1),
              "// The Python 3.10 line-table decoder: hand-made tables for the edge cases, and\n");
    EXPECT_EQ(cacher.get_source_line(self, 0), "");
    EXPECT_EQ(cacher.get_source_line(self, 1'000'000), "");
    EXPECT_EQ(cacher.get_source_line("/nonexistent/file.py", 3), "");
    EXPECT_EQ(cacher.get_source_line(self, UINT64_MAX), "");
}

}  // namespace
