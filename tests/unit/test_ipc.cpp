// The inter-process channel: frame bytes, decoding of hostile input, the
// child's forwarding routine against a fake parent, and the parent's manager
// against fake children.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "ipc/child.hpp"
#include "ipc/mod.hpp"
#include "ipc/parent.hpp"
#include "util/channel.hpp"

namespace ipc = brennovar::ipc;
namespace api = brennovar::memory::api;
namespace mt = brennovar::memory::memorytracking;
namespace ch = brennovar::util::channel;
namespace perf = brennovar::performance;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

const mt::ProcessUid PID{42};

Bytes header(std::uint32_t length, std::uint32_t fds = 0) {
    Bytes b(8);
    std::memcpy(b.data(), &length, 4);
    std::memcpy(b.data() + 4, &fds, 4);
    return b;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes first_bytes(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

Bytes update_frame(const api::TrackingCommandEnum& c) {
    Bytes out;
    EXPECT_TRUE(ipc::append_update_frame(out, c));
    return out;
}

// A sample of this process (whose threads play the children here), told
// apart by the id of its one thread.
perf::ProcessPerformanceSample sample_of(std::uint64_t tag) {
    perf::ProcessPerformanceSample s;
    s.pid = static_cast<std::uint64_t>(::getpid());
    s.python_thread_callstacks.push_back(perf::PythonThreadSample{tag, {}, perf::ThreadStatus::Running});
    return s;
}
std::uint64_t tag_of(const perf::ProcessPerformanceSample& s) {
    return s.python_thread_callstacks.empty() ? 0 : s.python_thread_callstacks[0].tid;
}

// A private directory for one test's socket.
struct SocketDir {
    SocketDir() {
        std::string tmpl = testing::TempDir() + "ipcXXXXXX";
        path = ::mkdtemp(tmpl.data());
    }
    ~SocketDir() { std::filesystem::remove_all(path); }
    std::string socket() const { return ipc::socket_path_in(path); }
    std::string path;
};

void write_bytes(int fd, const Bytes& b) { ASSERT_TRUE(ipc::write_all(fd, b)); }

// Reads every frame until the peer closes; returns the payloads.
std::vector<Bytes> read_all_payloads(int fd) {
    ipc::FrameReader reader;
    std::vector<Bytes> out;
    for (;;) {
        bool would_block = false;
        auto n = reader.read_some(fd, would_block);
        for (;;) {
            auto p = reader.next_payload();
            if (!p || !*p) break;
            out.emplace_back((*p)->begin(), (*p)->end());
        }
        if (!n) return out;
    }
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace

// ------------------------------------------------------------------ framing

TEST(IpcFraming, RequestIsSixteenBytes) {
    Bytes out;
    ipc::append_request_frame(out, ipc::RunCommandInChild::new_(7));
    EXPECT_EQ(out, (Bytes{8, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(IpcFraming, ARefusalIsAnEmptyFrameThatNoRequestCanBe) {
    Bytes out;
    ipc::append_not_taken_frame(out);
    EXPECT_EQ(out, header(0));
    auto refused = ipc::decode_message_to_child({out.data() + 8, out.size() - 8});
    ASSERT_TRUE(refused);
    EXPECT_TRUE(std::holds_alternative<ipc::NotTaken>(*refused));
    Bytes request;
    ipc::append_request_frame(request, ipc::RunCommandInChild::new_(0));
    auto asked = ipc::decode_message_to_child({request.data() + 8, request.size() - 8});
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, ipc::MessageToChild(ipc::RunCommandInChild::new_(0)));
    // A request cut short is still one cut short, never a refusal.
    auto cut = ipc::decode_message_to_child({request.data() + 8, 3});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, ipc::IoError::Kind::UnexpectedEof);
}

TEST(IpcFraming, UpdateAndResponsePayloadsStartWithTheirVariants) {
    Bytes update = update_frame(api::Noop{5});
    EXPECT_EQ(update, concat(header(16), Bytes{0, 0, 0, 0, 7, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));

    Bytes response;
    ipc::append_response_frame(response, 9, sample_of(1234));
    ASSERT_GE(response.size(), 20u);
    EXPECT_EQ(Bytes(response.begin() + 8, response.begin() + 20), (Bytes{1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}));
    std::uint32_t length;
    std::memcpy(&length, response.data(), 4);
    EXPECT_EQ(length, response.size() - 8);

    auto decoded = ipc::decode_message_from_child({response.data() + 8, response.size() - 8});
    ASSERT_TRUE(decoded);
    auto* r = std::get_if<ipc::Response>(&*decoded);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->command_id, 9u);
    EXPECT_EQ(r->response, sample_of(1234));
}

TEST(IpcFraming, CommandsThatNeverLeaveTheProcessDoNotEncode) {
    auto [tx, rx] = ch::bounded<api::AllocatedMemory>(1);
    Bytes out = {1, 2, 3};
    auto r = ipc::append_update_frame(out, api::GetCurrentAllocatedMemoryCommand{tx});
    EXPECT_FALSE(r);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

TEST(IpcFraming, DecodeErrorsSayWhetherThePeerIsGone) {
    struct Case {
        const char* name;
        Bytes payload;
        bool closed;
        const char* text;
    } cases[] = {
        {"variant 2", {2, 0, 0, 0, 0, 0, 0, 0}, false, "variant index 0 <= i < 2"},
        {"cut inside the command", {0, 0, 0, 0, 7, 0, 0, 0, 5, 0}, true, ""},
        {"cut inside the response id", {1, 0, 0, 0, 1}, true, ""},
        {"empty", {}, true, ""},
        {"unknown command", {0, 0, 0, 0, 99, 0, 0, 0}, false, "variant index"},
    };
    for (const auto& c : cases) {
        auto r = ipc::decode_message_from_child(c.payload);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(ipc::is_connection_closed(r.error()), c.closed) << c.name;
        EXPECT_NE(r.error().text.find(c.text), std::string::npos) << c.name << ": " << r.error().text;
    }
}

TEST(IpcFraming, ConnectionClosedKinds) {
    using K = ipc::IoError::Kind;
    EXPECT_TRUE(ipc::is_connection_closed(ipc::IoError::from_errno(ECONNRESET)));
    EXPECT_TRUE(ipc::is_connection_closed(ipc::IoError::from_errno(EPIPE)));
    EXPECT_TRUE(ipc::is_connection_closed({K::UnexpectedEof, "could not read"}));
    EXPECT_FALSE(ipc::is_connection_closed(ipc::IoError::from_errno(EBADF)));
    EXPECT_FALSE(ipc::is_connection_closed({K::WriteZero, "could not send"}));
    EXPECT_FALSE(ipc::is_connection_closed({K::InvalidData, "x"}));
    EXPECT_EQ(ipc::IoError::from_errno(EPIPE).text, "Broken pipe (os error 32)");
}

TEST(IpcFraming, ReaderCutsFramesFedInPieces) {
    Bytes stream = concat(update_frame(api::Noop{1}), update_frame(api::Noop{2}));
    ipc::FrameReader reader;
    std::vector<std::uint64_t> seen;
    for (std::uint8_t byte : stream) {
        reader.feed(std::span(&byte, 1));
        auto p = reader.next_payload();
        ASSERT_TRUE(p);
        if (*p) {
            auto m = ipc::decode_message_from_child(**p);
            ASSERT_TRUE(m);
            seen.push_back(std::get<ipc::UpdateFromChild>(*m).command.get_if<api::Noop>()->value);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
}

TEST(IpcFraming, OversizedFrameFailsBeforeAnythingIsReserved) {
    ipc::FrameReader reader;
    reader.feed(header(0xFFFFFFF0u));
    auto p = reader.next_payload();
    ASSERT_FALSE(p);
    EXPECT_FALSE(ipc::is_connection_closed(p.error()));
    EXPECT_LT(reader.buffered(), 1024u);

    ipc::FrameReader at_limit;
    at_limit.feed(header(ipc::MAX_FRAME_PAYLOAD));
    auto q = at_limit.next_payload();
    ASSERT_TRUE(q);
    EXPECT_FALSE(*q);
}

// What a reader keeps of an unfinished frame is what the parent's bound counts:
// it must not depend on how the peer's bytes were cut into reads.
TEST(IpcFraming, KeptFrameNeverHoldsMoreThanItsOwnSize) {
    const std::uint32_t length = 900 << 10;
    const Bytes frame = concat(header(length), Bytes(length, 0));
    for (const std::size_t chunk : {std::size_t{3}, std::size_t{5000}, std::size_t{212992}, std::size_t{300000},
                                    std::size_t{600000}}) {
        SCOPED_TRACE(chunk);
        ipc::FrameReader reader;
        std::size_t charged = 0, taken = 0;
        for (std::size_t at = 0; at < frame.size(); at += chunk) {
            auto piece = std::span<const std::uint8_t>(frame).subspan(at, std::min(chunk, frame.size() - at));
            auto r = reader.consume(
                piece,
                [&](std::span<const std::uint8_t> payload) -> ipc::IoResult<void> {
                    taken += payload.size();
                    return {};
                },
                [&](std::size_t extra) {
                    charged += extra;
                    return true;
                });
            ASSERT_TRUE(r);
            ASSERT_EQ(charged, reader.capacity());
            ASSERT_LE(reader.capacity(), frame.size());
        }
        EXPECT_EQ(taken, length);
    }
}

TEST(IpcFraming, DescriptorsSentWithAPayloadAreReadAndClosed) {
    const std::size_t before = open_descriptors();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Bytes frame = update_frame(api::Noop{3});
    std::memcpy(frame.data() + 4, "\x01\0\0\0", 4);
    write_bytes(sv[0], Bytes(frame.begin(), frame.begin() + 8));
    int passed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    iovec iov{frame.data() + 8, frame.size() - 8};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
    ASSERT_EQ(::sendmsg(sv[0], &msg, MSG_NOSIGNAL), static_cast<ssize_t>(frame.size() - 8));
    ::close(passed);
    ::close(sv[0]);

    auto payloads = read_all_payloads(sv[1]);
    ::close(sv[1]);
    ASSERT_EQ(payloads.size(), 1u);
    auto m = ipc::decode_message_from_child(payloads[0]);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<ipc::UpdateFromChild>(*m).command.get_if<api::Noop>()->value, 3u);
    // The received copy was closed again.
    EXPECT_EQ(open_descriptors(), before);
}

TEST(IpcFraming, WritingToAGonePeerIsAClosedConnectionWithoutSigpipe) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::close(sv[1]);
    Bytes data(1 << 16, 1);
    auto r = ipc::write_all(sv[0], data);
    ::close(sv[0]);
    ASSERT_FALSE(r);
    EXPECT_TRUE(ipc::is_connection_closed(r.error()));
}

// --------------------------------------------------------------- child side

namespace {

// A parent that accepts one child and records what it sends.
struct FakeParent {
    explicit FakeParent(const SocketDir& dir) {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, dir.socket().c_str());
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
    }
    ~FakeParent() { ::close(listener); }
    int accept() { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
    int listener;
};

}  // namespace

TEST(IpcChild, ForwardsTheQueueInOrderUntilItCloses) {
    SocketDir dir;
    FakeParent parent(dir);
    auto [tx, rx] = ch::unbounded_polled<api::TrackingCommandEnum>();
    for (std::uint64_t i = 0; i < 5000; ++i) ASSERT_TRUE(tx.send(api::Noop{i}));
    std::thread stopper([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        tx = {};
    });
    brennovar::Result<void> routine;
    std::thread child([&, rx = std::move(rx)]() mutable { routine = ipc::child::connect(dir.path, rx); });
    int fd = parent.accept();
    ASSERT_GE(fd, 0);
    auto payloads = read_all_payloads(fd);
    child.join();
    stopper.join();
    ::close(fd);
    EXPECT_TRUE(routine) << routine.error().full();
    // Every command in order, then the goodbye of an end in order.
    ASSERT_EQ(payloads.size(), 5001u);
    auto last = ipc::decode_message_from_child(payloads.back());
    ASSERT_TRUE(last);
    auto* bye = std::get_if<ipc::UpdateFromChild>(&*last);
    ASSERT_NE(bye, nullptr);
    ASSERT_NE(bye->command.get_if<api::Noop>(), nullptr);
    EXPECT_EQ(bye->command.get_if<api::Noop>()->value, ipc::GOODBYE);
    payloads.pop_back();
    for (std::uint64_t i = 0; i < payloads.size(); ++i) {
        auto m = ipc::decode_message_from_child(payloads[i]);
        ASSERT_TRUE(m);
        ASSERT_EQ(std::get<ipc::UpdateFromChild>(*m).command.get_if<api::Noop>()->value, i);
    }
}

// A live top-level process whose socket is missing is reopening it: the
// child waits a little for it, and otherwise says that it runs.
TEST(IpcChild, WaitsForTheSocketOfALiveTopLevelProcess) {
    ::setenv("__BRENNOVAR_TOP_LEVEL_PID", std::to_string(::getpid()).c_str(), 1);
    ipc::child::remember_top_level();
    struct Forget {
        ~Forget() {
            ::unsetenv("__BRENNOVAR_TOP_LEVEL_PID");
            ipc::child::remember_top_level();
        }
    } forget;
    {  // Nobody listens within the wait.
        SocketDir dir;
        auto [tx, rx] = ch::unbounded_polled<api::TrackingCommandEnum>();
        const auto started = std::chrono::steady_clock::now();
        auto r = ipc::child::connect(dir.path, rx);
        ASSERT_FALSE(r);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_NE(r.error().full().find("; the top-level profiled process (pid " + std::to_string(::getpid()) +
                                        ") is running but nobody listened"),
                  std::string::npos)
            << r.error().full();
    }
    {  // A listener that comes during the wait is taken: it comes after the
        // first try found nobody, and the wait is long enough for any machine.
        SocketDir dir;
        auto [tx, rx] = ch::unbounded_polled<api::TrackingCommandEnum>();
        std::optional<FakeParent> parent;
        std::promise<void> listening;
        int misses = 0;
        const ipc::child::ListenerWait wait{.limit = 60s, .after_miss = [&] {
                                                if (misses++ > 0) return;
                                                parent.emplace(dir);
                                                listening.set_value();
                                            }};
        brennovar::Result<void> routine;
        std::thread child([&, rx = std::move(rx)]() mutable { routine = ipc::child::connect(dir.path, rx, wait); });
        listening.get_future().wait();
        int fd = parent->accept();
        ASSERT_GE(fd, 0);
        tx = {};
        child.join();
        EXPECT_TRUE(routine) << routine.error().full();
        EXPECT_EQ(misses, 1);
        ::close(fd);
    }
}

// A top-level process that has ended but was not reaped yet (a zombie)
// listens nowhere: the child says so instead of waiting for it.
TEST(IpcChild, AnUnreapedTopLevelProcessHasEnded) {
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) ::_exit(0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    ::setenv("__BRENNOVAR_TOP_LEVEL_PID", std::to_string(zombie).c_str(), 1);
    ipc::child::remember_top_level();
    struct Forget {
        pid_t zombie;
        ~Forget() {
            ::unsetenv("__BRENNOVAR_TOP_LEVEL_PID");
            ipc::child::remember_top_level();
            (void)::waitpid(zombie, nullptr, 0);
        }
    } forget{zombie};
    SocketDir dir;
    auto [tx, rx] = ch::unbounded_polled<api::TrackingCommandEnum>();
    auto r = ipc::child::connect(dir.path, rx);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("; the top-level profiled process has ended"), std::string::npos)
        << r.error().full();
}

TEST(IpcChild, EndsOnParentGoneAndOnErrors) {
    {  // No socket in the directory.
        SocketDir dir;
        auto [tx, rx] = ch::unbounded_polled<api::TrackingCommandEnum>();
        auto r = ipc::child::connect(dir.path, rx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "Couldn't connect to the top-level process's socket " + dir.socket() +
                                        ": No such file or directory (os error 2); the top-level profiled process "
                                        "has ended");
    }
    {  // The parent goes away: a normal end.
        SocketDir dir;
        FakeParent parent(dir);
        auto [tx, rx] = ch::unbounded_polled<api::TrackingCommandEnum>();
        brennovar::Result<void> routine;
        std::thread child([&, rx = std::move(rx)]() mutable { routine = ipc::child::connect(dir.path, rx); });
        int fd = parent.accept();
        ::close(fd);
        for (int i = 0; i < 200 && child.joinable(); ++i) {
            (void)tx.send(api::Noop{1});
            std::this_thread::sleep_for(5ms);
            if (tx.is_disconnected()) break;
        }
        tx = {};
        child.join();
        EXPECT_TRUE(routine) << routine.error().full();
    }
    {  // A command that never leaves its process.
        SocketDir dir;
        FakeParent parent(dir);
        auto [tx, rx] = ch::unbounded_polled<api::TrackingCommandEnum>();
        auto [reply, wait] = ch::bounded<api::AllocatedMemory>(1);
        ASSERT_TRUE(tx.send(api::Noop{1}));
        ASSERT_TRUE(tx.send(api::GetCurrentAllocatedMemoryCommand{reply}));
        brennovar::Result<void> routine;
        std::thread child([&, rx = std::move(rx)]() mutable { routine = ipc::child::connect(dir.path, rx); });
        int fd = parent.accept();
        child.join();
        ::shutdown(fd, SHUT_WR);
        ASSERT_FALSE(routine);
        EXPECT_EQ(routine.error().chain().front(), "Error sending from IPC child to parent");
        EXPECT_NE(routine.error().full().find("cannot be serialized"), std::string::npos);
        ::close(fd);
    }
}

TEST(IpcChild, ConnectsOnlyToTheListenerItWasGiven) {
    SocketDir dir;
    auto listening = ipc::listen_at(dir.socket());
    ASSERT_TRUE(listening);
    auto own = ipc::connect_to(dir.socket(), nullptr, ::getpid());
    ASSERT_TRUE(own);
    ::close(*own);
    // Another process holding the name is refused before a byte is sent.
    auto other = ipc::connect_to(dir.socket(), nullptr, ::getpid() + 1);
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().full().find("not by the top-level profiled process"), std::string::npos)
        << other.error().full();
    ::close(*listening);
}

// The parent's program closing a connection (os.closerange closes the
// parent's descriptors) while it lives on, whether or not the parent had
// asked anything on it yet: the child connects again and sends the batch that
// met the closed connection. A connection the parent refused says so first,
// and is not tried again.
TEST(IpcChild, ConnectsAgainUnlessTheParentRefusedIt) {
    enum class Before { Nothing, ARequest, ARefusal };
    for (const Before before : {Before::Nothing, Before::ARequest, Before::ARefusal}) {
        SCOPED_TRACE(static_cast<int>(before));
        SocketDir dir;
        FakeParent parent(dir);
        auto [tx, rx] = ch::unbounded_polled<api::TrackingCommandEnum>();
        brennovar::Result<void> routine;
        std::thread child([&, rx = std::move(rx)]() mutable { routine = ipc::child::connect(dir.path, rx); });
        int first = parent.accept();
        ASSERT_GE(first, 0);
        if (before == Before::ARequest) {
            Bytes request;
            ipc::append_request_frame(request, ipc::RunCommandInChild::new_(1));
            write_bytes(first, request);
            // Its answer: the request was read.
            ipc::FrameReader reader;
            for (;;) {
                bool would_block = false;
                ASSERT_TRUE(reader.read_some(first, would_block));
                auto p = reader.next_payload();
                ASSERT_TRUE(p);
                if (*p) break;
            }
        } else if (before == Before::ARefusal) {
            Bytes refusal;
            ipc::append_not_taken_frame(refusal);
            write_bytes(first, refusal);
        }
        ::close(first);
        ASSERT_TRUE(tx.send(api::Noop{7}));
        if (before != Before::ARefusal) {
            int second = parent.accept();
            ASSERT_GE(second, 0);
            tx = {};
            auto payloads = read_all_payloads(second);
            ::close(second);
            std::vector<std::uint64_t> noops;
            for (const auto& payload : payloads) {
                auto m = ipc::decode_message_from_child(payload);
                ASSERT_TRUE(m);
                if (auto* u = std::get_if<ipc::UpdateFromChild>(&*m))
                    noops.push_back(u->command.get_if<api::Noop>()->value);
            }
            EXPECT_EQ(noops, (std::vector<std::uint64_t>{7, ipc::GOODBYE}));
        }
        child.join();
        EXPECT_TRUE(routine) << routine.error().full();
        if (before == Before::ARefusal) {
            // Nobody connected again.
            ASSERT_EQ(::fcntl(parent.listener, F_SETFL, O_NONBLOCK), 0);
            EXPECT_LT(parent.accept(), 0);
        }
    }
}

// A parent that closes every connection without a word (its refusals lost)
// is tried a bounded number of times, and then the child ends quietly.
TEST(IpcChild, ConnectsAgainOnlySoOften) {
    SocketDir dir;
    FakeParent parent(dir);
    ASSERT_EQ(::fcntl(parent.listener, F_SETFL, O_NONBLOCK), 0);
    auto [tx, rx] = ch::unbounded_polled<api::TrackingCommandEnum>();
    brennovar::Result<void> routine;
    std::atomic<bool> ended{false};
    std::thread child([&, rx = std::move(rx)]() mutable {
        routine = ipc::child::connect(dir.path, rx);
        ended = true;
    });
    int connections = 0;
    while (!ended) {
        for (int fd; (fd = parent.accept()) >= 0; ++connections) ::close(fd);
        (void)tx.send(api::Noop{1});
        std::this_thread::sleep_for(1ms);
    }
    child.join();
    EXPECT_TRUE(routine) << routine.error().full();
    EXPECT_EQ(connections, 1 + ipc::child::MAX_RECONNECTS);
}

// -------------------------------------------------------------- parent side

namespace {

// A child connected to the manager: answers requests after `delay` with a
// sample carrying `pid`, or not at all.
struct FakeChild {
    FakeChild(const SocketDir& dir, std::uint64_t pid, std::chrono::milliseconds delay, bool answer = true)
        : pid(pid), delay(delay), answer(answer) {
        auto c = ipc::connect_to(dir.socket());
        EXPECT_TRUE(c);
        fd = *c;
        reader = std::thread([this] { serve(); });
    }
    ~FakeChild() { close(); }
    void close() {
        if (fd < 0) return;
        ::shutdown(fd, SHUT_RDWR);
        reader.join();
        ::close(fd);
        fd = -1;
    }
    void serve() {
        ipc::FrameReader r;
        for (;;) {
            // A stopped process reads nothing, and answers nothing.
            while (paused) std::this_thread::sleep_for(1ms);
            bool wb = false;
            auto n = r.read_some(fd, wb);
            while (paused) std::this_thread::sleep_for(1ms);
            if (!n) return;
            for (;;) {
                auto p = r.next_payload();
                if (!p || !*p) break;
                auto message = ipc::decode_message_to_child(**p);
                ASSERT_TRUE(message);
                if (std::holds_alternative<ipc::NotTaken>(*message)) {
                    not_taken = true;
                    continue;
                }
                auto req = std::get<ipc::RunCommandInChild>(*message);
                ids.push_back(req.command_id);
                if (hang_up_on_request) {
                    ::shutdown(fd, SHUT_RDWR);
                    return;
                }
                if (!answer) continue;
                if (before_answer) before_answer();
                std::this_thread::sleep_for(delay);
                Bytes out;
                ipc::append_response_frame(out, req.command_id, sample_of(pid));
                std::lock_guard l(lock);
                (void)ipc::write_all(fd, out);
                ++answers;
            }
        }
    }
    void send(const Bytes& b) { ASSERT_TRUE(try_send(b)); }
    // For a peer the manager may end at any moment.
    bool try_send(const Bytes& b) {
        std::lock_guard l(lock);
        return ipc::write_all(fd, b).has_value();
    }
    std::uint64_t pid;
    std::chrono::milliseconds delay;
    std::atomic<bool> answer;
    std::atomic<bool> paused{false};
    std::atomic<int> answers{0};
    // The manager said it ends this connection on purpose.
    std::atomic<bool> not_taken{false};
    // Set before the first request reaches it.
    bool hang_up_on_request = false;
    std::function<void()> before_answer;
    int fd = -1;
    std::mutex lock;
    std::vector<std::uint64_t> ids;
    std::thread reader;
};

// A round's answer timeout for tests whose rounds must wait out a child that
// does not answer while every other child's answer comes within it: long
// enough for a loaded machine to answer, short enough to wait out twice.
constexpr auto WAITED_OUT = 3s;

struct Manager {
    explicit Manager(std::chrono::milliseconds timeout = 100ms) {
        auto [tx, rx] = ch::unbounded<api::TrackingCommandEnum>();
        state = std::move(rx);
        manager = ipc::parent::ChildProcessManager::run_parent(
            dir.path, std::move(tx),
            ipc::parent::ManagerOptions{.answer_timeout = timeout, .own_process_is_a_child = true});
    }
    void wait_for_children(std::size_t n) {
        for (int i = 0; i < 10000 && manager->registered_children() != n; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(manager->registered_children(), n);
    }
    std::vector<std::uint64_t> pids_of_round() {
        std::vector<std::uint64_t> pids;
        for (auto& s : manager->run_command_in_children_blocking()) pids.push_back(tag_of(s));
        std::sort(pids.begin(), pids.end());
        return pids;
    }
    SocketDir dir;
    ch::Receiver<api::TrackingCommandEnum> state;
    std::unique_ptr<ipc::parent::ChildProcessManager> manager;
};

}  // namespace

TEST(IpcParent, RoundsAskEveryRegisteredChild) {
    using V = std::vector<std::uint64_t>;
    {  // No child: nothing sent, nothing returned, at once.
        Manager m(20s);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(m.pids_of_round(), V{});
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
    {  // Ids run on over rounds; a late answer is left out of its round and
        // comes with the next one, once.
        // The late child answers only once the round has given up on it: a
        // round that waited for every answer would never end.
        Manager m(WAITED_OUT);
        std::atomic<bool> round_over{false};
        FakeChild a(m.dir, 1, 0ms), b(m.dir, 2, 0ms), late(m.dir, 3, 0ms);
        late.before_answer = [&] {
            for (int i = 0; i < 10000 && !round_over; ++i) std::this_thread::sleep_for(1ms);
        };
        m.wait_for_children(3);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(m.pids_of_round(), (V{1, 2}));
        auto took = std::chrono::steady_clock::now() - start;
        round_over = true;
        EXPECT_GE(took, WAITED_OUT - 5ms);
        EXPECT_LT(took, WAITED_OUT + 10s);
        // The late answer goes out, reaching the manager before or during the
        // next round, which returns it (or the one after, when it is read
        // after that round's other answers); once.
        for (int i = 0; i < 10000 && late.answers == 0; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(late.answers, 1);
        late.answer = false;
        V two_rounds = m.pids_of_round();
        for (auto pid : m.pids_of_round()) two_rounds.push_back(pid);
        std::sort(two_rounds.begin(), two_rounds.end());
        EXPECT_EQ(two_rounds, (V{1, 1, 2, 2, 3}));
        a.close();
        b.close();
        late.close();
        std::vector<std::uint64_t> all = a.ids;
        all.insert(all.end(), b.ids.begin(), b.ids.end());
        all.insert(all.end(), late.ids.begin(), late.ids.end());
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, (V{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    }
    {  // Quick answers end the round before the timeout.
        Manager m(20s);
        FakeChild a(m.dir, 1, 0ms), b(m.dir, 2, 0ms);
        m.wait_for_children(2);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(m.pids_of_round(), (V{1, 2}));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
}

TEST(IpcParent, ChildrenComingAndGoing) {
    using V = std::vector<std::uint64_t>;
    testing::internal::CaptureStderr();
    {
        // Every child asked here answers, which ends the round: the long
        // timeout only keeps a slow machine from losing an answer.
        Manager m(10s);
        auto a = std::make_unique<FakeChild>(m.dir, 1, 0ms);
        auto b = std::make_unique<FakeChild>(m.dir, 2, 0ms);
        m.wait_for_children(2);
        EXPECT_EQ(m.pids_of_round(), (V{1, 2}));

        // Leaves between rounds: its entry goes with its connection.
        a.reset();
        m.wait_for_children(1);
        EXPECT_EQ(m.pids_of_round(), (V{2}));
        b.reset();
        m.wait_for_children(0);

        // Accepted during a round: asked from the next one. The child in the
        // round holds its answer until the newcomer is registered.
        std::unique_ptr<FakeChild> joined;
        FakeChild slow(m.dir, 3, 0ms);
        slow.before_answer = [&] {
            if (joined) return;
            joined = std::make_unique<FakeChild>(m.dir, 4, 0ms);
            // The round holds the children it asks, so only the newcomer counts.
            for (int i = 0; i < 10000 && m.manager->registered_children() != 1; ++i)
                std::this_thread::sleep_for(1ms);
        };
        m.wait_for_children(1);
        EXPECT_EQ(m.pids_of_round(), (V{3}));
        ASSERT_TRUE(joined);
        m.wait_for_children(2);
        EXPECT_EQ(m.pids_of_round(), (V{3, 4}));
    }
    {
        // Leaves during a round: kept until a send to it fails, without a
        // message. These rounds wait out their timeout.
        Manager m(100ms);
        FakeChild b(m.dir, 2, 0ms);
        b.hang_up_on_request = true;
        m.wait_for_children(1);
        EXPECT_EQ(m.pids_of_round(), V{});
        b.close();
        EXPECT_EQ(m.pids_of_round(), V{});
        EXPECT_EQ(m.manager->registered_children(), 0u);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

namespace {

const api::ProcessUid SELF(static_cast<std::uint32_t>(::getpid()));
const brennovar::python::CallstackFingerprint FP{1, 2};

Bytes sample_frame(std::uint64_t id, perf::ProcessPerformanceSample sample) {
    Bytes out;
    ipc::append_response_frame(out, id, sample);
    return out;
}

Bytes function_frame(std::uint64_t id, std::size_t name_bytes) {
    return update_frame(api::RegisterFunctionCommand{mt::FunctionId(id), "f.py", std::string(name_bytes, 'x'), {}});
}

}  // namespace

TEST(IpcParent, OnlyWhatAChildSendsAboutItselfReachesTheStateThread) {
    // Its one round ends on the answer.
    Manager m(10s);
    FakeChild good(m.dir, 1, 0ms);
    m.wait_for_children(1);
    const api::TrackingCommandEnum allowed[] = {
        api::AddAllocationCommand{SELF, FP, 0x1000, 64},
        api::RemoveAllocationCommand{SELF, 0x1000},
        api::AddMmapCommand{SELF, FP, 0x7f0000000000, 1 << 20},
        api::RemoveMmapCommand{SELF, 0x7f0000000000, 1 << 20},
        api::RegisterFunctionCommand{mt::FunctionId(5), "a.py", "f", {}},
        api::RegisterCallstackCommand{FP, {}},
        api::Noop{10},
    };
    for (const auto& c : allowed) good.send(update_frame(c));
    for (const auto& c : allowed) {
        auto got = m.state.recv_timeout(2s);
        ASSERT_TRUE(got) << c.debug();
        EXPECT_EQ(got->debug(), c.debug());
    }
    EXPECT_EQ(m.pids_of_round(), std::vector<std::uint64_t>{1});
}

TEST(IpcParent, AnythingElseEndsOnlyItsConnectionWithOneLine) {
    const api::ProcessUid other(1);
    const std::uint64_t end = std::uint64_t{1} << 56;
    auto foreign_sample = sample_of(9);
    foreign_sample.pid = 1;
    const char* const ERR = "=Brennovar= Error handling subprocess IPC in parent: Err(";
    const char* const ENDED = "=Brennovar= Ended a subprocess IPC connection from process ";
    struct Case {
        const char* name;
        Bytes bytes;
        const char* line;  // nullptr: the peer is gone, nothing to say
        const char* says = "";
    } cases[] = {
        {"variant 2", concat(header(8), Bytes{2, 0, 0, 0, 0, 0, 0, 0}), ERR, "variant index"},
        {"oversized", header(0xFFFFFFFFu), ERR, "frame of"},
        {"half a frame", first_bytes(update_frame(api::Noop{1}), 12), nullptr},
        {"payload cut short", concat(header(6), Bytes{0, 0, 0, 0, 7, 0}), nullptr},
        {"the tracker's reset", update_frame(api::ResetCommand{}), ENDED, "a ResetCommand, which no child sends"},
        {"another process's allocation", update_frame(api::AddAllocationCommand{other, FP, 0x1000, 1u << 30}),
         ENDED, "a record of process 1 from process"},
        {"another process's free", update_frame(api::RemoveAllocationCommand{other, 0x1000}), ENDED,
         "a record of process 1"},
        {"a mapping wrapping past 2^64", update_frame(api::AddMmapCommand{SELF, FP, ~std::uint64_t{0} - 4095, 8192}),
         ENDED, "beyond the address space"},
        {"a mapping past the address space", update_frame(api::AddMmapCommand{SELF, FP, end - 4096, 8192}), ENDED,
         "beyond the address space"},
        {"an absurd allocation", update_frame(api::AddAllocationCommand{SELF, FP, 0, end + 1}), ENDED,
         "beyond the address space"},
        {"an unmapping wrapping past 2^64", update_frame(api::RemoveMmapCommand{SELF, end, ~std::uint64_t{0}}),
         ENDED, "beyond the address space"},
        {"another process's sample", sample_frame(0, foreign_sample), ENDED, "a sample of process 1 from process"},
    };
    for (const auto& c : cases) {
        // A manager of its own: each cause has one line per run.
        Manager m(10s);
        FakeChild good(m.dir, 1, 0ms);
        m.wait_for_children(1);
        testing::internal::CaptureStderr();
        {
            FakeChild bad(m.dir, 9, 0ms, false);
            m.wait_for_children(2);
            bad.send(c.bytes);
            if (!c.line) ::shutdown(bad.fd, SHUT_WR);
            m.wait_for_children(1);
            // The manager closed its side: the child reads the end of the stream.
            bad.reader.join();
            ::close(bad.fd);
            bad.fd = -1;
            // Told not to come back, unless it was gone already.
            EXPECT_EQ(bad.not_taken.load(), c.line != nullptr) << c.name;
        }
        std::string err = testing::internal::GetCapturedStderr();
        if (c.line) {
            EXPECT_EQ(err.rfind(c.line, 0), 0u) << c.name << ": " << err;
            EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
        } else {
            EXPECT_EQ(err, "") << c.name;
        }
        // Nothing of it reached the state thread (a peer that is gone has its
        // records dropped); the good child goes on.
        while (auto got = m.state.try_recv())
            EXPECT_NE(got->get_if<api::ProcessEndedCommand>(), nullptr) << c.name << ": " << got->debug();
        EXPECT_EQ(m.pids_of_round(), std::vector<std::uint64_t>{1}) << c.name;
    }
}

TEST(IpcParent, OneLinePerCauseAndACountAtTheEnd) {
    Manager m(100ms);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        FakeChild bad(m.dir, 9, 0ms, false);
        m.wait_for_children(1);
        bad.send(update_frame(api::ResetCommand{}));
        m.wait_for_children(0);
        bad.close();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    testing::internal::CaptureStderr();
    m.manager->say_refusals();
    m.manager->say_refusals();  // nothing new: nothing said
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "=Brennovar= Subprocess IPC: 3 connections refused or ended in all (3 for messages no child "
                   "sends)\n");
}

TEST(IpcParent, AChildThatFallsBehindIsSkippedNotDropped) {
    using V = std::vector<std::uint64_t>;
    testing::internal::CaptureStderr();
    Manager m(WAITED_OUT);
    FakeChild awake(m.dir, 1, 0ms), stopped(m.dir, 2, 0ms);
    m.wait_for_children(2);
    EXPECT_EQ(m.pids_of_round(), (V{1, 2}));
    stopped.paused = true;
    // Asked while its reader may still take one request, then left out while
    // the next stays unread: those rounds no longer wait for it.
    EXPECT_EQ(m.pids_of_round(), V{1});
    EXPECT_EQ(m.pids_of_round(), V{1});
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(m.pids_of_round(), V{1});
    // Rounds that waited for it would take 20 timeouts.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10 * WAITED_OUT);
    EXPECT_EQ(m.manager->registered_children(), 2u);
    // Woken, it answers what it had (kept for the next round) and is asked again.
    stopped.paused = false;
    V pids;
    int rounds_after = 0;
    for (; rounds_after < 200 && pids != V{1, 2}; ++rounds_after) {
        pids = m.pids_of_round();
        if (pids != V{1, 2}) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(pids, (V{1, 2}));
    stopped.close();
    // One request before the stop, at most two during it, one per round after.
    EXPECT_LE(stopped.ids.size(), 3u + rounds_after) << rounds_after;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(IpcParent, WhatAllConnectionsMayMakeTheParentHoldIsBounded) {
    testing::internal::CaptureStderr();
    auto [tx, rx] = ch::unbounded<api::TrackingCommandEnum>();
    SocketDir dir;
    auto manager = ipc::parent::ChildProcessManager::run_parent(
        dir.path, std::move(tx),
        ipc::parent::ManagerOptions{.answer_timeout = 100ms,
                                    .buffer_budget = 1 << 20,
                                    .names_budget = 1 << 20,
                                    .own_process_is_a_child = true});
    auto wait_for = [&](std::size_t n) {
        for (auto deadline = std::chrono::steady_clock::now() + 60s;
             manager->registered_children() != n && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(1ms);
        return manager->registered_children();
    };
    // Names: connections one after another, each under any per-connection
    // share, together past the bound; the same names again cost nothing.
    std::size_t passed = 0;
    for (std::uint64_t round = 0; round < 8; ++round) {
        FakeChild child(dir, 1, 0ms, false);
        ASSERT_EQ(wait_for(1), 1u);
        Bytes frames;
        for (std::uint64_t k = 0; k < 30; ++k) frames = concat(frames, function_frame(round * 100 + k, 10000));
        (void)child.try_send(frames);
        (void)child.try_send(function_frame(0, 10000));  // seen before: free
        (void)child.try_send(update_frame(api::Noop{round}));
        // Either its last update passes or the parent ends it before.
        for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
            auto c = rx.recv_timeout(10ms);
            if (c && c->get_if<api::Noop>()) {
                ++passed;
                break;
            }
            if (!c && manager->registered_children() == 0) break;
        }
        child.close();
        ASSERT_EQ(wait_for(0), 0u);
    }
    EXPECT_EQ(passed, 3u);  // 300 KB each under 1 MiB
    EXPECT_EQ(manager->unprofiled_counts().by_cause[static_cast<int>(ipc::parent::Unprofiled::MemoryBound)], 1u);

    // Unfinished frames: a peer that announces a large frame and sends most
    // of it is ended before the buffers pass the bound; the one holding the
    // most goes when another needs room.
    FakeChild small(dir, 1, 0ms, false), large(dir, 2, 0ms, false);
    ASSERT_EQ(wait_for(2), 2u);
    (void)large.try_send(concat(header(900 << 10), Bytes(700 << 10, 0)));
    // Everything it sent is read (and held) before the other one sends.
    int unread = -1;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(1ms))
        if (::ioctl(large.fd, SIOCOUTQ, &unread) == 0 && unread == 0) break;
    ASSERT_EQ(unread, 0) << "bytes the parent never read";
    EXPECT_EQ(manager->registered_children(), 2u);
    (void)small.try_send(concat(header(600 << 10), Bytes(500 << 10, 0)));
    EXPECT_EQ(wait_for(1), 1u);
    large.reader.join();  // it was the one ended
    ::close(large.fd);
    large.fd = -1;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("more than the parent keeps for all children"), std::string::npos) << err;
}

// Every fake child here is this test process: one pid, as for a child that execs.
TEST(IpcParent, AnEndedChildIsDroppedAfterItsUpdatesUnlessItsPidConnectedAgain) {
    const api::ProcessUid self(static_cast<std::uint32_t>(::getpid()));
    Manager m(100ms);
    auto expect_next = [&m](auto check) {
        auto c = m.state.recv_timeout(2s);
        ASSERT_TRUE(c);
        check(*c);
    };
    auto ended = [&self](api::TrackingCommandEnum& c) {
        ASSERT_NE(c.get_if<api::ProcessEndedCommand>(), nullptr) << c.debug();
        EXPECT_EQ(c.get_if<api::ProcessEndedCommand>()->pid, self);
    };
    auto noop = [](std::uint64_t v) {
        return [v](api::TrackingCommandEnum& c) {
            ASSERT_NE(c.get_if<api::Noop>(), nullptr) << c.debug();
            EXPECT_EQ(c.get_if<api::Noop>()->value, v);
        };
    };
    const Bytes goodbye = update_frame(api::Noop{ipc::GOODBYE});
    {
        FakeChild child(m.dir, 1, 0ms, false);
        m.wait_for_children(1);
        child.send(concat(concat(update_frame(api::Noop{1}), update_frame(api::Noop{2})), goodbye));
    }
    SCOPED_TRACE(__LINE__);
    expect_next(noop(1));
    SCOPED_TRACE(__LINE__);
    expect_next(noop(2));
    SCOPED_TRACE(__LINE__);
    expect_next(ended);

    // Without its goodbye, a connection of a process that lives on in the same
    // image was lost (its program closed the descriptor): its records stay,
    // and go on when it connects again.
    {
        FakeChild lost(m.dir, 1, 0ms, false);
        m.wait_for_children(1);
        lost.send(update_frame(api::Noop{4}));
    }
    SCOPED_TRACE(__LINE__);
    expect_next(noop(4));
    m.wait_for_children(0);
    std::this_thread::sleep_for(150ms);  // more than the listener's checks of ended processes
    EXPECT_FALSE(m.state.try_recv());
    {
        FakeChild again(m.dir, 1, 0ms, false);
        m.wait_for_children(1);
        again.send(concat(update_frame(api::Noop{5}), goodbye));
    }
    SCOPED_TRACE(__LINE__);
    expect_next(noop(5));
    SCOPED_TRACE(__LINE__);
    expect_next(ended);

    // The old connection's end is read after the same pid connected again:
    // the drop would hit the new image's records, so it is left to the new one.
    FakeChild old(m.dir, 1, 0ms, false);
    m.wait_for_children(1);
    FakeChild fresh(m.dir, 1, 0ms, false);
    m.wait_for_children(2);
    old.close();
    m.wait_for_children(1);
    fresh.send(concat(update_frame(api::Noop{3}), goodbye));
    SCOPED_TRACE(__LINE__);
    expect_next(noop(3));
    fresh.close();
    SCOPED_TRACE(__LINE__);
    expect_next(ended);
    EXPECT_FALSE(m.state.try_recv());
}

TEST(IpcParent, StateThreadGoneEndsTheConnectionWithItsError) {
    Manager m(100ms);
    m.state = {};
    FakeChild child(m.dir, 1, 0ms, false);
    m.wait_for_children(1);
    testing::internal::CaptureStderr();
    child.send(update_frame(api::Noop{1}));
    m.wait_for_children(0);
    child.reader.join();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "=Brennovar= Error handling subprocess IPC in parent: Err(sending on a closed channel)\n");
    ::close(child.fd);
    child.fd = -1;
}

TEST(IpcParent, StrangersAreRefusedBeforeAnythingIsRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Manager m(100ms);
    ASSERT_EQ(::chmod(m.dir.path.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(m.dir.socket().c_str(), 0777), 0);
    testing::internal::CaptureStderr();
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, m.dir.socket().c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
        // The manager says it will not serve it, and closes the connection.
        char got[ipc::FRAME_HEADER_SIZE + 1];
        std::size_t n = 0;
        for (ssize_t r; (r = ::read(fd, got + n, sizeof got - n)) > 0;) n += static_cast<std::size_t>(r);
        const Bytes not_taken(got, got + n);
        Bytes expected;
        ipc::append_not_taken_frame(expected);
        ::_exit(not_taken == expected ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(err.find("Refused a subprocess IPC connection from uid 65534"), std::string::npos) << err;
    EXPECT_EQ(m.manager->registered_children(), 0u);
}

TEST(IpcDescriptors, AForkedChildClosesTheConnectionsItInherited) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ipc::track_descriptor(sv[0]);
    pid_t pid = ::fork();
    if (pid == 0) {
        bool tracked_closed = ::fcntl(sv[0], F_GETFD) < 0 && errno == EBADF;
        bool other_open = ::fcntl(sv[1], F_GETFD) >= 0;
        ::_exit(tracked_closed && other_open ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent's copy is untouched, and the peer sees no end of stream.
    EXPECT_GE(::fcntl(sv[0], F_GETFD), 0);
    ipc::forget_descriptor(sv[0]);
    ::close(sv[0]);
    ::close(sv[1]);
}
