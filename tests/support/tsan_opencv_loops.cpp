// Built into the test programs of a ThreadSanitizer build only. OpenCV's parallel loops run
// their bodies on a thread pool whose locking the race detector cannot see, so every body
// would seem to race with the thread that started the loop. This definition stands in front
// of OpenCV's own: it declares the hand-off of the caller's memory to each stripe and back,
// then runs OpenCV's loop. Races between the stripes themselves are still reported.
#include <opencv2/core/utility.hpp>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>

namespace {

using ParallelFor = void (*)(const cv::Range&, const cv::ParallelLoopBody&, double);

ParallelFor OpenCvParallelFor() {
    static const ParallelFor function = [] {
        void* symbol = dlsym(RTLD_NEXT, "_ZN2cv13parallel_for_ERKNS_5RangeERKNS_16ParallelLoopBodyEd");
        if (!symbol) {
            std::fprintf(stderr, "cv::parallel_for_ not found: %s\n", dlerror());
            std::abort();
        }
        return reinterpret_cast<ParallelFor>(symbol);
    }();
    return function;
}

class HandedOverBody : public cv::ParallelLoopBody {
public:
    explicit HandedOverBody(const cv::ParallelLoopBody& body) : body_(body) {}
    void operator()(const cv::Range& range) const override {
        __tsan_acquire(&toStripes_);
        body_(range);
        __tsan_release(&toCaller_);
    }
    void* toStripes() const { return &toStripes_; }
    void* toCaller() const { return &toCaller_; }

private:
    const cv::ParallelLoopBody& body_;
    mutable char toStripes_ = 0, toCaller_ = 0;
};

}  // namespace

void cv::parallel_for_(const cv::Range& range, const cv::ParallelLoopBody& body, double nstripes) {
    HandedOverBody handed(body);
    __tsan_release(handed.toStripes());
    OpenCvParallelFor()(range, handed, nstripes);
    __tsan_acquire(handed.toCaller());
}
