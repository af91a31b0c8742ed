// Call stacks as folded flame-graph text, with a fake function reader and a
// fake source of lines standing in for the interpreter's linecache.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "memory/function_locations.hpp"
#include "memory/memorytracking.hpp"
#include "panics.hpp"

namespace {

using namespace brennovar::memory::memorytracking;
using brennovar::memory::api::FunctionLocationsReader;
using brennovar::memory::api::HashingFunctionLocations;

// Expected texts are assembled from these constants rather than spelled out inline, so each
// replacement character appears by name in the cases below.
const std::string MARK = "\u12E4";     // stands in for a space
const std::string SEMI = "\uFF1B";     // stands in for ";"
const std::string SOURCE = "\u2800";   // starts a source line
const std::string NAME_SEMI = "\uFE54";  // ";" inside a name
const std::string NAME_LF = "\u240A";    // line feed inside a name
const std::string NAME_CR = "\u240D";    // carriage return inside a name

// Concatenates n copies of MARK, and a non-positive n gives an empty string; for example, marks(4)
// matches a four-space indent and marks(8) matches one tab.
std::string marks(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += MARK;
    return out;
}

// Serves source lines from a map keyed by (file name, line) and records every request in order, so
// a test can check which lines were looked up, or that none were.
class FakeLines {
public:
    std::map<std::pair<std::string, std::uint64_t>, std::string> lines;
    std::vector<std::pair<std::string, std::uint64_t>> asked;

    std::string get_source_line(std::string_view filename, std::uint64_t line) {
        asked.emplace_back(std::string(filename), line);
        if (line == 0) return {};
        auto it = lines.find({std::string(filename), line});
        return it == lines.end() ? std::string() : it->second;
    }
};

// Function 1 lives in a notebook cell shown under another name.
FunctionLocationsReader make_reader() {
    HashingFunctionLocations store;
    store.add_function(FunctionId(1), "/tmp/ipykernel_1/cell.py", "main");
    // Semicolons, spaces and line breaks in file and function names exercise the replacement
    // rules: separators and line breaks are swapped for look-alike characters and spaces are kept.
    store.add_function(FunctionId(2), "lib; with space.py", "do it;now");
    store.add_function(FunctionId(3), "/data/run;v2/app.py", "f\n999\r;");
    // The second argument maps the cell's real path to a display name, so frames of function 1
    // print as "In [3]" while source lines are still requested by the real path.
    return FunctionLocationsReader(store.map(), {{"/tmp/ipykernel_1/cell.py", "In [3]"}});
}

// Builds one frame with a line-number position; a bytecode-index position appears only in
// BytecodeIndexPosition.
CallSiteId at(std::uint64_t function, std::uint32_t line) {
    return CallSiteId::new_(FunctionId(function), LineNumberInfo::line_number(line));
}

// With post-processing off, each frame renders as "file:line (function)", frames are joined root
// first with the given separator, and an unknown or unattributed function prints UNKNOWN for both
// names.
TEST(CallstackText, PlainFrames) {
    auto reader = make_reader();
    FakeLines lines;
    struct Case {
        const char* name;
        Callstack stack;
        std::string text;
    };
    const Case cases[] = {
        {"empty", Callstack(), "[No Python stack]"},
        {"one frame, display name", Callstack::from_vec({at(1, 12)}), "In [3]:12 (main)"},
        {"separators in names replaced, spaces kept, root first",
         Callstack::from_vec({at(1, 1), at(2, 7)}),
         "In [3]:1 (main);lib" + NAME_SEMI + " with space.py:7 (do it" + NAME_SEMI + "now)"},
        {"line breaks in names replaced", Callstack::from_vec({at(3, 2)}),
         "/data/run" + NAME_SEMI + "v2/app.py:2 (f" + NAME_LF + "999" + NAME_CR + NAME_SEMI + ")"},
        {"unknown function", Callstack::from_vec({at(99, 5)}), "UNKNOWN:5 (UNKNOWN)"},
        {"unattributed id", Callstack::from_vec({at(FunctionId::UNKNOWN_VALUE, 0)}), "UNKNOWN:0 (UNKNOWN)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.stack.as_string(false, reader, ";", lines), c.text);
    }
    // Post-processing was off in every case, so the line source must not have been consulted at
    // all.
    EXPECT_TRUE(lines.asked.empty());
    // The separator is the caller's choice, and two frames of the same function both print, so
    // repeated frames are not merged.
    EXPECT_EQ(Callstack::from_vec({at(1, 1), at(1, 2)}).as_string(false, reader, " | ", lines),
              "In [3]:1 (main) | In [3]:2 (main)");
}

TEST(CallstackText, PostProcessedFramesCarryTheirSourceLine) {
    auto reader = make_reader();
    FakeLines lines;
    lines.lines[{"/tmp/ipykernel_1/cell.py", 4}] = "    x = f(1); y = 2\n";
    lines.lines[{"lib; with space.py", 9}] = "\tif a;b:\r\n";
    lines.lines[{"lib; with space.py", 10}] = " \t \f\n";

    EXPECT_EQ(Callstack().as_string(true, reader, ";", lines), "[No Python stack]");
    EXPECT_EQ(Callstack::from_vec({at(1, 4)}).as_string(true, reader, ";", lines),
              "In [3]:4 (main);" + SOURCE + marks(4) + "x" + MARK + "=" + MARK + "f(1)" + SEMI + MARK + "y" + MARK +
                  "=" + MARK + "2");
    const std::string lib = "lib" + NAME_SEMI + " with space.py:";
    const std::string function = " (do it" + NAME_SEMI + "now);";
    EXPECT_EQ(Callstack::from_vec({at(2, 9), at(2, 10), at(1, 0)}).as_string(true, reader, ";", lines),
              lib + "9" + function + SOURCE + marks(8) + "if" + MARK + "a" + SEMI + "b:" + ";" + lib + "10" +
                  function + SOURCE + ";In [3]:0 (main);" + SOURCE);
    // The file name, not the display name, is what the line source is asked for.
    EXPECT_EQ(lines.asked[0], (std::pair<std::string, std::uint64_t>{"/tmp/ipykernel_1/cell.py", 4}));
}

// The transform strips trailing white space (including Unicode spaces and line ends), turns each
// space into MARK and each tab into eight, replaces ';' and inner CR/LF, and leaves all other
// bytes, even broken UTF-8, as they are.
TEST(CallstackText, SourceLineTransform) {
    struct Case {
        const char* name;
        std::string line;
        std::string text;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"only white space", " \t\r\n", ""},
        {"line end and trailing blanks", "a = 1  \n", "a" + MARK + "=" + MARK + "1"},
        {"form feed at the end", "pass\f", "pass"},
        {"form feed inside stays", "\fpass", "\fpass"},
        {"Unicode white space at the end",
         "x\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000\u0085\v\n",
         "x"},
        {"not white space: zero-width space, U+180E, U+12E4 itself", "x\u200B\u180E\u12E4", "x\u200B\u180E\u12E4"},
        {"no-break space inside stays", "a\u00A0b", "a\u00A0b"},
        {"tab is eight marks", "\tx", marks(8) + "x"},
        {"semicolons", ";;", SEMI + SEMI},
        {"line breaks inside", "a\rb\nc", "a" + NAME_CR + "b" + NAME_LF + "c"},
        {"other text untouched", "s = 'é→𝄞'", "s" + MARK + "=" + MARK + "'é→𝄞'"},
        {"broken UTF-8 at the end is kept", "a \xE2\x80", "a" + MARK + "\xE2\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transform_source_line(c.line), c.text);
    }
}

TEST(CallstackText, BytecodeIndexPosition) {
    auto reader = make_reader();
    FakeLines lines;
    auto stack = Callstack::from_vec({CallSiteId::new_(FunctionId(1), LineNumberInfo::bytecode_index(5))});
#if BRENNOVAR_CHECKED
    EXPECT_THROW(stack.as_string(false, reader, ";", lines), brennovar::panics::InternalFailure);
#else
    EXPECT_EQ(stack.as_string(false, reader, ";", lines), "In [3]:0 (main)");
#endif
}

}  // namespace
