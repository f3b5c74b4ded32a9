#pragma once
// Makes the start of a new thread fail in this process for a while, as a memory limit does.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace testing_support {

// While it lives, no new thread can start in this process, as under a memory limit: each thread
// asks for a stack of 1 GiB (no exited thread's cached stack is that large) and the address space
// is capped 256 MiB above what is mapped now.
class ThreadsCannotStart {
public:
    ThreadsCannotStart() {
        pthread_getattr_default_np(&savedAttributes_);
        getrlimit(RLIMIT_AS, &savedLimit_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t(1) << 30);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
        unsigned long long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
        const rlimit limit{std::min(cap, savedLimit_.rlim_max), savedLimit_.rlim_max};
        setrlimit(RLIMIT_AS, &limit);
    }
    ~ThreadsCannotStart() {
        setrlimit(RLIMIT_AS, &savedLimit_);
        pthread_setattr_default_np(&savedAttributes_);
        pthread_attr_destroy(&savedAttributes_);
    }

private:
    pthread_attr_t savedAttributes_{};
    rlimit savedLimit_{};
};

}  // namespace testing_support
