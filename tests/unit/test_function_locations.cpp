// Function locations, the notebook display-name query (against a fake shell
// defined in an embedded interpreter's __main__) and call-stack clean-up.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "memory/function_locations.hpp"
#include "memory/memorytracking.hpp"
#include "python/linecache.hpp"
#include "python/linetable.hpp"

namespace {

using namespace brennovar::memory::memorytracking;
using brennovar::memory::api::CallstackCleanup;
using brennovar::memory::api::DisplayNames;
using brennovar::memory::api::FunctionLocationsReader;
using brennovar::memory::api::HashingFunctionLocations;
using brennovar::python::Linetable;

using Location = ReadFunctionLocations::Location;

// Builds a call site whose position is a bytecode index, which cleanup must turn into a line
// through that function's line table; ln below builds one that already holds a line number, which
// cleanup passes through unchanged.
CallSiteId bc(std::uint64_t function, std::int32_t index) {
    return CallSiteId::new_(FunctionId(function), LineNumberInfo::bytecode_index(index));
}
CallSiteId ln(std::uint64_t function, std::uint32_t line) {
    return CallSiteId::new_(FunctionId(function), LineNumberInfo::line_number(line));
}

// ------------------------------------------------------------ clean-up

constexpr std::uint64_t ENTRY = 50;

// Only ENTRY is an entry point, and only functions 1, 2 and 3 get line tables; functions 7, 8, 9
// and 99 have none.
CallstackCleanup make_cleanup() {
    CallstackCleanup cleanup;
    cleanup.insert_entrypoint_function(FunctionId(ENTRY));
    // (6, 0), (4, 1), (8, 1) from line 10: indices 0-2 -> 10, 3-4 -> 11, 5.. -> 12.
    cleanup.insert_function_linetable(FunctionId(1), Linetable{{6, 0, 4, 1, 8, 1}, 10});
    // An empty table gives its first line, here a negative one.
    cleanup.insert_function_linetable(FunctionId(2), Linetable{{}, -5});
    // (4, 1), (2, -128): byte 4 has no line.
    cleanup.insert_function_linetable(FunctionId(3), Linetable{{4, 1, 2, 0x80}, 10});
    return cleanup;
}

TEST(CallstackCleanup, CutsAtTheFirstEntryPointAndResolvesLines) {
    auto cleanup = make_cleanup();
    struct Case {
        const char* name;
        std::vector<CallSiteId> in;
        std::vector<CallSiteId> out;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"entry point at the root keeps everything", {ln(ENTRY, 1), ln(7, 2)}, {ln(ENTRY, 1), ln(7, 2)}},
        {"frames before the fourth frame dropped",
         {ln(7, 1), ln(8, 2), ln(9, 3), ln(ENTRY, 4), ln(7, 5)},
         {ln(ENTRY, 4), ln(7, 5)}},
        {"cut before the first of two entry points",
         {ln(7, 1), ln(ENTRY, 2), ln(8, 3), ln(ENTRY, 4)},
         {ln(ENTRY, 2), ln(8, 3), ln(ENTRY, 4)}},
        {"no entry point keeps everything", {ln(7, 1), ln(8, 2)}, {ln(7, 1), ln(8, 2)}},
        {"bytecode indices through the line table",
         {bc(1, 0), bc(1, 3), bc(1, 5), bc(1, 1000), bc(1, -1)},
         {ln(1, 10), ln(1, 11), ln(1, 12), ln(1, 12), ln(1, 10)}},
        {"no table, negative line, no line all give 0", {bc(99, 4), bc(2, 0), bc(3, 2)}, {ln(99, 0), ln(2, 0), ln(3, 0)}},
        {"line numbers stay as they are", {ln(1, 77)}, {ln(1, 77)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Callstack in = Callstack::from_vec(c.in);
        // The second check requires the argument to come out as it went in, so cleanup builds its
        // result rather than editing the given stack.
        EXPECT_EQ(cleanup.cleanup(in).calls, c.out);
        EXPECT_EQ(in.calls, c.in);
    }
}

TEST(CallstackCleanup, LaterRegistrationReplacesTheTable) {
    auto cleanup = make_cleanup();
    cleanup.insert_function_linetable(FunctionId(1), Linetable{{}, 40});
    EXPECT_EQ(cleanup.cleanup(Callstack::from_vec({bc(1, 3)})).calls, std::vector{ln(1, 40)});
    EXPECT_EQ(cleanup.linetable_count(), 3u);
}

// ------------------------------------------------------------ the store

TEST(HashingFunctionLocations, ReplacesAndCopiesIndependently) {
    // The second add for id 1 replaces the first, so the store ends with g in b.py. After
    // cheap_clone the two stores change separately: id 2 added to the store is unknown to the
    // copy, and the copy's k for id 1 leaves the store's g in place.
    HashingFunctionLocations store;
    store.add_function(FunctionId(1), "a.py", "f");
    store.add_function(FunctionId(1), "b.py", "g");
    HashingFunctionLocations copy = store.cheap_clone();
    store.add_function(FunctionId(2), "c.py", "h");
    copy.add_function(FunctionId(1), "d.py", "k");

    // An empty display-name map, so every display filename equals the filename.
    FunctionLocationsReader reader(store.map(), {});
    EXPECT_EQ(reader.get_function_and_filename_and_display_filename(FunctionId(1)), (Location{"g", "b.py", "b.py"}));
    EXPECT_EQ(reader.get_function_and_filename_and_display_filename(FunctionId(2)), (Location{"h", "c.py", "c.py"}));
    FunctionLocationsReader copied(copy.map(), {});
    EXPECT_EQ(copied.get_function_and_filename_and_display_filename(FunctionId(1)), (Location{"k", "d.py", "d.py"}));
    EXPECT_EQ(copied.get_function_and_filename_and_display_filename(FunctionId(2)),
              (Location{"UNKNOWN", "UNKNOWN", "UNKNOWN"}));
    // An id that was never added, including FunctionId::unknown(), reads as UNKNOWN in all three
    // fields.
    EXPECT_EQ(reader.get_function_and_filename_and_display_filename(FunctionId::unknown()),
              (Location{"UNKNOWN", "UNKNOWN", "UNKNOWN"}));
}

// ------------------------------------------------------------ embedded Python

class FunctionLocationsInPython : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Py_IsInitialized()) {
            // Passing 0 skips installing Python's signal handlers, so the test runner keeps its
            // own.
            Py_InitializeEx(0);
            PyEval_SaveThread();  // every test takes the lock itself
        }
    }
    // Removes what FAKE_SHELL and the other shells bind, plus the loop variable _n itself, since
    // the loop binds it in __main__; pop with a default also works when a test bound nothing.
    void TearDown() override { run_in_main("for _n in ('get_ipython', '_FakeShell', '_n'): globals().pop(_n, None)"); }

    // A nonzero result from PyRun_SimpleString means the source raised in __main__.
    static void run_in_main(const char* source) {
        PyGILState_STATE gil = PyGILState_Ensure();
        ASSERT_EQ(PyRun_SimpleString(source), 0) << source;
        PyGILState_Release(gil);
    }

    // Sorted keys of __main__'s globals, compared before and after a query to show that it leaves
    // no names behind.
    static std::vector<std::string> main_names() {
        PyGILState_STATE gil = PyGILState_Ensure();
        std::vector<std::string> names;
        PyObject* dict = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(dict, &pos, &key, &value)) names.push_back(PyUnicode_AsUTF8(key));
        PyGILState_Release(gil);
        std::sort(names.begin(), names.end());
        return names;
    }

    // A store whose file names include one with quotes and a line break:
    // file names travel as data, never inside the query's source text.
    static HashingFunctionLocations store() {
        // Functions 1 and 2 share the cell file, so one display name covers both of them.
        HashingFunctionLocations s;
        s.add_function(FunctionId(1), "/tmp/ipykernel_1/cell.py", "main");
        s.add_function(FunctionId(2), "/tmp/ipykernel_1/cell.py", "helper");
        s.add_function(FunctionId(3), "lib.py", "f");
        s.add_function(FunctionId(4), "we\"ird'\n\"\"\".py", "g");
        return s;
    }
};

// A shell whose compiler names one cell file and, with `fail`, raises for another.
constexpr const char* FAKE_SHELL = R"(
class _FakeShell:
    fail = False
    class compile:
        @staticmethod
        def format_code_name(name):
            if name == "/tmp/ipykernel_1/cell.py":
                return ("Cell", 3)
            if _FakeShell.fail and name.startswith("we"):
                raise RuntimeError("no such cell")
            return None
def get_ipython():
    return _FakeShell
)";

// With no get_ipython in __main__, to_reader prints nothing, holds no display names, and shows
// every file by its own name.
TEST_F(FunctionLocationsInPython, WithoutAShellEveryFileIsShownByItsName) {
    auto before = main_names();
    testing::internal::CaptureStderr();
    FunctionLocationsReader reader = store().to_reader();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(reader.display_names().empty());
    EXPECT_EQ(reader.get_function_and_filename_and_display_filename(FunctionId(1)),
              (Location{"main", "/tmp/ipykernel_1/cell.py", "/tmp/ipykernel_1/cell.py"}));
    EXPECT_EQ(main_names(), before);
}

// The fake shell answers ("Cell", 3) for the cell file only, which becomes "Cell 3"; for lib.py it
// returns None, which adds no entry.
TEST_F(FunctionLocationsInPython, ShellNamesOneCellFile) {
    run_in_main(FAKE_SHELL);
    auto before = main_names();
    FunctionLocationsReader reader = store().to_reader();
    EXPECT_EQ(reader.display_names(), (DisplayNames{{"/tmp/ipykernel_1/cell.py", "Cell 3"}}));
    EXPECT_EQ(reader.get_function_and_filename_and_display_filename(FunctionId(2)),
              (Location{"helper", "/tmp/ipykernel_1/cell.py", "Cell 3"}));
    EXPECT_EQ(reader.get_function_and_filename_and_display_filename(FunctionId(3)), (Location{"f", "lib.py", "lib.py"}));
    // The query binds nothing in the user's __main__.
    EXPECT_EQ(main_names(), before);
}

// With fail set, the query for the file starting with "we" raises. The whole query then names
// nothing, even the cell file it could name, logs exactly one line, and leaves no Python exception
// pending.
TEST_F(FunctionLocationsInPython, ShellThatRaisesLogsOneLineAndNamesNothing) {
    run_in_main(FAKE_SHELL);
    run_in_main("_FakeShell.fail = True");
    testing::internal::CaptureStderr();
    FunctionLocationsReader reader = store().to_reader();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reader.display_names().empty());
    EXPECT_EQ(reader.get_function_and_filename_and_display_filename(FunctionId(1)),
              (Location{"main", "/tmp/ipykernel_1/cell.py", "/tmp/ipykernel_1/cell.py"}));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, testing::HasSubstr("brennovar::memory::api] =brennovar=: RuntimeError: no such cell\n"));
    PyGILState_STATE gil = PyGILState_Ensure();
    EXPECT_FALSE(PyErr_Occurred());
    PyGILState_Release(gil);
}

// An answer of 5 cannot be split into name and number, so the query fails with a logged TypeError
// and no names.
TEST_F(FunctionLocationsInPython, ShellAnswerThatIsNotASequenceIsAnError) {
    run_in_main(R"(
class _FakeShell:
    class compile:
        format_code_name = staticmethod(lambda name: 5)
def get_ipython():
    return _FakeShell
)");
    testing::internal::CaptureStderr();
    FunctionLocationsReader reader = store().to_reader();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reader.display_names().empty());
    EXPECT_THAT(err, testing::HasSubstr("=brennovar=: TypeError: "));
}

// The whole report path for one memory graph: tracker -> combine -> reader -> folded lines.
TEST_F(FunctionLocationsInPython, PeakCallstacksBecomeFoldedLines) {
    std::string file = testing::TempDir() + "brennovar_tracker_source.py";
    std::ofstream(file) << "def __magic_brennovar_profile():\n    run()\n\ndef run():\n    data = [0] * 10 ; more()\n";

    AllocationTracker<HashingFunctionLocations> tracker(HashingFunctionLocations::new_());
    CallstackCleanup cleanup;
    tracker.functions.add_function(FunctionId(9), "runner.py", "<module>");
    tracker.functions.add_function(FunctionId(10), file, "__magic_brennovar_profile");
    tracker.functions.add_function(FunctionId(11), file, "run");
    cleanup.insert_entrypoint_function(FunctionId(10));
    cleanup.insert_function_linetable(FunctionId(10), Linetable{{}, 2});
    cleanup.insert_function_linetable(FunctionId(11), Linetable{{}, 5});

    // Frame 9 lies below the entry point 10 and is cut. Functions 10 and 11 have empty tables, so
    // their bytecode indices resolve to their first lines, 2 and 5.
    auto id = tracker.get_callstack_id(Callstack::from_vec({bc(9, 3), bc(10, 1), bc(11, 7)}));
    // 3 << 20 is 3145728 bytes, the weight at the end of each folded line.
    tracker.add_allocation(ProcessUid(1), 0x1000, 3 << 20, id);
    auto graph = tracker.combine_callstacks(true, cleanup).run();
    // Each frame reads "file:line (function)", frames are joined by ';' from the entry point
    // outward, and the byte count follows a space.
    auto folded = graph.to_lines(false);
    EXPECT_EQ(folded.next(), file + ":2 (__magic_brennovar_profile);" + file + ":5 (run) 3145728");
    // One allocation on one stack gives exactly one line.
    EXPECT_EQ(folded.next(), std::nullopt);
    // With source lines added, each frame is followed by its source line, which begins with
    // U+2800. As the expected string shows, spaces in it become U+12E4 and its ';' becomes U+FF1B,
    // so the separators ';' and ' ' appear only where the line format puts them.
    auto processed = graph.to_lines(true);
    EXPECT_EQ(processed.next(), file + ":2 (__magic_brennovar_profile);\u2800\u12E4\u12E4\u12E4\u12E4run()" + ";" +
                                    file + ":5 (run);\u2800" + "\u12E4\u12E4\u12E4\u12E4data\u12E4=\u12E4[0]\u12E4*" +
                                    "\u12E410\u12E4\uFF1B\u12E4more() 3145728");
}

}  // namespace
