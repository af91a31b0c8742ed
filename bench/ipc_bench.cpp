// The inter-process channel: memory commands from children's local queues
// through the socket into the parent's state-thread channel, and the cost of
// one sampling round with eight children.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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
using namespace std::chrono_literals;

namespace {

// mkdtemp fills in the six X's of the buffer in place and returns that same buffer, which is why
// the template is passed through data() and the result converts straight back to a string naming a
// new, empty directory.
std::string make_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ipcbenchXXXXXX").string();
    return ::mkdtemp(tmpl.data());
}

// A parent with its manager and a stand-in state thread that counts commands.
struct Parent {
    // dir is the first member and is set in the initializer list, so it already names the
    // directory when run_parent receives it in the body.
    Parent() : dir(make_dir()) {
        // The sending half goes to the manager and the receiving half to the counting thread, so
        // only commands the manager forwards are counted.
        auto [tx, rx] = ch::unbounded_polled<api::TrackingCommandEnum>();
        // The children here are threads of this process.
        manager = ipc::parent::ChildProcessManager::run_parent(
            dir, std::move(tx), ipc::parent::ManagerOptions{.own_process_is_a_child = true});
        // recv_batch keeps returning true until every sender is gone; the release add pairs with
        // the acquire load in the benchmark's wait loop.
        consumer = std::thread([this, rx = std::move(rx)]() mutable {
            std::vector<api::TrackingCommandEnum> batch;
            while (rx.recv_batch(batch)) {
                received.fetch_add(batch.size(), std::memory_order_release);
                batch.clear();
            }
        });
    }
    // The manager must go first so recv_batch can return false; joining before that would block
    // for good, and the directory is removed only once nothing uses it.
    ~Parent() {
        manager.reset();  // drops the last state-channel sender
        consumer.join();
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    std::unique_ptr<ipc::parent::ChildProcessManager> manager;
    // Running total of drained commands, never reset, so callers compare it against a cumulative
    // target.
    std::atomic<std::uint64_t> received{0};
    std::thread consumer;
};

// One child's inter-process routine on its own local queue.
struct Child {
    // The sender stays in queue for producers, while the receiver moves into a thread running
    // ipc::child::connect against the parent's directory; its result is discarded.
    explicit Child(const std::string& dir) {
        auto [tx, rx] = ch::unbounded_polled<api::TrackingCommandEnum>();
        queue = std::move(tx);
        thread = std::thread([dir, rx = std::move(rx)]() mutable { (void)ipc::child::connect(dir, rx); });
    }
    // Assigning an empty sender drops the only sender of the local queue, so the thread's receiver
    // sees the queue closed before join waits for it.
    ~Child() {
        queue = {};
        thread.join();
    }
    ch::Sender<api::TrackingCommandEnum> queue;
    std::thread thread;
};

// range(0) is the number of children, each fed by its own producer thread with 100,000 commands
// per iteration; an iteration ends only when the parent's count catches up, so the time covers
// delivery through the socket, not just enqueueing.
void BM_CommandsFromChildrenToStateThread(benchmark::State& state) {
    const int children = static_cast<int>(state.range(0));
    constexpr std::uint64_t PER_CHILD = 100'000;
    Parent parent;
    std::vector<std::unique_ptr<Child>> kids;
    for (int i = 0; i < children; ++i) kids.push_back(std::make_unique<Child>(parent.dir));
    std::uint64_t expected = 0;
    for (auto _ : state) {
        std::vector<std::thread> producers;
        for (int i = 0; i < children; ++i) {
            // Each producer captures its index by value and writes only to its own child's queue;
            // the third argument steps by 64 per command, so one child never repeats it.
            producers.emplace_back([&, i] {
                for (std::uint64_t n = 0; n < PER_CHILD; ++n) {
                    (void)kids[i]->queue.send_lazy(api::AddAllocationCommand{
                        mt::ProcessUid(static_cast<std::uint32_t>(::getpid())), {n, n ^ 0x9e37}, 0x7f0000000000 + n * 64,
                        1 << 20});
                }
            });
        }
        for (auto& p : producers) p.join();
        // expected is cumulative: with 8 children it grows by 800,000 per iteration, so after
        // three iterations the loop waits for received to reach 2,400,000.
        expected += PER_CHILD * children;
        while (parent.received.load(std::memory_order_acquire) < expected) std::this_thread::yield();
    }
    // Items are every command sent over all iterations, so the reported rate is commands per
    // second of wall time.
    state.SetItemsProcessed(static_cast<std::int64_t>(expected));
}
BENCHMARK(BM_CommandsFromChildrenToStateThread)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// A child stand-in that answers each request with a sample of four Python
// threads with 30-frame stacks.
struct AnsweringChild {
    // The sample is built once and reused for every reply: thread ids 100 to 103, each with 30
    // frames whose function id is f*7919+t at bytecode index 2f, so frame 2 of thread 1 names
    // function 15839 at index 4.
    explicit AnsweringChild(const std::string& dir) {
        sample.pid = static_cast<perf::ProcessUid>(::getpid());
        for (int t = 0; t < 4; ++t) {
            std::vector<mt::CallSiteId> calls;
            for (int f = 0; f < 30; ++f)
                calls.push_back({mt::FunctionId(static_cast<std::uint64_t>(f) * 7919 + t),
                                 mt::LineNumberInfo::bytecode_index(f * 2)});
            sample.python_thread_callstacks.push_back(
                {static_cast<perf::ThreadId>(100 + t), mt::Callstack::from_vec(std::move(calls)),
                 perf::ThreadStatus::Running});
        }
        // Needs the parent's socket in dir to accept the connection, which the Parent built first
        // in the benchmark provides; the answering thread starts only after fd is set.
        fd = *ipc::connect_to(ipc::socket_path_in(dir));
        thread = std::thread([this] {
            ipc::FrameReader reader;
            std::vector<std::uint8_t> out;
            for (;;) {
                bool wb = false;
                // read_some fails once the destructor shuts the socket down, which is the thread's
                // only way out.
                if (!reader.read_some(fd, wb)) return;
                for (;;) {
                    auto p = reader.next_payload();
                    // Every payload available after one read is answered before reading again; an
                    // empty result goes back to read_some.
                    if (!p || !*p) break;
                    out.clear();
                    // Each reply echoes the request's command_id together with the same fixed
                    // sample.
                    ipc::append_response_frame(out, ipc::decode_request(**p)->command_id, sample);
                    (void)ipc::write_all(fd, out);
                }
            }
        });
    }
    // shutdown wakes a blocked read so the thread can exit; the descriptor is closed only after
    // join, so the thread never uses a closed fd.
    ~AnsweringChild() {
        ::shutdown(fd, SHUT_RDWR);
        thread.join();
        ::close(fd);
    }
    perf::ProcessPerformanceSample sample;
    int fd;
    std::thread thread;
};

// Polls every millisecond until all eight children are registered, so each timed round can reach
// all of them; answered_per_round is replies over rounds, 8.0 when every child answers every
// round.
void BM_SamplingRoundEightChildren(benchmark::State& state) {
    Parent parent;
    std::vector<std::unique_ptr<AnsweringChild>> kids;
    for (int i = 0; i < 8; ++i) kids.push_back(std::make_unique<AnsweringChild>(parent.dir));
    while (parent.manager->registered_children() != 8) std::this_thread::sleep_for(1ms);
    std::size_t answered = 0, rounds = 0;
    for (auto _ : state) {
        answered += parent.manager->run_command_in_children_blocking().size();
        ++rounds;
    }
    state.counters["answered_per_round"] = static_cast<double>(answered) / static_cast<double>(rounds);
}
BENCHMARK(BM_SamplingRoundEightChildren)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
