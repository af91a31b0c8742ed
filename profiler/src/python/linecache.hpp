// Source lines for reports, through Python's own linecache module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brennovar::python::linecache {

// Stateless; linecache keeps its cache inside the interpreter.
class LineCacher {
public:
    static LineCacher default_() { return LineCacher(); }

    // The line with its line break, or empty text when there is none or on
    // any Python error. Takes the interpreter lock itself (not for line 0).
    std::string get_source_line(std::string_view filename, std::uint64_t line) const;
};

}  // namespace brennovar::python::linecache
