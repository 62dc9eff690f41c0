// Times the engine's whole-image generation with 1 and with 2 threads on one image, in the
// same process and alternately, so that both see the same machine. The image is a raw file
// of int16 values, row-major. Prints one JSON line: the seconds of every round per thread
// count, in the order of the rounds (a round times 1, then 2 threads), and the region count.
//
//   engine_threads IMAGE ROWS COLS REPETITIONS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

#include "engine/region_management.h"

namespace {

void print_seconds(const std::vector<double>& samples) {
    std::printf("[");
    for (size_t i = 0; i < samples.size(); ++i) std::printf(i ? ", %.9f" : "%.9f", samples[i]);
    std::printf("]");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: engine_threads IMAGE ROWS COLS REPETITIONS\n");
        return 2;
    }
    blobscope::ImageRows image;
    image.rows = std::atoll(argv[2]);
    image.cols = std::atoll(argv[3]);
    const int reps = std::atoi(argv[4]);
    image.values.resize(size_t(image.rows * image.cols));
    std::ifstream in(argv[1], std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(image.values.data()), std::streamsize(image.values.size() * 2))) {
        std::fprintf(stderr, "engine_threads: cannot read %s\n", argv[1]);
        return 1;
    }
    // An engine for each thread count, as a caller keeps one: the storage that one count's
    // generations leave is not what the other count's need, so one engine switched between
    // the two would pay for the other's every time.
    blobscope::RegionManagement engines[2] = {blobscope::RegionManagement(image, true),
                                              blobscope::RegionManagement(std::move(image), true)};
    std::vector<double> samples[2];
    for (int rep = -1; rep < reps; ++rep) {  // one warm-up round, not counted
        for (int threads = 1; threads <= 2; ++threads) {
            blobscope::RegionManagement& engine = engines[threads - 1];
            engine.setThreads(threads);
            const auto start = std::chrono::steady_clock::now();
            engine.regionGeneration();
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            if (rep >= 0) samples[threads - 1].push_back(elapsed.count());
        }
    }
    std::printf("{\"1\": ");
    print_seconds(samples[0]);
    std::printf(", \"2\": ");
    print_seconds(samples[1]);
    std::printf(", \"regions\": %d}\n", engines[1].numRegions());
    return 0;
}
