// What one hand-over between threads costs on this machine: a thread that sleeps between posts hands an empty
// job to a SerialWorker (how the program's audio moves from thread to thread) at several rates, and the
// process's CPU time is divided by the posts. Each post wakes two threads: the poster from its sleep, the
// worker from its wait. The program's own threads wake 50-70 times a second while it records.
//
// usage: build/bench/wakebench [--seconds N]   (default: 20 s per rate)

#include "common/SerialWorker.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace nuvra;

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace

int main(int argc, char **argv)
{
    int seconds = 20;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(1, std::atoi(argv[i + 1]));

    std::printf("%10s %14s %18s\n", "posts/s", "CPU", "CPU per post");
    for (const int rate : {5, 20, 50, 100}) {
        SerialWorker worker("wakebench");
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the worker is waiting
        const double before = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const int posts = rate * seconds;
        for (int i = 0; i < posts; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(std::int64_t(i) * 1000000 / rate));
            worker.post([] {});
        }
        worker.run([] {});
        const double cpu = cpuSeconds() - before;
        std::printf("%10d %12.3f %% %15.1f us\n", rate, 100 * cpu / seconds, 1e6 * cpu / posts);
    }
    return 0;
}
