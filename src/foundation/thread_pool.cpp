#include "thread_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "log_deferral.h"
#include "quor/log.h"

namespace quor {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto default_poll_interval = std::chrono::milliseconds(50);
std::atomic<int64_t> poll_interval_ns{
    std::chrono::nanoseconds(default_poll_interval).count()}; // see detail::set_poll_interval

// Thrown by checkpoint() in a loop that has been stopped; never the loop's error.
struct LoopStopped {};

// One parallel loop. Everything but `stopped` is guarded by the pool's mutex.
struct Job {
    void (*run)(void *, uint32_t);
    void *body;
    uint32_t num_chunks;
    uint32_t workers = 0;  // pool workers the loop may use besides its calling thread
    uint32_t next = 0;     // first chunk not yet taken
    uint32_t finished = 0; // chunks run or skipped
    std::atomic<bool> stopped{false};
    std::exception_ptr error;
    std::vector<std::string> log_lines; // from workers, for the calling thread
};

thread_local Job *current_job = nullptr; // the loop whose chunk this thread runs
thread_local bool is_worker = false;
thread_local const CallMonitor *monitor = nullptr;
thread_local Clock::time_point last_poll;
// The progress phase of the calling thread (see ProgressPhase): loops report
// base + (end - base) * their fraction done, unless silenced; last_progress is
// what was reported last, which silenced loops report again.
struct Phase {
    double base = 0, end = 1;
    bool silent = false;
};
thread_local Phase phase;
thread_local double last_progress = 0;

// The most threads a call may use, however many are asked for: beyond it a
// thread costs its stack and buys nothing.
constexpr uint32_t max_threads = 1024;

uint32_t default_num_threads() {
    if (const char *env = std::getenv("QUOR_NUM_THREADS")) {
        char *end = nullptr;
        long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n > 0) return uint32_t(std::min<long>(n, max_threads));
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return uint32_t(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

std::atomic<uint32_t> chosen_num_threads{0};      // 0: the default
std::atomic<uint32_t> failing_starts{UINT32_MAX}; // see detail::fail_thread_starts_from
std::atomic<uint64_t> chunk_grain{50000};

class Pool {
  public:
    std::mutex mutex;
    std::condition_variable work, done;
    std::deque<Job *> jobs;
    uint32_t num_workers = 0; // workers that may take chunks
    std::vector<uint8_t> running{std::vector<uint8_t>(max_threads, 0)}; // per worker index

    // Lets as many workers take chunks as the queued loops may use (so that a
    // small loop started beside a large one does not take the large one's
    // workers away), starting threads as needed; idle workers beyond the
    // thread count end when woken (by set_num_threads or a loop's start). A thread that cannot be
    // started (the system's limits) leaves the loops the workers below it: they run on fewer
    // threads, and the next loop tries again. Called with the mutex held.
    void update_workers() {
        uint32_t n = 0;
        for (const Job *j : jobs)
            n = std::max(n, j->workers);
        for (uint32_t index = 0; index < n; ++index) {
            if (running[index]) continue;
            try {
                if (index >= failing_starts.load())
                    throw std::system_error(EAGAIN, std::generic_category());
                std::thread([this, index] { work_loop(index); }).detach();
            } catch (...) {
                n = index;
                break;
            }
            running[index] = 1;
        }
        num_workers = n;
    }

    // The first job with a chunk left; called with the mutex held.
    Job *job_with_work() {
        for (Job *j : jobs)
            if (j->next < j->num_chunks && !j->stopped.load(std::memory_order_relaxed)) return j;
        return nullptr;
    }

  private:
    // Whether idle worker `index` is beyond both the loops' needs and the
    // thread count, and may end.
    bool retires(uint32_t index) const {
        return index >= num_workers && index + 1 >= get_num_threads();
    }

    void work_loop(uint32_t index) {
        is_worker = true;
#ifdef __linux__
        // Named so that tools (and the tests) tell the pool's threads apart.
        pthread_setname_np(pthread_self(), worker_thread_name);
#endif
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            Job *job = nullptr;
            work.wait(lock, [&] {
                return (index < num_workers && (job = job_with_work())) || retires(index);
            });
            if (!job) {
                running[index] = 0;
                return;
            }
            uint32_t c = job->next++;
            lock.unlock();
            run_chunk(*job, c);
            lock.lock();
            if (++job->finished == job->num_chunks) done.notify_all();
        }
    }

  public:
    // Runs chunk c of `job` on this thread; an exception stops the job.
    void run_chunk(Job &job, uint32_t c) {
        Job *outer = current_job;
        current_job = &job;
        try {
            if (!job.stopped.load(std::memory_order_relaxed)) job.run(job.body, c);
        } catch (const LoopStopped &) {
        } catch (...) {
            stop(job, std::current_exception());
        }
        current_job = outer;
    }

    void stop(Job &job, std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!job.error) job.error = error;
        job.stopped.store(true);
    }
};

// Never destroyed: its detached workers may outlive static destruction. A forked
// child has none of the parent's threads and starts a fresh pool.
Pool *pool = new Pool;

void after_fork_in_child() {
    pool = new Pool;
}
const int fork_handler_installed = pthread_atfork(nullptr, nullptr, after_fork_in_child);

// The log's deferral hook (log_deferral.h): on a pool worker inside a chunk,
// keeps `line` for the loop's calling thread, which writes it to the sink.
bool keep_worker_line(const char *line) {
    if (!is_worker || !current_job) return false;
    std::lock_guard<std::mutex> lock(pool->mutex);
    current_job->log_lines.emplace_back(line);
    return true;
}
// Installed before main (or while the module loads), before any worker exists.
const bool log_deferral_installed = (set_log_line_deferral(keep_worker_line), true);

// Writes the lines the workers logged, on the calling thread.
void write_deferred_lines(Job &job) {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        lines.swap(job.log_lines);
    }
    LogOutputFunction sink = get_log_state().output_function;
    for (const std::string &line : lines) {
        if (sink)
            sink(line.c_str());
        else
            std::fprintf(get_log_state().output_stream, "%s\n", line.c_str());
    }
}

// Writes the workers' lines and polls the monitor of the calling thread, at
// most once per interval.
void poll(Job &job) {
    Clock::time_point now = Clock::now();
    if (now - last_poll < std::chrono::nanoseconds(poll_interval_ns.load())) return;
    last_poll = now;
    write_deferred_lines(job);
    if (!monitor) return;
    if (!phase.silent) {
        double done;
        {
            std::lock_guard<std::mutex> lock(pool->mutex);
            done = double(job.finished) / double(job.num_chunks);
        }
        last_progress = done >= 1 ? phase.end : phase.base + (phase.end - phase.base) * done;
    }
    monitor->poll(monitor->user, last_progress);
}

} // namespace

uint32_t get_num_threads() {
    static const uint32_t fallback = default_num_threads();
    uint32_t n = chosen_num_threads.load();
    return n ? n : fallback;
}

void set_num_threads(uint32_t num_threads) {
    chosen_num_threads.store(std::min(num_threads, max_threads));
    // Idle workers beyond the new count end now rather than at the next loop.
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->work.notify_all();
}

ScopedCallMonitor::ScopedCallMonitor(CallMonitor m) : previous_(monitor), monitor_(m) {
    monitor = &monitor_;
    last_poll = Clock::now();
    phase = Phase{};
    last_progress = 0;
}

ScopedCallMonitor::~ScopedCallMonitor() {
    monitor = previous_;
}

uint32_t chunk_count(uint64_t work, uint32_t max_chunks) {
    const uint64_t grain = std::max<uint64_t>(chunk_grain.load(), 1);
    if (work < grain || max_chunks <= 1) return 1;
    uint64_t cap = std::max<uint64_t>(16, 4 * uint64_t(get_num_threads()));
    return uint32_t(std::max<uint64_t>(std::min<uint64_t>({work / grain, cap, max_chunks}), 1));
}

void set_chunk_grain(uint64_t nanoseconds) {
    chunk_grain.store(nanoseconds);
}

ProgressPhase::ProgressPhase(double from, double to)
    : base_(phase.base), end_(phase.end), silent_(phase.silent) {
    // The ends map exactly, so that a phase ending at 1 reports 1.
    phase.base = from <= 0 ? base_ : base_ + (end_ - base_) * from;
    phase.end = to >= 1 ? end_ : base_ + (end_ - base_) * to;
}

ProgressPhase::ProgressPhase(Silent) : ProgressPhase(0, 1) {
    phase.silent = true;
}

ProgressPhase::~ProgressPhase() {
    phase = Phase{base_, end_, silent_};
}

void checkpoint() {
    Job *job = current_job;
    if (!job) return;
    if (job->stopped.load(std::memory_order_relaxed)) throw LoopStopped{};
    if (!is_worker) poll(*job);
}

thread_local uint64_t work_total = 0; // see work_counted

void checkpoint_after(uint64_t work) {
    constexpr uint64_t work_per_check = 1u << 14;
    thread_local uint64_t work_since_check = 0;
    work_total += work;
    if ((work_since_check += work) < work_per_check) return;
    work_since_check = 0;
    checkpoint();
}

uint64_t work_counted() {
    return work_total;
}

namespace detail {

void fail_thread_starts_from(uint32_t index) {
    failing_starts.store(index);
}

void set_poll_interval(std::chrono::nanoseconds interval) {
    poll_interval_ns.store(interval.count());
}

void run_chunks(uint32_t num_chunks, void (*run)(void *, uint32_t), void *body) {
    if (num_chunks == 0) return;
    Job job;
    job.run = run;
    job.body = body;
    job.num_chunks = num_chunks;
    const uint32_t threads = get_num_threads();

    if (num_chunks == 1 || threads <= 1 || current_job) {
        // On the calling thread, in order. A nested loop runs inside its chunk.
        Job *outer = current_job;
        struct Restore {
            Job *outer;
            ~Restore() { current_job = outer; }
        } restore{outer};
        current_job = outer ? outer : &job;
        for (uint32_t c = 0; c < num_chunks; ++c) {
            run(body, c);
            if (!outer) {
                job.finished = c + 1;
                poll(job);
            }
        }
        return;
    }

    Pool &p = *pool;
    job.workers = std::min(threads, num_chunks) - 1;
    std::unique_lock<std::mutex> lock(p.mutex);
    p.jobs.push_back(&job);
    p.update_workers();
    p.work.notify_all();
    for (;;) {
        if (job.next < num_chunks && !job.stopped.load()) {
            uint32_t c = job.next++;
            lock.unlock();
            p.run_chunk(job, c);
            lock.lock();
            ++job.finished;
        } else {
            if (job.next < num_chunks) { // stopped: skip what has not started
                job.finished += num_chunks - job.next;
                job.next = num_chunks;
            }
            if (job.finished == num_chunks) break;
            p.done.wait_for(lock, default_poll_interval);
        }
        if (job.finished == num_chunks) break;
        lock.unlock();
        try {
            poll(job);
        } catch (...) {
            p.stop(job, std::current_exception());
        }
        lock.lock();
    }
    p.jobs.erase(std::find(p.jobs.begin(), p.jobs.end(), &job));
    p.update_workers();
    lock.unlock();
    try {
        write_deferred_lines(job);
        if (!job.error) poll(job); // the loop's end, as the serial path reports it
    } catch (...) {
        if (!job.error) job.error = std::current_exception();
    }
    if (job.error) std::rethrow_exception(job.error);
}

} // namespace detail

} // namespace quor
