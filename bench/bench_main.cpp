// Benchmark main: a Qt application on the offscreen platform (some benchmarks draw), and one
// closing table of ratios with their targets. Any two runs whose names differ only in "/Lumetto/"
// against a baseline ("/OpenCV/", "/GMIC/", "/ReadWrite/", "/Plain/": the plain forms of the
// kernels, "/OneThread/": our own code on one thread) are paired. Against one thread the row is
// the speed-up (baseline over ours), and each set of presets (cold renders, re-renders) gets a row
// of how many meet the target and the lowest; otherwise the row is the ratio of ours over the
// baseline. The slowest preset over the Gaussian "new_flat01" is taken from the whole processes
// (read, render, write) and, for reference, from the cold renders alone at 3584x2688; two more
// rows come from those renders: the largest peak memory in units of the image's RGBA size (with
// the number of presets above the bound), and the most image memory a re-render mapped anew.
#include <QGuiApplication>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

namespace {

struct Target {
    const char* prefix;    // names starting with it
    const char* baseline;  // paired against this baseline
    bool atMost;           // the ratio must stay at or below the bound (else at or above)
    double bound;          // 0: the number of cores times the factor below
};

const double kCores = std::max(1u, std::thread::hardware_concurrency());
constexpr double kCoreShare = 0.75;

const Target kTargets[] = {
    {"SeparableGaussianBlur", "/OpenCV/", true, 1.0},
    {"GrabCut/", "/OpenCV/", true, 0.5},
    {"Process/NoEffects/", "/ReadWrite/", true, 2.0},
    {"Process/", "/GMIC/", true, 0.4},
    {"Preset/3584/", "/OneThread/", false, 0.0},
    {"PresetRerender/3584/", "/OneThread/", false, 0.0},
};

std::string TargetText(const Target* t) {
    if (!t) return "-";
    char text[32];
    std::snprintf(text, sizeof(text), "%s %.2f", t->atMost ? "<=" : ">=", t->bound > 0 ? t->bound : kCoreShare * kCores);
    return text;
}

bool Meets(const Target& t, double ratio) {
    const double bound = t.bound > 0 ? t.bound : kCoreShare * kCores;
    return t.atMost ? ratio <= bound : ratio >= bound;
}

const char* Verdict(const Target* t, double ratio) {
    if (!t) return "";
    return Meets(*t, ratio) ? "met" : "NOT MET";
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            // With repetitions, the fastest time and the largest memory figures of each benchmark.
            const std::string name = run.benchmark_name();
            const double time = run.GetAdjustedRealTime();
            if (auto [it, added] = times_.try_emplace(name, time); !added) it->second = std::min(it->second, time);
            if (auto it = run.counters.find("peak_x"); it != run.counters.end())
                peaks_[name] = std::max(peaks_[name], it->second.value);
            if (auto it = run.counters.find("fresh_MB"); it != run.counters.end())
                fresh_[name] = std::max(fresh_[name], it->second.value);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nRatios (%g cores; times in the benchmarks' units)\n", kCores);
        std::printf("%-66s %11s %11s %8s %9s %s\n", "pair", "ours", "baseline", "ratio", "target", "");
        for (const char* baseline : {"/OpenCV/", "/GMIC/", "/ReadWrite/", "/Plain/", "/OneThread/"}) {
            const bool speedUp = std::string(baseline) == "/OneThread/";
            for (const auto& [name, time] : times_) {
                const auto at = name.find(baseline);
                if (at == std::string::npos) continue;
                std::string ours = name;
                ours.replace(at, std::string(baseline).size(), "/Lumetto/");
                auto it = times_.find(ours);
                if (it == times_.end() || time <= 0 || it->second <= 0) continue;
                const double ratio = speedUp ? time / it->second : it->second / time;
                const Target* target = FindTarget(name, baseline);
                std::string label = ours.substr(0, ours.find("/iterations:"));
                label += speedUp ? "  one thread / all" : std::string("  / ") + std::string(baseline).substr(1, std::string(baseline).size() - 2);
                std::printf("%-66s %11.1f %11.1f %8.3f %9s %s\n", label.c_str(), it->second, time, ratio,
                            TargetText(target).c_str(), Verdict(target, ratio));
                if (speedUp && target) {
                    Tally& tally = tallies_[target->prefix];
                    ++tally.pairs;
                    if (Meets(*target, ratio)) ++tally.met;
                    if (tally.pairs == 1 || ratio < tally.lowest) {
                        const size_t from = std::string(target->prefix).size();
                        tally.lowest = ratio;
                        tally.lowestPreset = name.substr(from, name.find('/', from) - from);
                    }
                }
            }
        }
        PrintSpeedUpTallies();
        PrintWholeRenderRows();
        std::fflush(stdout);
    }

private:
    static const Target* FindTarget(const std::string& name, const char* baseline) {
        for (const Target& t : kTargets)
            if (name.rfind(t.prefix, 0) == 0 && std::string(baseline) == t.baseline) return &t;
        return nullptr;
    }

    // For each set of one-thread pairs with a target: how many meet it, and the lowest.
    void PrintSpeedUpTallies() const {
        for (const auto& [prefix, tally] : tallies_) {
            std::string set(prefix);
            set.pop_back();
            const std::string label = set + " speed-up: " + std::to_string(tally.met) + " of " +
                                      std::to_string(tally.pairs) + " met, lowest " + tally.lowestPreset;
            const Target* target = FindTarget(prefix, "/OneThread/");
            std::printf("%-66s %11s %11s %8.3f %9s %s\n", label.c_str(), "", "", tally.lowest,
                        TargetText(target).c_str(), tally.met == tally.pairs ? "met" : "NOT MET");
        }
    }

    // The slowest of the runs named prefix + preset + "/Lumetto" over the one of "new_flat01".
    void PrintSlowestRow(const std::string& prefix, const std::string& label, const Target* target) const {
        double gaussian = 0, slowest = 0;
        std::string slowestName;
        for (const auto& [name, time] : times_) {
            if (name.rfind(prefix, 0) != 0 || name.find("/Lumetto") == std::string::npos) continue;
            const std::string preset = name.substr(prefix.size(), name.find('/', prefix.size()) - prefix.size());
            if (preset == "new_flat01") gaussian = time;
            if (time > slowest) slowest = time, slowestName = preset;
        }
        if (gaussian <= 0 || slowest <= 0) return;
        const std::string text = label + slowestName + ") / new_flat01";
        std::printf("%-66s %11.1f %11.1f %8.3f %9s %s\n", text.c_str(), slowest, gaussian, slowest / gaussian,
                    TargetText(target).c_str(), Verdict(target, slowest / gaussian));
    }

    void PrintWholeRenderRows() const {
        const std::string prefix = "Preset/3584/";
        const auto isFull = [&](const std::string& name) {
            return name.rfind(prefix, 0) == 0 && name.find("/Lumetto/") != std::string::npos;
        };
        const auto presetOf = [&](const std::string& name) {
            return name.substr(prefix.size(), name.find('/', prefix.size()) - prefix.size());
        };
        static const Target slowTarget{"", "", true, 3.0};
        PrintSlowestRow("PresetProcess/", "PresetProcess slowest (", &slowTarget);
        PrintSlowestRow(prefix, "Preset/3584 render alone, slowest (", nullptr);
        double peak = 0;
        std::string peakName;
        static const Target peakTarget{"", "", true, 6.0};
        int peaks = 0, above = 0;
        for (const auto& [name, value] : peaks_) {
            if (!isFull(name)) continue;
            ++peaks;
            if (value > peakTarget.bound) ++above;
            if (value > peak) peak = value, peakName = presetOf(name);
        }
        double fresh = -1;
        std::string freshName;
        for (const auto& [name, value] : fresh_)
            if (isFull(name) && value > fresh) fresh = value, freshName = presetOf(name);
        if (peak > 0) {
            const std::string label = "Preset/3584 peak memory (" + peakName + ", " + std::to_string(above) + " of " +
                                      std::to_string(peaks) + " above) / RGBA size";
            std::printf("%-66s %11s %11s %8.3f %9s %s\n", label.c_str(), "", "", peak, TargetText(&peakTarget).c_str(),
                        Verdict(&peakTarget, peak));
        }
        if (fresh >= 0) {
            const std::string label = "Preset/3584 image memory mapped anew by a re-render (" + freshName + "), MB";
            std::printf("%-66s %11s %11s %8.1f %9s %s\n", label.c_str(), "", "", fresh, "<= 0", fresh <= 0 ? "met" : "NOT MET");
        }
    }

    struct Tally {
        int pairs = 0, met = 0;
        double lowest = 0;
        std::string lowestPreset;
    };

    std::map<std::string, Tally> tallies_;
    std::map<std::string, double> times_;
    std::map<std::string, double> peaks_;
    std::map<std::string, double> fresh_;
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
