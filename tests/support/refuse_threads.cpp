// Loaded with LD_PRELOAD into the program under test: pthread_create fails with EAGAIN, as under a
// process or memory limit, for the threads the program starts through std::thread (its queues and
// helpers), after the first LUMETTO_REFUSE_THREADS_AFTER of them (0 when unset). The libraries'
// own pools (Qt's, OpenCV's, the GL driver's) start theirs as usual.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

bool StartedByStdThread(void* (*routine)(void*)) {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(routine), &info) && info.dli_fname &&
           std::strstr(info.dli_fname, "libstdc++") != nullptr;
}

std::atomic<long> g_started{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (StartedByStdThread(routine)) {
        const char* after = std::getenv("LUMETTO_REFUSE_THREADS_AFTER");
        if (g_started.fetch_add(1) >= (after ? std::atol(after) : 0)) return EAGAIN;
    }
    return real(thread, attributes, routine, argument);
}
