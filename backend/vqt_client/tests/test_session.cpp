// The job session: registration retries, the wait for the registration, the
// upload attempts and the texts that reach the user. Network calls, clock,
// randomness and sleeps are injected, except in the last group, which talks to
// the fake report service.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "helpers.hpp"
#include "vqt_client/src/lib.hpp"

namespace fs = std::filesystem;
using namespace vqt_client;
using namespace std::chrono_literals;
using api::HttpError;
using vqt_client::testing::CapturedStderr;
using vqt_client::testing::count_of;

namespace {

// The job id every scripted registration returns; the upload hook checks each upload against it.
const api::Uuid JOB = *api::Uuid::parse("11111111-2222-3333-4444-555555555555");
// Base URL handed to the sessions. The injected hooks ignore their base argument, so in the tests
// that use hooks it only shows up inside expected error texts.
const std::string URL = "https://report.invalid";
// Text that follows a 401 in both the registration status and the upload error.
const std::string ADVICE = "Make sure you're using the correct API key and secret.";

std::string status_error(int code) {
    return std::string(code < 500 ? "HTTP status client error (" : "HTTP status server error (") +
           api::status_text(code) + ") for url (" + URL + "/v1/jobs/create)";
}

// A scripted world: registration and upload answers, a clock that only sleeps move,
// randomness from a list, and a record of everything the session asked for.
struct World {
    // Guards every field below, since the session's threads and the test body read and write them
    // at the same time.
    std::mutex lock;
    // Only register_job notifies it, so wait_until is woken promptly only for predicates over
    // register_calls. Any other predicate is rechecked only when the limit runs out.
    std::condition_variable changed;
    // Fake steady clock. Only the sleep hook moves it, so retry limits measured on it pass without
    // real waiting.
    SteadyTime now = SteadyTime{} + 1h;
    // Values returned by the random hook, cycled through in order through next_random modulo the
    // list size.
    std::vector<double> randoms{0.5};
    std::size_t next_random = 0;
    // Every delay the session asked to sleep, in call order.
    std::vector<std::chrono::nanoseconds> sleeps;
    // By default registration succeeds with JOB and the download key "dl-key".
    std::function<api::HttpResult<CreateJobResult>()> registration = [] {
        return CreateJobResult{JOB, std::string("dl-key")};
    };
    std::function<api::HttpResult<void>()> upload = [] { return api::HttpResult<void>{}; };
    // Counts calls to register_job, including one whose answer is still blocked.
    int register_calls = 0;
    // One entry per upload call. An absent entry means no file was passed, which is kept apart
    // from an empty file.
    std::vector<std::optional<std::string>> uploaded;  // the file's bytes, or none
    // Real sleeps, for the tests that watch the threads run on their own.
    bool really_sleep = false;

    // Each hook captures the shared_ptr, so the World outlives the fixture's pointer. SetUp may
    // replace that pointer while an older session's threads still run.
    SessionHooks hooks(const std::shared_ptr<World>& self) {
        return SessionHooks{
            .register_job =
                [self](std::string base, std::string, std::string) -> api::HttpResult<CreateJobResult> {
                    // The scripted answer is copied under the lock but called after it is
                    // released. An answer that blocks on a gate would otherwise stall the clock,
                    // random and sleep hooks and the test's own waits.
                    std::function<api::HttpResult<CreateJobResult>()> answer;
                    {
                        std::lock_guard g(self->lock);
                        ++self->register_calls;
                        answer = self->registration;
                    }
                    // Wakes wait_until callers once register_calls has moved.
                    self->changed.notify_all();
                    return answer();
                },
            .upload_report =
                [self](std::string, std::string, std::string, api::Uuid id, std::optional<api::OwnedFd> f)
                -> api::HttpResult<void> {
                    // Runs on the session's upload thread; a mismatch is still reported as a test
                    // failure.
                    EXPECT_EQ(id, JOB);
                    std::optional<std::string> bytes;
                    if (f) {
                        bytes.emplace();
                        char buf[4096];
                        // Reads the descriptor until end of file. A read error (-1) also ends the
                        // loop, leaving whatever was read so far.
                        for (ssize_t n; (n = ::read(f->get(), buf, sizeof buf)) > 0;) bytes->append(buf, n);
                    }
                    std::function<api::HttpResult<void>()> answer;
                    {
                        std::lock_guard g(self->lock);
                        // The attempt is recorded before its answer is called. An upload blocked
                        // inside its answer therefore already counts, which the abandon test
                        // relies on to know an attempt is under way.
                        self->uploaded.push_back(bytes);
                        answer = self->upload;
                    }
                    return answer();
                },
            .now =
                [self] {
                    std::lock_guard g(self->lock);
                    return self->now;
                },
            .random =
                [self] {
                    std::lock_guard g(self->lock);
                    // With randoms {0.25, 0.75} the returned values alternate between the two.
                    return self->randoms[self->next_random++ % self->randoms.size()];
                },
            .sleep =
                [self](std::chrono::nanoseconds d) {
                    // Records the delay and advances the fake clock by it. With really_sleep set,
                    // it pauses only 1 ms whatever the delay, so the threads really run while the
                    // tests stay short.
                    bool real;
                    {
                        std::lock_guard g(self->lock);
                        self->sleeps.push_back(d);
                        self->now += d;
                        real = self->really_sleep;
                    }
                    if (real) std::this_thread::sleep_for(1ms);
                },
        };
    }

    // The predicate runs with the lock held, so it must read fields directly and never take the
    // lock itself. Returns the predicate's value when the wait ends, false on timeout.
    template <class P>
    bool wait_until(P predicate, std::chrono::milliseconds limit = 10s) {
        std::unique_lock g(lock);
        return changed.wait_for(g, limit, [&] { return predicate(); });
    }
};

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh World for each scenario. Test bodies call SetUp again to start another scenario
        // with clean records.
        world = std::make_shared<World>();
        // One path per process. Each SetUp rewrites the same file with known contents that the
        // upload checks compare against; TearDown removes it.
        archive = fs::temp_directory_path() / ("vqt-session-" + std::to_string(::getpid()));
        std::ofstream(archive, std::ios::binary) << "ZOR1 archive bytes";
    }
    void TearDown() override { fs::remove(archive); }

    // Goes through the production entry point with the World's hooks, so registration starts right
    // away with scripted answers.
    std::unique_ptr<ServiceJobSession> open(std::string url = URL) {
        return ServiceJobSession::register_session(std::move(url), "key", "secret", world->hooks(world));
    }
    // Waits until the registration thread has left its initial state.
    void wait_for_registration(ServiceJobSession& session) {
        // Polls up to 2000 times, 1 ms apart in real time. The initial state is Unregistered with
        // an empty message, so the loop ends on any other state or once an error message has been
        // stored.
        for (int i = 0; i < 2000; ++i) {
            auto s = session.inner().registration_status();
            auto* u = std::get_if<Unregistered>(&s.value);
            if (!u || !u->message.empty()) return;
            std::this_thread::sleep_for(1ms);
        }
        // FAIL only leaves this helper, so the calling test goes on after it.
        FAIL() << "registration never moved";
    }
    // Locked because session threads may still be appending sleeps.
    std::size_t sleeps() {
        std::lock_guard g(world->lock);
        return world->sleeps.size();
    }

    std::shared_ptr<World> world;
    fs::path archive;
};

// Nominal delays double from 50 ms and cap at 500 ms. The random value r scales each by 0.75 +
// 0.5·r. For example, r = 0.999999 gives 50 ms × 1.2499995 = 62.499975 ms.
TEST(BackoffSchedule, DelaysAndLimit) {
    SteadyTime now{};
    double r = 0.5;
    // Both lambdas capture now and r by reference, so changes made before or after make() are seen
    // by the Backoff.
    auto make = [&] { return Backoff([&] { return now; }, [&] { return r; }); };
    struct Case {
        double r;
        std::vector<std::int64_t> ns;
    } cases[] = {
        {0.5, {50'000'000, 100'000'000, 200'000'000, 400'000'000, 500'000'000, 500'000'000}},
        {0.0, {37'500'000, 75'000'000, 150'000'000, 300'000'000, 375'000'000, 375'000'000}},
        {0.999999, {62'499'975, 124'999'950, 249'999'900, 499'999'800, 624'999'750, 624'999'750}},
    };
    for (const auto& c : cases) {
        r = c.r;
        auto backoff = make();
        for (auto expected : c.ns) EXPECT_EQ(backoff.next_delay(), std::chrono::nanoseconds(expected)) << c.r;
    }

    r = 0.0;
    auto backoff = make();
    // The Backoff was made at time zero. At 15 min − 400 ms, a 37.5 ms delay still ends before the
    // 15-minute mark.
    now += 15min - 400ms;  // the first delay, 37.5 ms, still fits
    EXPECT_EQ(backoff.next_delay(), 37'500'000ns);
    // Now at 15 min − 30 ms, the next delay of 75 ms would end 45 ms past the limit, so no delay
    // is returned.
    now += 370ms;  // 75 ms would pass the limit
    EXPECT_EQ(backoff.next_delay(), std::nullopt);
    now += 1h;
    EXPECT_EQ(backoff.next_delay(), std::nullopt);
}

// Only 503 and an unreachable service are retried. 401 becomes an authorization failure, and 403
// and 404 stop after one attempt.
TEST_F(Session, RegistrationOutcomes) {
    struct Case {
        const char* name;
        std::optional<int> status;
        bool retries;
        std::string display;
    } cases[] = {
        {"401", 401, false, "authorization failure (" + ADVICE + ")"},
        {"403", 403, false, "unregistered (" + status_error(403) + ")"},
        {"404", 404, false, "unregistered (" + status_error(404) + ")"},
        {"503", 503, true, "unregistered (" + status_error(503) + ")"},
        {"unreachable", std::nullopt, true, "unregistered (error sending request for url (" + URL + "/v1/jobs/create))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A bare World, not SetUp, because this case needs no archive.
        world = std::make_shared<World>();
        world->randoms = {0.25, 0.75};
        std::string text = c.status ? status_error(*c.status) : "error sending request for url (" + URL + "/v1/jobs/create)";
        // Captures text and c by reference. This holds because inner and its calls end within the
        // same iteration.
        world->registration = [&] { return std::unexpected(HttpError(text, c.status)); };
        JobSessionInner inner(URL, "key", "secret", world->hooks(world));
        CapturedStderr err;
        // The retry loop runs on the test thread, so every sleep and log line is known once it
        // returns.
        inner.register_with_service();  // on this thread: it returns when the thread would end
        err.restore();
        EXPECT_EQ(inner.registration_status().display(), c.display);
        if (!c.retries) {
            EXPECT_EQ(world->register_calls, 1);
            EXPECT_TRUE(world->sleeps.empty());
            EXPECT_EQ(err.text(), "");
            continue;
        }
        // 50, 100, 200, 400 ms, then about 500 ms, until 15 minutes have passed.
        ASSERT_GT(world->sleeps.size(), 1700u);
        // Each failed attempt is followed by a sleep except the last, where the backoff returned
        // no delay.
        EXPECT_EQ(world->register_calls, static_cast<int>(world->sleeps.size()) + 1);
        EXPECT_EQ(world->sleeps[0], 43'750'000ns);  // 37.5 ms + 0.25 of 25 ms
        EXPECT_GT(world->sleeps[1], 80ms);
        EXPECT_GT(world->sleeps[3], 300ms);
        std::chrono::nanoseconds total{};
        int long_ones = 0;
        for (std::size_t i = 0; i < world->sleeps.size(); ++i) {
            total += world->sleeps[i];
            if (i >= 4) {
                EXPECT_GE(world->sleeps[i], 375ms);
                EXPECT_LE(world->sleeps[i], 625ms);
            }
            if (world->sleeps[i] > 500ms) ++long_ones;
        }
        // The last delay is at most 625 ms, and the loop stops only when the next delay would pass
        // 15 minutes, so the total ends within the last second.
        EXPECT_LE(total, 15min);
        EXPECT_GT(total, 15min - 1s);
        // Only the delays over 500 ms are logged.
        EXPECT_EQ(count_of(err.text(), "=brennovar= Failed to register with the server: " + text + "\n"), long_ones);
        // Every stderr line is one of the counted registration messages.
        EXPECT_EQ(count_of(err.text(), "\n"), long_ones);
        EXPECT_GT(long_ones, 800);
    }
}

TEST_F(Session, UploadOutcomes) {
    const std::string registered = "registered (id: 11111111-2222-3333-4444-555555555555)";
    // Every upload error is a headline followed by the registration status and the upload status.
    auto composed = [](const std::string& e, const std::string& reg, const std::string& up) {
        return e + " (registration status: " + reg + "; upload status: " + up + ")";
    };

    {
        // A 401 ends the upload without any poll, so no sleep is recorded.
        SCOPED_TRACE("authorization failure: at once, without waiting");
        world->registration = [] { return std::unexpected(HttpError(status_error(401), 401)); };
        auto session = open();
        wait_for_registration(*session);
        EXPECT_FALSE(session->registration_info());
        auto r = session->upload(archive, 10s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), composed("Failed to authenticate: " + ADVICE, "authorization failure (" + ADVICE + ")",
                                                "Not started, blocked on job registration."));
        EXPECT_EQ(sleeps(), 0u);
        EXPECT_TRUE(world->uploaded.empty());
    }
    {
        // Unlike the 401 case, a 403 is still polled 100 times, 50 ms apart on the fake clock,
        // before the registration's text is returned.
        SCOPED_TRACE("403: one hundred looks, then the registration's text");
        SetUp();
        world->registration = [] { return std::unexpected(HttpError(status_error(403), 403)); };
        auto session = open();
        wait_for_registration(*session);
        auto r = session->upload(archive, 10s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  composed("Registration failed: " + status_error(403), "unregistered (" + status_error(403) + ")",
                           "Not started, blocked on job registration."));
        EXPECT_EQ(sleeps(), 100u);
        EXPECT_EQ(world->sleeps.back(), 50ms);
    }
    {
        // Each of the five attempts sends the whole file and is followed by a 50 ms sleep, the
        // last one included.
        SCOPED_TRACE("five failed uploads");
        SetUp();
        const std::string failure = "error sending request for url (" + URL + "/v1/jobs/x/report)";
        world->upload = [&] { return std::unexpected(HttpError(failure)); };
        auto session = open();
        wait_for_registration(*session);
        ASSERT_TRUE(session->registration_info());
        EXPECT_EQ(session->registration_info()->download_key, "dl-key");
        CapturedStderr err;
        auto r = session->upload(archive, 10s);
        err.restore();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), composed("Failed to finish the job: " + failure, registered, failure));
        // The attempts are not told one by one: the caller tells the outcome once.
        EXPECT_EQ(count_of(err.text(), "Failed to finish the job"), 0);
        ASSERT_EQ(world->uploaded.size(), 5u);
        for (const auto& bytes : world->uploaded) EXPECT_EQ(bytes, "ZOR1 archive bytes");
        EXPECT_EQ(world->sleeps, std::vector<std::chrono::nanoseconds>(5, 50ms));
    }
    {
        SCOPED_TRACE("success; a service without download key gets no archive");
        SetUp();
        auto session = open();
        wait_for_registration(*session);
        auto r = session->upload(archive, 10s);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, "dl-key");
        // One attempt, carrying the archive's exact bytes.
        EXPECT_EQ(world->uploaded, std::vector<std::optional<std::string>>{"ZOR1 archive bytes"});
        EXPECT_EQ(sleeps(), 0u) << "a registered job adds no waiting";

        SetUp();
        // Without a download key the upload hook is called with no file, and the upload succeeds
        // with no key.
        world->registration = [] { return CreateJobResult{JOB, std::nullopt}; };
        auto keyless = open();
        wait_for_registration(*keyless);
        auto none = keyless->upload(archive, 10s);
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, std::nullopt);
        EXPECT_EQ(world->uploaded, std::vector<std::optional<std::string>>{std::nullopt});
    }
    {
        SCOPED_TRACE("the archive is gone");
        SetUp();
        auto session = open();
        wait_for_registration(*session);
        auto r = session->upload(archive.string() + ".missing", 10s);
        ASSERT_FALSE(r);
        // The hook is never called. The OS error becomes the headline while the upload status
        // stays "trying to upload".
        EXPECT_EQ(r.error().message(), composed("No such file or directory (os error 2)", registered, "trying to upload"));
        EXPECT_TRUE(world->uploaded.empty());
    }
    {
        SCOPED_TRACE("a registration still under way when the looks run out");
        SetUp();
        // The test holds the gate, so the registration answer blocks inside register_job. The
        // shared_ptr keeps the mutex alive for the registration thread.
        auto gate = std::make_shared<std::mutex>();
        std::unique_lock hold(*gate);
        world->registration = [gate]() -> api::HttpResult<CreateJobResult> {
            std::lock_guard wait(*gate);
            return CreateJobResult{JOB, std::nullopt};
        };
        auto session = open();
        // Makes sure the attempt is in flight, so the upload's polls all see Unregistered with an
        // empty message.
        ASSERT_TRUE(world->wait_until([&] { return world->register_calls == 1; }));
        auto r = session->upload(archive, 10s);
        // Released only after the upload returned, letting the registration thread finish.
        hold.unlock();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  composed("Registration failed: ", "unregistered ()", "Not started, blocked on job registration."));
    }
}

// The upload hook blocks and never sleeps, so the fake clock stands still. The 1 s limit is
// therefore measured in real time, as the elapsed check shows.
TEST_F(Session, UploadTimesOutWhileTheThreadGoesOn) {
    auto gate = std::make_shared<std::mutex>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::unique_lock hold(*gate);
    world->upload = [gate, finished] {
        std::lock_guard wait(*gate);
        *finished = true;
        return api::HttpResult<void>{};
    };
    auto session = open();
    wait_for_registration(*session);
    auto start = std::chrono::steady_clock::now();
    auto r = session->upload(archive, 1s);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Upload timed out (registration status: registered (id: 11111111-2222-3333-4444-555555555555); "
              "upload status: trying to upload)");
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, 5s);
    // The timeout does not wait for the attempt; it is still blocked on the gate.
    EXPECT_FALSE(*finished);
    hold.unlock();
    // Once released, the attempt finishes on its own thread within ten seconds.
    for (int i = 0; i < 10000 && !*finished; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(*finished);
}

TEST_F(Session, RegistrationStopsOnceNobodyNeedsIt) {
    auto failing = [] { return std::unexpected(HttpError("error sending request for url (x)")); };
    // Takes the lock, unlike the wait_until predicates, because it is called from the test thread
    // alone.
    auto calls = [&] {
        std::lock_guard g(world->lock);
        return world->register_calls;
    };
    // Once cancelled, the attempt already under way may still end (late on
    // a loaded machine); after that nothing more comes. Left running, the
    // retries (1 ms apart) would keep coming in every window.
    auto settles = [&] {
        // Up to 40 windows of 150 ms, about 6 s. It succeeds at the first window without a new
        // call.
        for (int window = 0; window < 40; ++window) {
            int before = calls();
            std::this_thread::sleep_for(150ms);
            if (calls() == before) return true;
        }
        return false;
    };
    {
        SCOPED_TRACE("after an upload, whatever its end");
        world->really_sleep = true;
        world->registration = failing;
        auto session = open();
        // The upload gives up on registration after its polls, which a loaded
        // machine can spend before the first attempt has even been made.
        ASSERT_TRUE(world->wait_until([&] { return world->register_calls >= 1; }));
        auto r = session->upload(archive, 10s);
        ASSERT_FALSE(r);
        // Checked by search, since the full message also carries the status texts.
        EXPECT_NE(r.error().message().find("Registration failed: error sending request for url (x)"), std::string::npos)
            << r.error().message();
        EXPECT_TRUE(settles());
    }
    {
        SCOPED_TRACE("a session dropped without an upload");
        SetUp();
        world->really_sleep = true;
        world->registration = failing;
        auto session = open();
        // Three calls show that the retries are already running before the session is dropped.
        ASSERT_TRUE(world->wait_until([&] { return world->register_calls >= 3; }));
        session.reset();
        EXPECT_TRUE(settles());
    }
}

TEST_F(Session, PlainHttpToAnotherMachineIsNeverTried) {
    CapturedStderr err;
    // Plain http to a host that is not loopback is refused before any call is made.
    auto session = open("http://report.invalid/api");
    wait_for_registration(*session);
    err.restore();
    auto status = session->inner().registration_status().display();
    EXPECT_NE(status.find("must use https"), std::string::npos) << status;
    EXPECT_EQ(world->register_calls, 0);
    // Exactly one log line tells the refusal.
    EXPECT_EQ(count_of(err.text(), "=brennovar= Failed to register with the server: refusing to send credentials"), 1);
}

// A base URL that cannot be used fails the upload with no poll and no sleep, unlike the 403 case.
TEST_F(Session, UnusableBaseUrlsFailTheUploadAtOnce) {
    struct Case {
        std::string url;
        std::string failure;
    } cases[] = {
        {"", "builder error"},
        {"not a url", "builder error"},
        {"http://report.invalid/api",
         "refusing to send credentials to the report service at http://report.invalid/api: its URL must use https "
         "(plain http is accepted only for a loopback address)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        SetUp();
        CapturedStderr err;
        auto session = open(c.url);
        wait_for_registration(*session);
        err.restore();
        auto r = session->upload(archive, 10s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Registration failed: " + c.failure + " (registration status: "
                                       "unregistered (" + c.failure + "); upload status: "
                                       "Not started, blocked on job registration.)");
        EXPECT_EQ(world->register_calls, 0);
        EXPECT_EQ(sleeps(), 0u) << "nothing to wait for";
    }
}

TEST_F(Session, AbandoningEndsTheWaitAndTheAttempts) {
    auto gate = std::make_shared<std::mutex>();
    std::unique_lock hold(*gate);
    // The first attempt blocks on the gate and would fail once released.
    world->upload = [gate] {
        std::lock_guard wait(*gate);
        return api::HttpResult<void>(std::unexpected(HttpError("error sending request for url (x)")));
    };
    auto session = open();
    wait_for_registration(*session);
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    // Abandoned once the first attempt is under way.
    std::thread later([abandon, world = world] {
        for (int i = 0; i < 10000; ++i) {
            {
                std::lock_guard g(world->lock);
                if (!world->uploaded.empty()) break;
            }
            std::this_thread::sleep_for(1ms);
        }
        abandon->store(true);
    });
    // The 600 s limit is far off, so the early end can only come from abandonment.
    auto r = session->upload(archive, 600s, abandon);
    later.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Upload abandoned.");
    // The attempt under way ends on its own; no further one follows.
    CapturedStderr err;
    hold.unlock();
    std::this_thread::sleep_for(300ms);
    err.restore();
    std::lock_guard g(world->lock);
    // The abandoned attempt was the only one; no retry followed it.
    EXPECT_EQ(world->uploaded.size(), 1u);
}

class SessionWithService : public ::testing::Test {
protected:
    // Every test here uses real HTTP calls to FakeService instead of injected hooks.
    void SetUp() override { vqt_client::testing::clear_proxy_variables(); }
};

TEST_F(SessionWithService, RegistersAndUploadsTheArchive) {
    vqt_client::testing::FakeService service;
    service.script("*/v1/jobs/create",
                   nlohmann::json::array({{{"json", {{"id", JOB.to_string()}, {"download_key", "the-download-key"}}}}}));
    fs::path archive = fs::temp_directory_path() / ("vqt-session-real-" + std::to_string(::getpid()));
    // Each byte is i % 251, zeros included, so the body comparison catches truncation or altered
    // bytes across all 300000.
    std::string bytes(300000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    std::ofstream(archive, std::ios::binary) << bytes;

    // No hooks are passed, so real network calls, clock and sleeps are used.
    auto session = ServiceJobSession::register_session(service.url(), "access-key", "access-secret");
    // Waits up to 12000 × 5 ms, about a minute, for the registration.
    for (int i = 0; i < 12000 && !session->registration_info(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(session->registration_info());
    auto r = session->upload(archive, 30s);
    fs::remove(archive);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "the-download-key");
    auto reports = service.requests("*/report");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].path, "/v1/jobs/" + JOB.to_string() + "/report");
    EXPECT_EQ(reports[0].body, bytes);

    // An authorization failure against the real calls: the upload fails at once.
    service.script("*/v1/jobs/create", nlohmann::json::array({{{"status", 401}}}));
    auto refused = ServiceJobSession::register_session(service.url(), "access-key", "wrong");
    // A 401 leaves Unregistered, so the loop ends once the failure is stored.
    for (int i = 0; i < 12000 && std::holds_alternative<Unregistered>(refused->inner().registration_status().value); ++i)
        std::this_thread::sleep_for(5ms);
    auto start = std::chrono::steady_clock::now();
    auto failed = refused->upload(archive, 30s);
    ASSERT_FALSE(failed);
    // rfind at position 0 returning 0 means the message starts with this headline.
    EXPECT_EQ(failed.error().message().rfind("Failed to authenticate: " + ADVICE, 0), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the 30 s the upload may wait
    // One create request per session: the 401 was not retried.
    EXPECT_EQ(service.requests("*/v1/jobs/create").size(), 2u);
}

}  // namespace
