// Ends the test program when a test does not finish in time: a thread that
// deadlocked inside the driver can be neither joined nor failed otherwise.
#ifndef RTUMASTER_TESTS_WATCHDOG_H
#define RTUMASTER_TESTS_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace rtutest {

class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, const char* what)
        : thread([this, limit, what] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!cv.wait_for(lock, limit, [this] { return done; })) {
                  std::fprintf(stderr, "%s\n", what);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        cv.notify_one();
        thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::thread thread;
};

}  // namespace rtutest

#endif
