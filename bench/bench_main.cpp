// Benchmark main: a Qt application on the offscreen platform (some benchmarks draw), and a
// closing table of ratios. Any two runs whose names differ only in "/Lumetto/" against
// "/OpenCV/" (or "/OneThread/", or "/Plain/": the plain forms of the kernels) are paired, and the ratio of their real times is printed.
#include <QGuiApplication>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        bool header = false;
        for (const char* baseline : {"/OpenCV/", "/OneThread/", "/Plain/"}) {
            for (const auto& [name, time] : times_) {
                const auto at = name.find(baseline);
                if (at == std::string::npos) continue;
                std::string ours = name;
                ours.replace(at, std::string(baseline).size(), "/Lumetto/");
                auto it = times_.find(ours);
                if (it == times_.end() || time <= 0) continue;
                if (!header) {
                    std::printf("\n%-60s %12s %12s %8s\n", "ratio (Lumetto / baseline)", "Lumetto", "baseline", "ratio");
                    header = true;
                }
                std::printf("%-60s %12.3f %12.3f %8.3f\n", ours.c_str(), it->second, time, it->second / time);
            }
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
