/*
 * Tests store_and_upload_report and install_report_directory, each test inside its own temporary
 * root. StorePipeline points TMPDIR at root/tmp so the archive's temporary files land there. Its
 * TearDown then requires that folder to be empty after every test. FakeSession replaces a real
 * JobSession: it measures the archive it is handed, runs an optional hook during the upload and
 * returns a fixed answer. InstallReport adds helpers that snapshot a directory tree and check that
 * no entry named with "brennovar-" remains under the root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "vqt_client/src/lib.hpp"
#include "vqt_crypt/src/encryption.hpp"

namespace fs = std::filesystem;
using namespace vqt_client;

namespace {

// Session stub whose upload reads the whole archive to record its size, then runs on_upload if one
// is set, then returns the answer fixed at construction; registration_info is always empty.
class FakeSession : public JobSession {
public:
    // The same stored answer is returned on every upload call, so one instance models exactly one
    // outcome.
    explicit FakeSession(Result<std::optional<std::string>> answer) : answer_(std::move(answer)) {}
    std::optional<CreateJobResult> registration_info() const override { return std::nullopt; }
    Result<std::optional<std::string>> upload(const fs::path& archive, std::chrono::milliseconds,
                                              AbandonFlag) override {
        std::ifstream in(archive, std::ios::binary);
        // An archive that cannot be opened reads as 0 bytes, and uploaded_size stays 0 when upload
        // is never called, which the abandonment case relies on.
        uploaded_size = std::string(std::istreambuf_iterator<char>(in), {}).size();
        // The hook runs inside upload, so a test can inspect the disk at the moment the upload
        // begins.
        if (on_upload) on_upload();
        return answer_;
    }
    std::uintmax_t uploaded_size = 0;
    std::function<void()> on_upload;

private:
    Result<std::optional<std::string>> answer_;
};

// Fixture giving each test a fresh root with a tmp folder that TMPDIR points at for the test's
// duration.
class StorePipeline : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id plus the test name keeps concurrent runs and different tests apart;
        // remove_all clears whatever an earlier run with the same name left.
        root = fs::temp_directory_path() / ("vqt-client-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "tmp");
        // The previous TMPDIR is saved so TearDown can restore it; an unset variable is stored as
        // empty, which TearDown turns back into unset.
        old_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
        // A real combo key from the production generator, fresh for each test.
        key = *vqt_crypt::encryption::generate_combo_key();
    }
    void TearDown() override {
        // The archive's temporary file is gone on every path.
        EXPECT_TRUE(fs::is_empty(root / "tmp"));
        // Restore TMPDIR before deleting the root, so later code does not point at a removed
        // folder.
        if (old_tmpdir.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
        fs::remove_all(root);
    }
    // Archive filler adding two files in order; the first failure is returned and the second file
    // is then not added.
    static Result<void> write_two(vqt_crypt::Archiver& a) {
        if (auto r = a.add_file("report.json", std::string_view("{}")); !r) return r;
        return a.add_file("index.html", std::string_view("<html></html>"));
    }
    // Whole file as text; a missing file reads as an empty string.
    std::string read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root;
    std::string old_tmpdir;
    std::string key;
};

// A null session means no upload. With no directory, the result is LocalOnly and has no path. With
// a path, the files appear under it, and the missing parent "a" is created.
TEST_F(StorePipeline, LocalOnlyWithAndWithoutDirectory) {
    auto none = store_and_upload_report(nullptr, write_two, std::chrono::seconds(1), std::nullopt, key);
    ASSERT_TRUE(none) << none.error().full();
    EXPECT_FALSE(std::get<LocalOnly>(none->stored).local_directory);

    fs::path out = root / "a" / "report";
    auto local = store_and_upload_report(nullptr, write_two, std::chrono::seconds(1), out, key);
    ASSERT_TRUE(local) << local.error().full();
    EXPECT_EQ(std::get<LocalOnly>(local->stored).local_directory, out);
    EXPECT_EQ(read(out / "report.json"), "{}");
    EXPECT_EQ(read(out / "index.html"), "<html></html>");
}

TEST_F(StorePipeline, UploadOutcomes) {
    fs::path out = root / "out";
    // A session that answers with a key yields Uploaded, which carries that download key, the
    // combo key used for encryption and the local directory.
    FakeSession with_key(std::optional<std::string>("dl-key"));
    auto up = store_and_upload_report(&with_key, write_two, std::chrono::seconds(1), out, key);
    ASSERT_TRUE(up);
    auto& uploaded = std::get<Uploaded>(up->stored);
    EXPECT_EQ(uploaded.download_key, "dl-key");
    EXPECT_EQ(uploaded.decryption_key, key);
    EXPECT_EQ(uploaded.local_directory, out);
    // The archive handed to upload holds more than 4 bytes, so it is a real encrypted archive and
    // not an empty file.
    EXPECT_GT(with_key.uploaded_size, 4u);

    // An empty answer means the report counts as local only, although the local directory is still
    // written.
    FakeSession without_key(std::optional<std::string>{});
    auto no_key = store_and_upload_report(&without_key, write_two, std::chrono::seconds(1), out, key);
    ASSERT_TRUE(no_key);
    EXPECT_EQ(std::get<LocalOnly>(no_key->stored).local_directory, out);

    // A failed upload is reported, and the local report is still written:
    // before the upload starts, while no named file is left to clean up.
    fs::remove_all(out);
    // A failing upload does not fail the call; the error travels in upload_error beside a
    // LocalOnly result.
    FakeSession failing(brennovar::fail("Upload failed"));
    bool local_first = false;
    // The check is captured during the upload: the local report already exists, and tmp holds no
    // named entry, so the archive's temporary file has no visible name by then.
    failing.on_upload = [&] { local_first = fs::exists(out / "index.html") && fs::is_empty(root / "tmp"); };
    auto failed = store_and_upload_report(&failing, write_two, std::chrono::seconds(1), out, key);
    ASSERT_TRUE(failed);
    ASSERT_TRUE(failed->upload_error);
    EXPECT_EQ(failed->upload_error->message(), "Upload failed");
    EXPECT_EQ(std::get<LocalOnly>(failed->stored).local_directory, out);
    EXPECT_EQ(read(out / "index.html"), "<html></html>");
    EXPECT_TRUE(local_first);
    EXPECT_GT(failing.uploaded_size, 4u);

    // Abandoned before the upload began: no upload, no error, the local report.
    fs::remove_all(out);
    FakeSession never(std::optional<std::string>("dl-key"));
    // The flag is already set before the call, so the session's upload must never run.
    auto abandon = std::make_shared<std::atomic<bool>>(true);
    auto abandoned = store_and_upload_report(&never, write_two, std::chrono::seconds(1), out, key, abandon);
    ASSERT_TRUE(abandoned);
    EXPECT_TRUE(abandoned->upload_abandoned);
    EXPECT_FALSE(abandoned->upload_error);
    EXPECT_EQ(never.uploaded_size, 0u);
    EXPECT_EQ(std::get<LocalOnly>(abandoned->stored).local_directory, out);
    EXPECT_EQ(read(out / "index.html"), "<html></html>");
}

// A regular file where the directory should go: the call still succeeds, local_error is set and no
// directory is reported.
TEST_F(StorePipeline, DirectoryThatIsAFileIsAFailureNotASuccess) {
    fs::path file = root / "file";
    std::ofstream(file) << "x";
    auto r = store_and_upload_report(nullptr, write_two, std::chrono::seconds(1), file, key);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->local_error);
    EXPECT_FALSE(std::get<LocalOnly>(r->stored).local_directory);
}

// An error from the fill callback fails the whole call with its context chain intact ("outer:
// inner") and leaves no output directory.
TEST_F(StorePipeline, CallbackErrorStopsEverything) {
    fs::path out = root / "never";
    auto r = store_and_upload_report(
        nullptr, [](vqt_crypt::Archiver&) -> Result<void> { return brennovar::fail(Error("inner").context("outer")); },
        std::chrono::seconds(1), out, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "outer: inner");
    EXPECT_FALSE(fs::exists(out));
}

// A report of the given files; `fail_after` ends the filling with an error
// after that many files, as a full disk would.
FillDirectory report_of(std::vector<std::pair<std::string, std::string>> files, int fail_after = -1) {
    // The file list is captured by value, so the returned callable does not depend on the caller's
    // vector.
    return [files, fail_after](const fs::path& into) -> Result<void> {
        int written = 0;
        for (const auto& [name, text] : files) {
            // With fail_after 2, files 0 and 1 are written and the third returns the error; the
            // default of -1 never matches, so every file is written.
            if (written++ == fail_after) return brennovar::fail("No space left on device");
            // Nested names such as performance/thread-1.svg need their parent folders first.
            fs::create_directories((into / name).parent_path());
            std::ofstream(into / name) << text;
        }
        return {};
    };
}

// Adds tree snapshots and the leftover check to the pipeline fixture.
class InstallReport : public StorePipeline {
protected:
    // Every entry below `dir` with its text ("/" for a folder).
    std::map<std::string, std::string> tree(const fs::path& dir) {
        // std::map keeps relative paths sorted, so comparing two trees does not depend on
        // directory iteration order.
        std::map<std::string, std::string> out;
        for (auto& e : fs::recursive_directory_iterator(dir))
            out[fs::relative(e.path(), dir).string()] = e.is_directory() ? "/" : read(e.path());
        return out;
    }
    // Nothing of a staging folder is left beside or inside the report.
    void expect_no_leftovers() {
        // Walks everything under the root, not only the report, because staging folders could sit
        // beside the target as well as inside it.
        for (auto& e : fs::recursive_directory_iterator(root))
            if (e.path().filename() != REPORT_MANIFEST) {
                EXPECT_EQ(e.path().filename().string().find("brennovar-"), std::string::npos) << e.path();
            }
    }
};

// The second report drops thread-2.svg and the top-level thread-8.svg, which the first report's
// list owned. The user's notes.txt and data/ stay, and the stray .unpack part file is expected to
// be gone.
TEST_F(InstallReport, ANewReportReplacesTheOlderOnesFilesAndKeepsTheUsers) {
    const fs::path out = root / "out";
    ASSERT_TRUE(install_report_directory(out, report_of({{"index.html", "old"},
                                                         {"performance/thread-1.svg", "1"},
                                                         {"performance/thread-2.svg", "2"},
                                                         {"thread-8.svg", "8"}})));
    std::ofstream(out / "notes.txt") << "mine";
    fs::create_directories(out / "data");
    std::ofstream(out / "data" / "input.csv") << "a,b";
    std::ofstream(out / ".unpack-1-0.part") << "killed unpack";

    ASSERT_TRUE(install_report_directory(out, report_of({{"index.html", "new"}, {"performance/thread-1.svg", "1'"}})));
    // The manifest lists only the new report's top-level names, one per line, so an emptied folder
    // of the old report goes with its list entry.
    EXPECT_EQ(tree(out), (std::map<std::string, std::string>{{REPORT_MANIFEST, "index.html\nperformance\n"},
                                                             {"data", "/"},
                                                             {"data/input.csv", "a,b"},
                                                             {"index.html", "new"},
                                                             {"notes.txt", "mine"},
                                                             {"performance", "/"},
                                                             {"performance/thread-1.svg", "1'"}}));
    expect_no_leftovers();
}

// Both cases fail on the third of three files. A folder holding an older report must come back
// exactly as it was, and a folder that did not exist must still not exist.
TEST_F(InstallReport, AFailedFillLeavesTheFolderAsItWas) {
    struct Case {
        const char* name;
        bool older;
    } cases[] = {{"over an older report", true}, {"into a missing folder", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = root / c.name;
        if (c.older) {
            ASSERT_TRUE(install_report_directory(out, report_of({{"index.html", "old"}, {"report.json", "{}"}})));
            std::ofstream(out / "notes.txt") << "mine";
        }
        // Snapshot taken after the user's notes.txt is added, so the restored tree must include
        // it.
        const auto before = c.older ? tree(out) : std::map<std::string, std::string>{};
        auto r = install_report_directory(out, report_of({{"index.html", "new"}, {"a.svg", "a"}, {"b.svg", "b"}}, 2));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "No space left on device");
        if (c.older)
            EXPECT_EQ(tree(out), before);
        else
            EXPECT_FALSE(fs::exists(out));
        expect_no_leftovers();
    }
}

// Installing through a symlink writes into the real folder and keeps both the link and the user's
// file there.
TEST_F(InstallReport, ALinkToAFolderStaysALink) {
    fs::create_directories(root / "real");
    std::ofstream(root / "real" / "notes.txt") << "mine";
    fs::create_directory_symlink(root / "real", root / "link");
    ASSERT_TRUE(install_report_directory(root / "link", report_of({{"index.html", "new"}})));
    EXPECT_TRUE(fs::is_symlink(root / "link"));
    EXPECT_EQ(read(root / "real" / "index.html"), "new");
    EXPECT_EQ(read(root / "real" / "notes.txt"), "mine");
    expect_no_leftovers();
}

// What sits under a name of the report, or in the older report's list, and
// is not a file or folder of the report's own stays as it is.
TEST_F(InstallReport, EntriesOfSomeoneElsesStay) {
    // Each case prepares the folder, installs a report and compares every non-manifest entry with
    // the expected one.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> arrange;
        std::vector<std::pair<std::string, std::string>> report;
        std::string error;  // empty: the report is written
        std::map<std::string, std::string> expected;  // beside the report's own entries
    } cases[] = {
        {"a link where the page goes",
         [](const fs::path& out) { fs::create_symlink("elsewhere.html", out / "index.html"); },
         {{"index.html", "new"}, {"report.json", "{}"}},
         "index.html is a link of someone else's in the way",
         {{"index.html", "link"}}},
        {"a folder of an older report without a list",
         [](const fs::path& out) {
             // A user's folder sharing a name with a report folder, with no manifest to claim it:
             // the report's files are merged in and mine.txt survives.
             fs::create_directories(out / "performance");
             std::ofstream(out / "performance" / "mine.txt") << "mine";
         },
         {{"index.html", "new"}, {"performance/thread-1.svg", "1"}},
         "",
         {{"index.html", "new"},
          {"performance", "/"},
          {"performance/mine.txt", "mine"},
          {"performance/thread-1.svg", "1"}}},
        {"the list names a link and a FIFO",
         [](const fs::path& out) {
             // The old list names a symlink, a FIFO, a regular file and a path leading out of the
             // folder. Only gone.svg, a plain file of the report, is expected to be removed.
             std::ofstream(out / REPORT_MANIFEST) << "link\nfifo\ngone.svg\n../outside\n";
             fs::create_symlink("gone.svg", out / "link");
             ::mkfifo((out / "fifo").c_str(), 0600);
             std::ofstream(out / "gone.svg") << "old";
         },
         {{"index.html", "new"}},
         "",
         {{"index.html", "new"}, {"link", "link"}, {"fifo", "fifo"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = root / c.name;
        fs::create_directories(out);
        // Sits one level above out, matching the manifest's ../outside entry, and is checked after
        // the install.
        std::ofstream(root / "outside") << "outside";
        c.arrange(out);
        auto r = install_report_directory(out, report_of(c.report));
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().full(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error().full();
        }
        std::map<std::string, std::string> got;
        for (auto& e : fs::recursive_directory_iterator(out)) {
            const std::string name = fs::relative(e.path(), out).string();
            if (name == REPORT_MANIFEST) continue;
            // Symlinks are classified before directories because directory_entry::is_directory
            // follows links.
            got[name] = e.is_symlink() ? "link" : e.is_fifo() ? "fifo" : e.is_directory() ? "/" : read(e.path());
        }
        EXPECT_EQ(got, c.expected);
        // The entry escaping the folder must leave the outside file untouched.
        EXPECT_EQ(read(root / "outside"), "outside");
        expect_no_leftovers();
    }
}

}  // namespace
