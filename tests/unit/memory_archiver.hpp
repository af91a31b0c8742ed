// An archive sink for tests: keeps every file in memory; can be told to refuse one path.
#pragma once

#include <cerrno>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vqt_crypt/src/lib.hpp"

namespace brennovar::testing_support {

// Stores each added file as a path and data pair in the order added; a path equal to refuse is not
// stored and fails with ENOSPC.
class MemoryArchiver final : public vqt_crypt::Archiver {
public:
    std::vector<std::pair<std::string, std::string>> files;
    std::string refuse;

    // Linear search that returns the first match; the pointer is invalidated once files grows.
    const std::string* find(std::string_view path) const {
        for (const auto& [p, d] : files)
            if (p == path) return &d;
        return nullptr;
    }
    // Paths in insertion order, duplicates included.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(f.first);
        return out;
    }

protected:
    Result<void> do_add_file(std::string_view path, std::span<const std::uint8_t> data) override {
        if (path == refuse) return fail(Error::os(ENOSPC));
        files.emplace_back(std::string(path), std::string(reinterpret_cast<const char*>(data.data()), data.size()));
        return {};
    }
};

}  // namespace brennovar::testing_support
