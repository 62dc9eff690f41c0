// A slow, direct labelling to hold the engine against: every region grown pixel by pixel
// with a breadth-first queue, features from the pixel lists, removal by repainting, and
// the report texts written with printf. It shares no code with the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace blobscope::fuzz {

struct NaivePixel {
    int32_t row;
    int32_t col;
};

struct NaiveWindow {
    int32_t rowBegin, rowEnd, colBegin, colEnd;
};

struct NaiveRegion {
    int32_t id = 0;
    int32_t value = 0;
    NaiveWindow window{};
    std::vector<NaivePixel> pixels;    // breadth-first order from the seed
    std::vector<NaivePixel> boundary;  // the same order
};

struct NaiveRemoval {
    int32_t cycles = 0;
    bool repeated = false;
};

// What a refused call throws, so the fuzzer can expect the same of the engine.
struct NaiveRefusal {
    enum Kind { InvalidArgument, NotInitialised } kind;
    std::string message;
};

class NaiveEngine {
public:
    NaiveEngine() = default;
    NaiveEngine(int32_t rows, int32_t cols, std::vector<int16_t> image);

    void generate();
    void generateTiled(int32_t tilesDown, int32_t tilesAcross);
    NaiveRemoval remove(int32_t thresholdForeground, int32_t thresholdBackground);
    NaiveRemoval removeTiled(int32_t thresholdForeground, int32_t thresholdBackground,
                             int32_t tilesDown, int32_t tilesAcross);

    int32_t rows() const { return rows_; }
    int32_t cols() const { return cols_; }
    const std::vector<int16_t>& image() const { return image_; }
    const std::vector<NaiveRegion>& objects() const { return objects_; }
    const std::vector<NaiveRegion>& background() const { return background_; }
    // Pixels inside some tile of the last generation.
    const std::vector<bool>& scanned() const { return scanned_; }

    std::vector<int32_t> labelImage() const;
    std::string featureReport() const;
    std::string boundaryReport(int32_t id) const;
    std::string allBoundariesReport() const;

private:
    void label(int32_t tilesDown, int32_t tilesAcross);
    void pass(const NaiveWindow& window, bool objectPass, int32_t& nextId,
              std::vector<bool>& visited);
    void grow(NaiveRegion& region, int32_t seedRow, int32_t seedCol,
              std::vector<bool>& visited) const;
    template <class Relabel>
    NaiveRemoval removeWith(int32_t thresholdForeground, int32_t thresholdBackground,
                            Relabel relabel);

    int32_t rows_ = 0;
    int32_t cols_ = 0;
    std::vector<int16_t> image_;
    std::vector<NaiveRegion> objects_;
    std::vector<NaiveRegion> background_;
    std::vector<bool> scanned_;
};

// The eighteen members of one region's record as the feature report writes them.
std::string naiveRecord(const NaiveRegion& region);

}  // namespace blobscope::fuzz
