// A function's Python 3.10 line table and first line, registered with every function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct _object PyObject;

namespace brennovar::python {

struct Linetable {
    std::vector<std::uint8_t> table;
    std::int32_t function_line_number = 0;

    // Copies co_linetable and co_firstlineno; the caller holds the interpreter lock.
    static Linetable from_code_object(PyObject* code);

    // Line of the instruction at `bytecode_index` (16-bit code units).
    std::optional<std::int32_t> get_line_number(std::int32_t bytecode_index) const {
        return get_line_number_310(bytecode_index);
    }
    std::optional<std::int32_t> get_line_number_310(std::int32_t bytecode_index) const;

    bool operator==(const Linetable&) const = default;
    std::string debug() const;
};

}  // namespace brennovar::python
