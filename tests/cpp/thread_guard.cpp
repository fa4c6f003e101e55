// The ThreadSanitizer stage of scripts/test.sh runs only the tests whose names
// contain one of the words of a pattern (ctest -R "word|word|..."), which it
// also passes to the optimised run in the variable QUOR_THREAD_TESTS. There
// every test that starts a thread must match it, or it fails: a new test that
// reaches the thread pool cannot slip past the stage.
//
// A test started threads when the process has more of them at its end than at
// its start; the pool's workers, once started, live as long as the process.
// ctest runs every test in a process of its own, so there each test that uses
// the pool is seen; in one process for all tests only the first one is.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace quor {
namespace {

int count_threads() {
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    int count = 0;
    while (const dirent *entry = readdir(tasks))
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

class ThreadGuard : public ::testing::EmptyTestEventListener {
  public:
    explicit ThreadGuard(std::string pattern) : pattern_(std::move(pattern)) {}

    void OnTestStart(const ::testing::TestInfo &) override { threads_ = count_threads(); }

    void OnTestEnd(const ::testing::TestInfo &test) override {
        const int threads = count_threads();
        const std::string name = std::string(test.test_suite_name()) + "." + test.name();
        if (threads_ > 0 && threads > threads_ && !matches(name))
            ADD_FAILURE() << name << " started " << threads - threads_
                          << (threads - threads_ == 1 ? " thread" : " threads")
                          << ", but its name does not match QUOR_THREAD_TESTS (\"" << pattern_
                          << "\"), so ThreadSanitizer would not run it: widen the"
                          << " pattern in scripts/test.sh";
    }

  private:
    // Whether `name` contains one of the pattern's words.
    bool matches(const std::string &name) const {
        for (size_t begin = 0; begin <= pattern_.size();) {
            size_t end = pattern_.find('|', begin);
            if (end == std::string::npos) end = pattern_.size();
            if (end > begin && name.find(pattern_.substr(begin, end - begin)) != std::string::npos)
                return true;
            begin = end + 1;
        }
        return false;
    }

    std::string pattern_;
    int threads_ = -1;
};

// Appended behind the default printer before main: end events reach the
// listeners in reverse order, so its failure counts before the result prints.
[[maybe_unused]] const bool installed = [] {
    const char *pattern = std::getenv("QUOR_THREAD_TESTS");
    if (pattern && *pattern)
        ::testing::UnitTest::GetInstance()->listeners().Append(new ThreadGuard(pattern));
    return true;
}();

} // namespace
} // namespace quor
