#include <algorithm>
#include <cstddef>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/region_management.h"
#include "runtime/run_writing.h"

namespace blobscope {
namespace {

// The fingerprints of the images that the cycles of one removal painted, 16 bytes each, for
// telling whether a cycle repeats an earlier one without keeping any image.
//
// An image is read as its 0/1 pixels packed 32 to a limb, limbs in pixel order (the last one
// padded with zeros); every image of a removal has the same number n of limbs. Its
// fingerprint is the polynomial with those limbs as coefficients, over the field of p = 2^61 - 1 (every limb is below p), evaluated at
// two points drawn at random for each removal. For two different images the difference of
// their polynomials is non-zero and of degree below n, so it vanishes at fewer than n points:
// the two fingerprints agree with probability below (n / p)^2, whatever the images are and
// however they were chosen. Summed over all pairs of C cycles that is below (C n)^2 / p^2.
// Every cycle relabels all 32 n pixels, and no removal that ends within a day relabels 2^45
// pixels, so C n < 2^40 and the chance that a removal ever takes two different images for a
// repeat stays below 2^-42. Equal fingerprints are therefore taken as equal images: the
// removal stops at the very cycle that comparing the images themselves would stop at.
class PaintedFingerprints {
public:
    PaintedFingerprints() {
        std::random_device entropy;
        std::uniform_int_distribution<uint64_t> point(0, kPrime - 1);
        points_[0] = point(entropy);
        points_[1] = point(entropy);
    }

    // Records the image; false when an earlier image had the same fingerprint.
    bool insert(const PixelBuffer& image) { return seen_.insert(fingerprint(image)).second; }

private:
    static constexpr uint64_t kPrime = (uint64_t(1) << 61) - 1;

    struct Fingerprint {
        uint64_t at[2];
        bool operator==(const Fingerprint& other) const {
            return at[0] == other.at[0] && at[1] == other.at[1];
        }
    };
    struct FingerprintHash {
        size_t operator()(const Fingerprint& f) const { return size_t(f.at[0] ^ (f.at[1] << 1)); }
    };

    static uint64_t reduce(uint64_t v) {  // v < 2^62, gives v mod p
        v = (v & kPrime) + (v >> 61);
        return v >= kPrime ? v - kPrime : v;
    }
    static uint64_t multiply(uint64_t a, uint64_t b) {  // a, b < p
        const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
        return reduce((uint64_t(product) & kPrime) + uint64_t(product >> 61));
    }

    // The image is a painted one: every pixel is 0 or 1.
    Fingerprint fingerprint(const PixelBuffer& image) const {
        Fingerprint f{{0, 0}};
        auto add = [&](uint64_t limb) {
            for (int k = 0; k < 2; ++k) f.at[k] = reduce(multiply(f.at[k], points_[k]) + limb);
        };
        const int16_t* pixel = image.data();
        for (size_t block = image.size() / 32; block > 0; --block, pixel += 32) add(limbOf(pixel));
        if (const size_t rest = image.size() % 32) {
            uint64_t limb = 0;
            for (size_t i = 0; i < rest; ++i) limb |= uint64_t(pixel[i] != 0) << i;
            add(limb);
        }
        return f;
    }

    // Bit i of the limb is pixel i of the 32.
    static uint64_t limbOf(const int16_t* pixel) {
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        uint32_t zeros = 0;
        for (int half = 0; half < 2; ++half) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel + 16 * half));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel + 16 * half + 8));
            const __m128i packed = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
            zeros |= uint32_t(_mm_movemask_epi8(packed)) << (16 * half);
        }
        return uint64_t(~zeros);
#else
        uint64_t limb = 0;
        for (int i = 0; i < 32; ++i) limb |= uint64_t(pixel[i] != 0) << i;
        return limb;
#endif
    }

    uint64_t points_[2];
    std::unordered_set<Fingerprint, FingerprintHash> seen_;
};

}  // namespace

RemovalOutcome RegionManagement::removeSmallObjs(int32_t thresholdForeground,
                                                 int32_t thresholdBackground,
                                                 const InterruptionCheck& interrupted) {
    return removeSmall(thresholdForeground, thresholdBackground, [this] { regionGeneration(); },
                       interrupted);
}

RemovalOutcome RegionManagement::removeSmallObjs2(int32_t thresholdForeground,
                                                  int32_t thresholdBackground, int32_t tilesDown,
                                                  int32_t tilesAcross,
                                                  const InterruptionCheck& interrupted) {
    const TileGeometry geometry =
        TileGeometry::tiled(rows_, cols_, tilesDown, tilesAcross, "removeSmallObjs2");
    return removeSmall(thresholdForeground, thresholdBackground, [&] { generate(geometry); },
                       interrupted);
}

// Cycles until one changes nothing. A painted image depends only on the one before, so
// once a cycle repeats an image painted earlier in the call the cycles would never end:
// the removal stops there, with image and maps from that cycle's relabelling. Between
// cycles, where image and maps agree, it also stops when the interruption check asks.
template <class Relabel>
RemovalOutcome RegionManagement::removeSmall(int32_t thresholdForeground,
                                             int32_t thresholdBackground, Relabel relabel,
                                             const InterruptionCheck& interrupted) {
    RemovalOutcome outcome;
    PaintedFingerprints painted;
    for (;;) {
        const bool changed = paintKept(thresholdForeground, thresholdBackground);
        ++outcome.cycles;
        relabel();
        if (!changed) return outcome;
        if (!painted.insert(image_)) {
            outcome.repeated = true;
            return outcome;
        }
        if (interrupted && interrupted()) {
            outcome.interrupted = true;
            return outcome;
        }
    }
}

// Repaints the image from the maps: kept objects and filled holes become 1, all else 0.
// Returns whether an object was erased or a hole filled.
bool RegionManagement::paintKept(int32_t thresholdForeground, int32_t thresholdBackground) {
    // The areas come from the runs in one pass; index 0 stays unpainted.
    std::vector<int32_t> areas = regionAreas();
    std::vector<uint8_t> paint(areas.size(), 0);
    bool changed = false;
    size_t repainted = 0;  // pixels whose value changes
    for (const RegionRecord& r : objectRegions_) {
        const bool erase = areas[size_t(r.id)] < thresholdForeground;
        changed |= erase;
        paint[size_t(r.id)] = !erase;
        repainted += (erase || r.value != 1) ? size_t(areas[size_t(r.id)]) : 0;
    }
    for (const RegionRecord& r : backgroundRegions_) {
        const bool fill = areas[size_t(r.id)] < thresholdBackground;
        changed |= fill;
        paint[size_t(r.id)] = fill;
        repainted += fill ? size_t(areas[size_t(r.id)]) : 0;
    }
    std::vector<int32_t>().swap(areas);
    int16_t* image = image_.data();
    const auto fillRun = [&](const Run& run, int16_t value) {
        int16_t* begin = image + size_t(run.row) * size_t(cols_) + run.colFirst;
        std::fill(begin, begin + (run.colLast - run.colFirst + 1), value);
    };
    if (geometry_.isWhole() && !runs_.empty() && repainted >= image_.size() / 4) {
        // Most runs change (a first cycle on an image of small regions): every run is
        // written, without a test, since the runs cover every pixel row after row.
        const int16_t* end = image + image_.size();
        for (const Run& run : runs_) {
            writeRunSpilling(image + size_t(run.row) * size_t(cols_) + run.colFirst,
                             size_t(run.colLast - run.colFirst + 1),
                             int16_t(paint[size_t(run.label)]), end);
        }
        return changed;
    }
    if (geometry_.isWhole() && !runs_.empty()) {
        // The runs cover every pixel and still hold the values they were labelled with, so
        // only the runs whose value changes are written: in a later cycle, the erased
        // objects and the filled holes.
        for (const Run& run : runs_) {
            const int16_t value = paint[size_t(run.label)];
            if (run.value != value) fillRun(run, value);
        }
        return changed;
    }
    std::fill(image_.begin(), image_.end(), int16_t(0));
    for (const Run& run : runs_) {
        if (paint[size_t(run.label)]) fillRun(run, 1);
    }
    return changed;
}

}  // namespace blobscope
