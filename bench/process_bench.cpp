// Whole renders timed as processes on one 3584x2688 JPEG photo (the portrait cut to that frame)
// and its PNG mask: our render command (bench/render_command: reads both, ProcessPreset at full
// size, writes a JPEG of quality 90) against G'MIC 2.9.4 doing the nearest operation on the same
// photo and writing the same JPEG, and "No Effects" against our command reading and writing the
// photo alone. Each program is started once untimed first, so that both run from a warm file cache.
// Every shipped preset is also timed as a whole process of our command ("PresetProcess/"), for the
// slowest preset against the Gaussian "new_flat01": what a user waits from opening the photo to
// having the result written.
//
// Strengths are matched by the spread of a single bright pixel after the blur (its weighted
// standard deviation), at "Medium" size on a 3584-pixel-wide photo, where the background pass's
// amount is 30:
//   Gaussian new_flat01:   radius 45, sigma 15                          -> blur 15
//   spin     new_radial01: a uniform arc of 15 degrees, s.d. 4.33 degrees -> blur_angular 28
//                          (4.3 degrees 1000 pixels from the centre)
//   zoom     new_zoom01:   15 samples from r in to 0.79 r, s.d. 0.073 r  -> blur_radial 37.5
//                          (0.073 r at r = 1000 pixels)
//   motion   new_motion03: a line of 105 pixels, s.d. 30.3 pixels         -> blur_linear 46.8,0,0
//                          (30.2 pixels)
#include "engine/preset_library.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string BinDir() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return ".";
    std::string exe(path, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

// Runs a program (looked up on PATH) with its output discarded; its wall time in seconds, or -1
// when it could not start or failed.
double RunSeconds(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const std::string& RenderCommand() {
    static const std::string path = BinDir() + "/render_preset";
    return path;
}

// The folder with the photo and the mask, made at first use; empty when that failed.
const std::string& Scene() {
    static const std::string folder = [] {
        char name[] = "/tmp/lumetto-process-bench-XXXXXX";
        if (!mkdtemp(name)) return std::string();
        const std::string dir = name;
        if (RunSeconds({RenderCommand(), "--scene", "3584", "2688", dir + "/photo.jpg", dir + "/mask.png"}) < 0)
            return std::string();
        return dir;
    }();
    return folder;
}

void Process(benchmark::State& state, std::vector<std::string> args) {
    const std::string& dir = Scene();
    if (dir.empty()) {
        state.SkipWithError("cannot write the scene (render_preset built beside the benchmarks?)");
        return;
    }
    for (std::string& a : args) {
        if (a == "PHOTO") a = dir + "/photo.jpg";
        if (a == "MASK") a = dir + "/mask.png";
        if (a == "OUT") a = dir + "/out.jpg";
        if (a == "OUT_GMIC") a = dir + "/out.jpg,90";
    }
    if (RunSeconds(args) < 0) {
        state.SkipWithError(("cannot run " + args[0]).c_str());
        return;
    }
    for (auto _ : state) {
        const double seconds = RunSeconds(args);
        if (seconds < 0) {
            state.SkipWithError(("failed: " + args[0]).c_str());
            break;
        }
        state.SetIterationTime(seconds);
    }
}

const bool kRegistered = [] {
    struct Pair {
        const char* label;
        const char* preset;
        std::vector<std::string> gmic;  // the G'MIC operation, or empty for the read-and-write pair
    };
    const Pair pairs[] = {
        {"Gaussian", "new_flat01", {"blur", "15"}},
        {"Spin", "new_radial01", {"blur_angular", "28"}},
        {"Zoom", "new_zoom01", {"blur_radial", "37.5"}},
        {"Motion", "new_motion03", {"blur_linear", "46.8,0,0"}},
        {"NoEffects", "new_preset00", {}},
    };
    for (const Pair& pair : pairs) {
        const std::string base = std::string("Process/") + pair.label;
        std::vector<std::string> baseline;
        if (pair.gmic.empty()) {
            baseline = {RenderCommand(), "--copy", "PHOTO", "OUT"};
        } else {
            baseline = {"gmic", "-v", "-", "PHOTO"};
            baseline.insert(baseline.end(), pair.gmic.begin(), pair.gmic.end());
            baseline.insert(baseline.end(), {"output", "OUT_GMIC"});
        }
        const std::vector<std::string> ours = {RenderCommand(), "PHOTO", "MASK", pair.preset, "OUT"};
        const char* baselineName = pair.gmic.empty() ? "/ReadWrite" : "/GMIC";
        for (const auto& [name, args] : {std::pair{base + "/Lumetto", ours}, std::pair{base + baselineName, baseline}})
            benchmark::RegisterBenchmark(name.c_str(), Process, args)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(3);
    }
    for (const auto& entry : AllPresets())
        benchmark::RegisterBenchmark((std::string("PresetProcess/") + entry.file + "/Lumetto").c_str(), Process,
                                     std::vector<std::string>{RenderCommand(), "PHOTO", "MASK", entry.file, "OUT"})
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(3);
    return true;
}();

}  // namespace
