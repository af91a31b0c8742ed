/*
 * Keeps a file and function name for each function id, turns that store into a reader that also
 * knows notebook display names, and rewrites recorded call stacks for reports. add_function fills
 * a copy-on-write map. to_reader moves that map out, collects each distinct file name, and passes
 * them to query_display_names. That function takes the interpreter lock and runs a Python snippet
 * against the globals of __main__; any failure is logged and yields an empty map. Reader lookups
 * fall back to the raw file name when no display name exists, while CallstackCleanup uses its line
 * tables and entry-point ids to trim stacks and resolve line numbers.
 */
#include "memory/function_locations.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>

#include "python/eval.hpp"
#include "python/gil.hpp"
#include "python/snippet.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace brennovar::memory::api {

namespace {

constexpr std::string_view LOG_TARGET = "brennovar::memory::api";
constexpr std::string_view UNKNOWN = "UNKNOWN";

// File names arrive as the set `files` in the locals; the text binds nothing
// but locals, so the user's __main__ is only read (to find get_ipython).
constexpr const char* DISPLAY_NAME_QUERY = R"(
result = {}
try:
    ishell = get_ipython()
    has_shell = True
except NameError:
    has_shell = False
if has_shell:
    for filename in files:
        name = ishell.compile.format_code_name(filename)
        if name is not None:
            result[filename] = " ".join(map(str, name))
)";

// "<type name>: <str(value)>" of the pending Python error, which is cleared.
std::string take_python_error() {
    // PyErr_Fetch hands over ownership of all three references and clears the error indicator;
    // normalizing turns the value into an exception instance so that str() shows its message.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string text;
    // The text stays empty unless the type is a real type object, so the result can then begin
    // with ": ".
    if (type && PyType_Check(type)) text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    if (value) {
        if (PyObject* s = PyObject_Str(value)) {
            std::string message = python::to_string_lossy(s);
            Py_DECREF(s);
            if (!message.empty()) text += ": " + message;
        } else {
            // A failed str() sets a new error of its own, which is cleared so no error is left
            // pending.
            PyErr_Clear();
            text += ": <exception str() failed>";
        }
    }
    // Any of the three may be null, hence the X variants.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

// A str subclass passes the check; anything else fails with text in the same "Type: message" form
// as take_python_error.
Result<std::string> text_of(PyObject* object) {
    if (!PyUnicode_Check(object))
        return fail(std::string("TypeError: '") + Py_TYPE(object)->tp_name + "' object cannot be converted to 'str'");
    return python::to_string_lossy(object);
}

// Runs with the interpreter lock held.
Result<DisplayNames> run_display_name_query(const std::vector<std::string>& filenames) {
    // A thread that CPython ends inside the query (interpreter exit) no longer
    // holds the lock: it leaves its references behind.
    struct Ref {
        PyObject* p;
        // References are released only while the lock is still held; otherwise they are leaked.
        ~Ref() {
            if (p && python::gil::held()) Py_DECREF(p);
        }
    };
    // The snippet writes `result` into this dict, so it must outlive the run and the reads that
    // follow.
    Ref locals{PyDict_New()};
    if (!locals.p) return fail(take_python_error());
    {
        // The dict takes its own reference to the set, so this one can be dropped when the block
        // ends.
        Ref files{PySet_New(nullptr)};
        if (!files.p) return fail(take_python_error());
        for (const auto& name : filenames) {
            // "replace" turns invalid UTF-8 into replacement characters instead of failing the
            // whole query.
            Ref item{PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace")};
            // PySet_Add does not steal the item, so each item's Ref releases it; duplicate names
            // collapse into one set element.
            if (!item.p || PySet_Add(files.p, item.p) != 0) return fail(take_python_error());
        }
        if (PyDict_SetItemString(locals.p, "files", files.p) != 0) return fail(take_python_error());
    }
    PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
    if (!main_module) return fail(take_python_error());
    PyObject* globals = PyModule_GetDict(main_module);  // borrowed
    // A null return is treated as a pending Python error.
    Ref ran{python::run_snippet(DISPLAY_NAME_QUERY, "display-names", globals, locals.p)};
    if (!ran.p) return fail(take_python_error());

    // A borrowed reference; a missing key gives null without setting a Python error, hence the
    // hand-made message.
    PyObject* result = PyDict_GetItemString(locals.p, "result");  // borrowed
    if (!result) return fail("KeyError: not found");
    if (!PyDict_Check(result))
        return fail(std::string("TypeError: '") + Py_TYPE(result)->tp_name + "' object cannot be converted to 'dict'");
    DisplayNames names;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // Keys and values are borrowed, and the dict is not changed during the walk.
    while (PyDict_Next(result, &pos, &key, &value)) {
        auto k = text_of(key);
        if (!k) return fail(k.error());
        auto v = text_of(value);
        if (!v) return fail(v.error());
        // Two keys that convert to the same text leave only the value seen last.
        names.insert_or_assign(std::move(*k), std::move(*v));
    }
    return names;
}

}  // namespace

void HashingFunctionLocations::add_function(FunctionId id, std::string filename, std::string function) {
    // Every forked child registers again what its parent did: the same entry
    // is left as it is, unwritten (a map copy shares it; a write would copy).
    if (const auto* known = functions_.find(id);
        known && (*known)->filename == filename && (*known)->function == function)
        return;
    functions_.insert_or_assign(id, std::make_shared<const Entry>(Entry{std::move(filename), std::move(function)}));
}

// The call takes the object as an rvalue because the map is moved into the reader.
FunctionLocationsReader HashingFunctionLocations::to_reader() && {
    std::vector<std::string> filenames;
    {
        // The views point into entries still held by functions_, and filenames keeps each name
        // once, in the order first seen.
        std::unordered_set<std::string_view> seen;
        functions_.for_each([&](const FunctionId&, const std::shared_ptr<const Entry>& e) {
            if (seen.insert(e->filename).second) filenames.push_back(e->filename);
        });
    }
    DisplayNames names = query_display_names(filenames);
    return FunctionLocationsReader(std::move(functions_), std::move(names));
}

DisplayNames query_display_names(const std::vector<std::string>& filenames) {
    // An exiting interpreter has no shell to ask.
    if (!python::gil::interpreter_running()) return {};
    // abi::__forced_unwind (thread cancellation) is rethrown untouched; any other exception first
    // clears the pending Python error so none is left behind when the lock is released.
    Result<DisplayNames> names = python::gil::with_gil([&]() -> Result<DisplayNames> {
        try {
            return run_display_name_query(filenames);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            PyErr_Clear();
            throw;
        }
    });
    if (!names) {
        log::error(LOG_TARGET, "=brennovar=: {}", names.error().full());
        return {};
    }
    return std::move(*names);
}

FunctionLocationsReader::Location FunctionLocationsReader::get_function_and_filename_and_display_filename(
    FunctionId id) const {
    const auto* entry = functions_.find(id);
    if (!entry) return {UNKNOWN, UNKNOWN, UNKNOWN};
    const HashingFunctionLocations::Entry& e = **entry;
    // With no display names at all, the map lookup is skipped and the file name itself is shown.
    if (display_names_.empty()) return {e.function, e.filename, e.filename};
    auto display = display_names_.find(e.filename);
    std::string_view shown = display == display_names_.end() ? std::string_view(e.filename) : display->second;
    return {e.function, e.filename, shown};
}

void CallstackCleanup::insert_function_linetable(FunctionId id, python::Linetable table) {
    // An equal table is not written again.
    if (const auto known = linetables_.find(id); known != linetables_.end() && known->second == table) return;
    linetables_.insert_or_assign(id, std::move(table));
}

void CallstackCleanup::insert_entrypoint_function(FunctionId id) { entrypoints_.insert(id); }

Callstack CallstackCleanup::cleanup(const Callstack& callstack) const {
    const auto& calls = callstack.calls;
    auto first = calls.begin();
    if (!entrypoints_.empty()) {
        // Stacks run from the root, so for calls a, b, c with b an entry point the result is b, c;
        // with no entry point found, the whole stack is kept.
        auto entry = std::find_if(calls.begin(), calls.end(),
                                  [this](const auto& call) { return entrypoints_.contains(call.function); });
        if (entry != calls.end()) first = entry;
    }
    std::vector<memorytracking::CallSiteId> cleaned(first, calls.end());
    for (auto& call : cleaned) {
        // Frames that already carry a line number are left as they are.
        if (!call.line_number.is_bytecode_index()) continue;
        std::int32_t line = 0;
        if (auto table = linetables_.find(call.function); table != linetables_.end())
            line = table->second.get_line_number(call.line_number.bytecode_index_value()).value_or(0);
        // No table, no line for the index, or a negative line all give 0.
        call.line_number = memorytracking::LineNumberInfo::line_number(line < 0 ? 0 : static_cast<std::uint32_t>(line));
    }
    return Callstack::from_vec(std::move(cleaned));
}

}  // namespace brennovar::memory::api
