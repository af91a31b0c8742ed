#include "vqt_client/src/lib.hpp"

#include <system_error>

#include "util/log.hpp"

namespace vqt_client {

namespace {

// Unpacks the finished archive; an error says why the directory holds no report.
Result<void> write_to_disk(vqt_crypt::NamedTempFile& file, const std::filesystem::path& directory,
                           const std::string& key) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        brennovar::log::error("vqt_client", "Failed to create report directory: {}", Error::os(ec.value()).full());
    }
    auto rewound = file.file().seek(vqt_crypt::SeekFrom::Start, 0);
    if (!rewound) return brennovar::fail(rewound.error());
    return vqt_crypt::unpack(key, file.file(), directory);
}

}  // namespace

Result<StoreOutcome> store_and_upload_report(JobSession* session, const WriteReport& callback,
                                             std::chrono::milliseconds wait_for,
                                             const std::optional<std::filesystem::path>& write_to_directory,
                                             std::string encryption_key) {
    auto file = vqt_crypt::NamedTempFile::create();
    if (!file) return brennovar::fail(file.error());
    {
        auto archiver = vqt_crypt::ArchiverV1::create(file->file(), encryption_key);
        if (!archiver) return brennovar::fail(archiver.error());
        if (auto written = callback(*archiver); !written) return brennovar::fail(written.error());
        if (auto finished = std::move(*archiver).finish(); !finished) return brennovar::fail(finished.error());
    }

    StoreOutcome outcome{.stored = LocalOnly{}};
    std::optional<std::string> download_key;
    if (session) {
        auto uploaded = session->upload(file->path(), wait_for);
        if (uploaded)
            download_key = std::move(*uploaded);
        else
            outcome.upload_error = uploaded.error();
    }

    // The local copy is written whatever the upload did, so a failed upload
    // never costs the user the report.
    std::optional<std::filesystem::path> local;
    if (write_to_directory) {
        if (auto written = write_to_disk(*file, *write_to_directory, encryption_key); written) {
            local = *write_to_directory;
        } else {
            brennovar::log::error("vqt_client", "Failed to write report to disk: {}", written.error().full());
            outcome.local_error = std::move(written.error()).context(
                "Failed to write report to " + write_to_directory->string());
        }
    }

    if (download_key)
        outcome.stored = Uploaded{*download_key, std::move(encryption_key), std::move(local)};
    else
        outcome.stored = LocalOnly{std::move(local)};
    return outcome;
}

}  // namespace vqt_client
