/*
 * Copies a code object's Python 3.10 line table and first line into plain C++ data, and walks that
 * table to map a bytecode index to a source line.
 */
#include "python/linetable.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <limits>

namespace brennovar::python {

Linetable Linetable::from_code_object(PyObject* code) {
    Linetable out;
    if (code == nullptr || !PyCode_Check(code)) return out;
    auto* co = reinterpret_cast<PyCodeObject*>(code);
    out.function_line_number = co->co_firstlineno;
    PyObject* table = co->co_linetable;
    if (table != nullptr && PyBytes_Check(table)) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(table));
        out.table.assign(bytes, bytes + PyBytes_GET_SIZE(table));
    }
    return out;
}

// The 3.10 format: (byte-offset delta u8, line delta i8) pairs, a line delta
// of -128 marking a range without a line.
std::optional<std::int32_t> Linetable::get_line_number_310(std::int32_t bytecode_index) const {
    std::int32_t target;
    // Indexes count 16-bit code units while table deltas count bytes, so index 3 becomes byte 6.
    // An index whose doubling overflows has no line.
    if (__builtin_mul_overflow(bytecode_index, 2, &target)) return std::nullopt;
    std::int32_t line = function_line_number;
    std::int32_t addr = 0;
    std::size_t i = 0;
    for (;;) {
        // Running past the last pair returns the last line reached.
        if (i + 1 >= table.size()) return line;
        std::int32_t sdelta = table[i];
        std::int32_t ldelta = static_cast<std::int8_t>(table[i + 1]);
        i += 2;
        if (ldelta == -128) {
            if (__builtin_add_overflow(addr, sdelta, &addr)) return std::nullopt;
            // A target inside a range without a line has no line.
            if (addr > target) return std::nullopt;
            continue;
        }
        if (__builtin_add_overflow(line, ldelta, &line)) return std::nullopt;
        if (__builtin_add_overflow(addr, sdelta, &addr)) return std::nullopt;
        if (addr > target) return line;
    }
}

std::string Linetable::debug() const {
    std::string out = "Linetable { table: [";
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(table[i]);
    }
    out += "], function_line_number: ";
    out += std::to_string(function_line_number);
    out += " }";
    return out;
}

}  // namespace brennovar::python
