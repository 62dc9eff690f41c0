/*
 * Measures the positive labels of an image by summing over horizontal bands of rows, one thread
 * per band, and joining the bands' sums into one row per label. measureLabels first has LabelIndex
 * number the labels of the whole image in ascending order. A BandSummer per band then adds its
 * rows into a Partial of its own, so the summing threads share nothing but data they read.
 * mergeRegions folds the Partials together in band order, and gatherRuns sorts the recorded runs
 * by region. The index must be complete before summing starts, and every band must have ended
 * before merging.
 */
#include "features/label_measures.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

namespace blobscope::features {
namespace {

// Runs fn(part, begin, end) over `parts` near-equal slices of [0, total), each on a thread of
// its own (the first on the calling thread).
template <class Fn>
void forSlices(int64_t total, int32_t parts, Fn&& fn) {
    // There are no more slices than items but at least one, so fn(0, 0, 0) still runs when `total`
    // is 0 and slice 0 can be relied on to exist.
    parts = int32_t(std::max<int64_t>(1, std::min<int64_t>(parts, total)));
    // Neighbouring slices share a bound, so they cover [0, total) without gap or overlap: 10 items
    // in 3 parts are cut at 0, 3, 6 and 10.
    const auto bound = [&](int32_t k) { return total * k / parts; };
    std::vector<std::thread> workers;
    for (int32_t k = 1; k < parts; ++k) workers.emplace_back([&, k] { fn(k, bound(k), bound(k + 1)); });
    fn(0, bound(0), bound(1));
    // The threads refer to `fn` and `bound` in this stack frame, so they must end before it does.
    // Joining also makes what they wrote visible to the caller.
    for (auto& worker : workers) worker.join();
}

// Zero is background, and so are the negative values of signed label types.
template <class Label>
bool isRegion(Label value) {
    return value > 0;
}

// Maps a label's value to its row: a table over the range of values where it is no larger
// than the image, else a binary search among the sorted values.
template <class Label>
class LabelIndex {
public:
    // Finds the smallest and largest label before anything is stored, since the distance between
    // them decides which of the two lookups is built.
    LabelIndex(const Label* labels, int32_t rows, int32_t cols, int32_t threads) {
        const int64_t pixels = int64_t(rows) * cols;
        std::vector<Label> lows(size_t(threads), 0), highs(size_t(threads), 0);
        std::vector<uint8_t> any(size_t(threads), 0);
        forSlices(pixels, threads, [&](int32_t k, int64_t begin, int64_t end) {
            // A slice without a label leaves `high` at 0, which no label can be, and so reports
            // itself as empty through `any`.
            Label low = std::numeric_limits<Label>::max(), high = 0;
            for (int64_t i = begin; i < end; ++i) {
                const Label v = labels[i];
                if (!isRegion(v)) continue;
                low = std::min(low, v);
                high = std::max(high, v);
            }
            lows[size_t(k)] = low;
            highs[size_t(k)] = high;
            any[size_t(k)] = high > 0;
        });
        bool found = false;
        for (size_t k = 0; k < any.size(); ++k) {
            if (!any[k]) continue;
            // The first slice with a label sets both ends outright: low_ starts at 0, below every
            // label, so a plain minimum would stay at 0.
            low_ = found ? std::min(low_, lows[k]) : lows[k];
            high_ = found ? std::max(high_, highs[k]) : highs[k];
            found = true;
        }
        // Without labels values_ stays empty, and no lookup follows because no pixel counts as a
        // region.
        if (!found) return;
        // Labels 3 to 7 give a range of 5. As low_ is at least 1 here, even the largest uint64_t
        // label cannot make the sum wrap to 0.
        const uint64_t range = uint64_t(high_) - uint64_t(low_) + 1;
        // The extra 65536 entries let small images use the table too: one of 100 by 100 pixels
        // takes it for ranges up to 75536.
        if (range <= uint64_t(pixels) + 65536) {
            buildTable(labels, pixels, threads, size_t(range));
        } else {
            buildSorted(labels, pixels, threads);
        }
    }

    // Labels in ascending order; the position of a label here is its row in every per-region
    // array.
    const std::vector<uint64_t>& values() const { return values_; }

    bool direct() const { return !table_.empty(); }

    // Meant for labels that occur in the image. Within the range, an absent value gives -1 from
    // the table, while the search gives the row of the next larger label; outside low_ .. high_
    // the table would be read out of bounds.
    int32_t operator()(Label v) const {
        if (!table_.empty()) return table_[size_t(uint64_t(v) - uint64_t(low_))];
        return int32_t(std::lower_bound(sorted_.begin(), sorted_.end(), v) - sorted_.begin());
    }

private:
    void buildTable(const Label* labels, int64_t pixels, int32_t threads, size_t range) {
        // Slices may mark the same label at once, hence atomics. Relaxed order is enough, because
        // the marks are read after forSlices has joined its threads.
        std::unique_ptr<std::atomic<uint8_t>[]> present(new std::atomic<uint8_t>[range]());
        forSlices(pixels, threads, [&](int32_t, int64_t begin, int64_t end) {
            Label last = 0;
            for (int64_t i = begin; i < end; ++i) {
                const Label v = labels[i];
                // Neighbouring pixels mostly repeat a label, so a repeat is dismissed by one
                // comparison. Starting `last` at 0 hides no label, since 0 is background.
                if (v == last || !isRegion(v)) continue;
                last = v;
                auto& mark = present[size_t(uint64_t(v) - uint64_t(low_))];
                // Testing before storing keeps threads from writing again and again to a cache
                // line they share.
                if (!mark.load(std::memory_order_relaxed)) mark.store(1, std::memory_order_relaxed);
            }
        });
        // Rows are handed out in ascending order of label. With labels 3 and 7 the table becomes
        // 0, -1, -1, -1, 1 and values_ becomes 3, 7.
        table_.assign(range, -1);
        for (size_t k = 0; k < range; ++k) {
            if (!present[k].load(std::memory_order_relaxed)) continue;
            table_[k] = int32_t(values_.size());
            values_.push_back(uint64_t(low_) + k);
        }
    }

    void buildSorted(const Label* labels, int64_t pixels, int32_t threads) {
        std::vector<std::vector<Label>> seen(static_cast<size_t>(threads));
        forSlices(pixels, threads, [&](int32_t k, int64_t begin, int64_t end) {
            auto& mine = seen[size_t(k)];
            Label last = 0;
            for (int64_t i = begin; i < end; ++i) {
                const Label v = labels[i];
                if (v == last || !isRegion(v)) continue;
                last = v;
                mine.push_back(v);
            }
            std::sort(mine.begin(), mine.end());
            // Removing duplicates within each slice keeps the joint sort small. A label that
            // crosses a slice bound is still held twice, so the joined list is made unique once
            // more below.
            mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
        });
        for (auto& mine : seen) sorted_.insert(sorted_.end(), mine.begin(), mine.end());
        std::sort(sorted_.begin(), sorted_.end());
        sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
        for (const Label v : sorted_) values_.push_back(uint64_t(v));
    }

    // low_ is the label that table_[0] stands for. Of table_ and sorted_ at most one is filled,
    // and an empty table_ is what sends lookups to the search.
    Label low_ = 0, high_ = 0;
    std::vector<int32_t> table_;
    std::vector<Label> sorted_;
    std::vector<uint64_t> values_;
};

// sum of x^q for x = a .. b, q = 0 .. 3, exactly.
void powerSums(int64_t a, int64_t b, double sums[4]) {
    // p(n, q) is the closed form of the sum over 1 .. n. Its step from n - 1 to n is n^q for
    // negative n too, so the difference below holds for runs that start left of the reference: for
    // -1 .. 2 it gives 4, 2, 6 and 8. The products reach about n^4, too large for 64 bits with
    // wide images; rounding happens once, in the conversion to double.
    const auto p = [](__int128 n, int q) -> __int128 {
        const __int128 half = n * (n + 1) / 2;
        switch (q) {
            case 0: return n;
            case 1: return half;
            case 2: return n * (n + 1) * (2 * n + 1) / 6;
            default: return half * half;
        }
    };
    for (int q = 0; q < 4; ++q) sums[q] = double(p(b, q) - p(a - 1, q));
}

// Row p holds the coefficients of (x + a)^p, which addShifted needs to move a moment of order p.
constexpr double kBinomial[4][4] = {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 1, 0}, {1, 3, 3, 1}};

// Moments about a point `(a, b)` before the point they are added about.
void addShifted(double* into, const double* from, double a, double b) {
    double pa[4] = {1, a, a * a, a * a * a}, pb[4] = {1, b, b * b, b * b * b};
    for (int p = 0; p < 4; ++p) {
        for (int q = 0; q < 4; ++q) {
            double sum = 0;
            for (int i = 0; i <= p; ++i) {
                for (int j = 0; j <= q; ++j) {
                    sum += kBinomial[p][i] * pa[p - i] * kBinomial[q][j] * pb[q - j] * from[i * 4 + j];
                }
            }
            into[p * 4 + q] += sum;
        }
    }
}

// The class (1 + index into the border counts, 0 for none) of a border pixel's code
// 1 + 2 * (4-neighbours on the border) + 10 * (diagonal neighbours on the border).
constexpr uint8_t borderClassOf(int code) {
    // At most four 4-neighbours add at most 8, so the diagonal count stays readable in the tens
    // and no two neighbourhoods share a code: 25 is two 4-neighbours and two diagonals.
    switch (code) {
        case 5: case 7: case 15: case 17: case 25: case 27: return 1;
        case 21: case 33: return 2;
        case 13: case 23: return 3;
        default: return 0;
    }
}

// One band's sums, in the layout of LabelMeasures, moments about the band's own first pixel
// of each region.
struct Partial {
    // Pixels of the region in this band; 0 means that its box and reference hold no measurement.
    std::vector<int64_t> count;
    // Four box entries per region: first row, first column, the row past the last and the column
    // past the last. The reference is the row and column of the region's first measured pixel in
    // the band.
    std::vector<int32_t> box, reference;
    std::vector<double> moments;
    std::vector<int64_t> border, windows;
    // One slot per region and channel, at region * channels + channel. iSum and iSquares are taken
    // over deviations from iRef, whereas weighted holds moments weighted by the plain values.
    std::vector<double> iRef, iSum, iSquares, iMin, iMax, weighted;
    std::vector<uint8_t> iNan;
    // runs and runRegions grow together: entry j of the second is the row of the label that run j
    // belongs to.
    std::vector<LabelRun> runs;
    std::vector<int32_t> runRegions;
};

template <class Label>
class BandSummer {
public:
    BandSummer(const Label* labels, int32_t rows, int32_t cols, const double* intensity,
               int32_t channels, const MeasureRequest& request, const LabelIndex<Label>& index,
               Partial& out)
        : labels_(labels), rows_(rows), cols_(cols), intensity_(intensity), channels_(channels),
          request_(request), index_(index), out_(out) {
        // Arrays are sized for all regions of the image, not just those in this band, so that a
        // region has the same index in every Partial. What was not requested stays empty and must
        // not be indexed.
        const size_t regions = index.values().size(), ch = size_t(channels);
        out.count.assign(regions, 0);
        out.box.resize(4 * regions);
        for (size_t k = 0; k < regions; ++k) {
            // The minima start at the largest value and the maxima at 0, so the first run replaces
            // them.
            out.box[4 * k] = out.box[4 * k + 1] = std::numeric_limits<int32_t>::max();
            out.box[4 * k + 2] = out.box[4 * k + 3] = 0;
        }
        out.reference.assign(2 * regions, 0);
        if (request.moments) out.moments.assign(kMoments * regions, 0);
        if (request.border) out.border.assign(kBorderClasses * regions, 0);
        if (request.windows) out.windows.assign(kWindowCodes * regions, 0);
        if (request.intensity) {
            out.iRef.assign(ch * regions, 0);
            out.iSum.assign(ch * regions, 0);
            out.iSquares.assign(ch * regions, 0);
            out.iMin.assign(ch * regions, std::numeric_limits<double>::infinity());
            out.iMax.assign(ch * regions, -std::numeric_limits<double>::infinity());
            out.iNan.assign(ch * regions, 0);
        }
        if (request.weighted) out.weighted.assign(kMoments * ch * regions, 0);
    }

    // Rows begin .. end - 1 of the measured part; the windows whose bottom-right pixel lies
    // in them, and below them too for the last band where the part reaches the last row.
    void sumRows(int32_t begin, int32_t end, bool lastBand) {
        const int32_t colBegin = request_.colBegin, colEnd = request_.colEnd;
        if (request_.border) {
            for (auto* flags : {&above_, &here_, &below_}) flags->assign(size_t(cols_), 0);
            // Flags of the row above are computed afresh from the labels, even where it belongs to
            // another band, so bands need not exchange anything.
            if (begin > 0) borderRow(begin - 1, above_.data());
            borderRow(begin, here_.data());
        }
        for (int32_t r = begin; r < end; ++r) {
            if (request_.border && r + 1 < rows_) borderRow(r + 1, below_.data());
            const Label* row = labels_ + int64_t(r) * cols_;
            int32_t c = 0;
            while (c < cols_) {
                const Label v = row[c];
                int32_t e = c + 1;
                while (e < cols_ && row[e] == v) ++e;
                // Runs are found over the full row and then clipped to the measured columns: a run
                // over columns 1 to 3 measured from column 2 on becomes [2, 4).
                const int32_t first = std::max(c, colBegin), past = std::min(e, colEnd);
                if (isRegion(v) && first < past) addRun(find(v), r, first, past);
                c = e;
            }
            if (request_.border) {
                // After both swaps above_ holds the row just done, here_ the one below it, and
                // below_ an old buffer to overwrite. On the image's last row below_ is left stale,
                // which does no harm because classifyBorder has no lower row to look at.
                std::swap(above_, here_);
                std::swap(here_, below_);
            }
        }
        if (request_.windows) {
            // Each window belongs to the band of its bottom row, so it is counted once. For a
            // whole image of 4 by 5 pixels, bottoms run from 0 to 4 and right columns from 0 to 5,
            // 30 windows in all, and each pixel lies in four of them.
            const int32_t windowsEnd = lastBand && end == rows_ ? end + 1 : end;
            const int32_t colsEnd = colEnd == cols_ ? colEnd + 1 : colEnd;
            for (int32_t bottom = begin; bottom < windowsEnd; ++bottom) {
                sumWindows(bottom - 1, colBegin - 1, colsEnd - 1);
            }
        }
    }

private:
    // The row of a label; the search of sparse labels remembers the last one.
    int32_t find(Label v) {
        if (index_.direct()) return index_(v);
        if (v != lastValue_ || lastIndex_ < 0) {
            lastValue_ = v;
            lastIndex_ = index_(v);
        }
        return lastIndex_;
    }

    // Adds columns c0 .. c1 - 1 of row r. Runs must arrive row by row and left to right: the
    // reference and the first row of the box are taken from the first run and not revised.
    void addRun(int32_t k, int32_t r, int32_t c0, int32_t c1) {
        const size_t region = size_t(k);
        int32_t* box = &out_.box[4 * region];
        // Must be read before the count grows, since a count of 0 is the sign of a region not yet
        // met.
        const bool firstRun = out_.count[region] == 0;
        if (firstRun) {
            out_.reference[2 * region] = r;
            out_.reference[2 * region + 1] = c0;
            box[0] = r;
        }
        out_.count[region] += c1 - c0;
        box[1] = std::min(box[1], c0);
        // Rows only increase, so the last run written gives the bottom; the columns need a real
        // minimum and maximum.
        box[2] = r + 1;
        box[3] = std::max(box[3], c1);
        const int32_t refRow = out_.reference[2 * region], refCol = out_.reference[2 * region + 1];
        const double dr = double(r - refRow);
        const double rowPowers[4] = {1, dr, dr * dr, dr * dr * dr};
        if (request_.moments) {
            double sums[4];
            // The row offset is constant along a run, so its share of moment (p, q) is dr^p times
            // the sum of column offsets to the power q, found without visiting the pixels. Offsets
            // are negative where a region widens to the left of its first pixel.
            powerSums(int64_t(c0) - refCol, int64_t(c1) - 1 - refCol, sums);
            double* m = &out_.moments[kMoments * region];
            for (int p = 0; p < 4; ++p) {
                for (int q = 0; q < 4; ++q) m[p * 4 + q] += rowPowers[p] * sums[q];
            }
        }
        if (request_.border) classifyBorder(region, r, c0, c1);
        if (request_.intensity || request_.weighted) addIntensity(region, r, c0, c1, refCol, rowPowers, firstRun);
        if (request_.runs) {
            out_.runs.push_back(LabelRun{r, c0, c1});
            out_.runRegions.push_back(k);
        }
    }

    void addIntensity(size_t region, int32_t r, int32_t c0, int32_t c1, int32_t refCol,
                      const double rowPowers[4], bool firstRun) {
        const size_t ch = size_t(channels_);
        // Channels are interleaved: all values of one pixel stand together.
        const double* pixels = intensity_ + (int64_t(r) * cols_ + c0) * channels_;
        for (size_t channel = 0; channel < ch; ++channel) {
            const size_t slot = region * ch + channel;
            if (request_.intensity) {
                if (firstRun) out_.iRef[slot] = pixels[channel];  // deviations about the first pixel
                const double ref = out_.iRef[slot];
                double sum = 0, squares = 0, low = out_.iMin[slot], high = out_.iMax[slot];
                bool nan = false;
                for (int32_t c = 0; c < c1 - c0; ++c) {
                    const double v = pixels[size_t(c) * ch + channel];
                    // NaN is the one value unequal to itself. The comparisons for low and high are
                    // false for it, so the extremes pass over it while the sums become NaN; the
                    // flag records why.
                    nan |= v != v;
                    sum += v - ref;
                    squares += (v - ref) * (v - ref);
                    low = v < low ? v : low;
                    high = v > high ? v : high;
                }
                out_.iSum[slot] += sum;
                out_.iSquares[slot] += squares;
                out_.iMin[slot] = low;
                out_.iMax[slot] = high;
                out_.iNan[slot] |= uint8_t(nan);
            }
            if (request_.weighted) {
                double w[4] = {0, 0, 0, 0};
                // w[q] is the sum of value * column offset^q over the run, which the row powers
                // below turn into moments about the same reference as the unweighted ones.
                for (int32_t c = c0; c < c1; ++c) {
                    const double v = pixels[size_t(c - c0) * ch + channel];
                    const double dc = double(c - refCol);
                    w[0] += v;
                    w[1] += v * dc;
                    w[2] += v * dc * dc;
                    w[3] += v * dc * dc * dc;
                }
                double* m = &out_.weighted[kMoments * slot];
                for (int p = 0; p < 4; ++p) {
                    for (int q = 0; q < 4; ++q) m[p * 4 + q] += rowPowers[p] * w[q];
                }
            }
        }
    }

    // A pixel is on the border when a 4-neighbour holds another label or lies outside.
    void borderRow(int32_t x, uint8_t* flags) const {
        const Label* row = labels_ + int64_t(x) * cols_;
        const Label* up = x > 0 ? row - cols_ : nullptr;
        const Label* down = x + 1 < rows_ ? row + cols_ : nullptr;
        for (int32_t c = 0; c < cols_; ++c) {
            const Label v = row[c];
            // The tests for the image's edges come first, so short-circuiting keeps the neighbour
            // reads inside the image. The edge of the measured part is not a border by itself, as
            // neighbours beyond it are still read.
            flags[c] = isRegion(v) && (c == 0 || c == cols_ - 1 || up == nullptr || down == nullptr ||
                                       row[c - 1] != v || row[c + 1] != v || up[c] != v ||
                                       down[c] != v);
        }
    }

    void classifyBorder(size_t region, int32_t r, int32_t c0, int32_t c1) {
        const Label* row = labels_ + int64_t(r) * cols_;
        const Label* up = r > 0 ? row - cols_ : nullptr;
        const Label* down = r + 1 < rows_ ? row + cols_ : nullptr;
        const Label v = row[c0];
        // A neighbour counts if it has the same label and is itself on the border; interior pixels
        // are ignored.
        const auto same = [&](const Label* line, const std::vector<uint8_t>& flags, int32_t c) {
            return line != nullptr && c >= 0 && c < cols_ && line[c] == v && flags[size_t(c)];
        };
        for (int32_t c = c0; c < c1; ++c) {
            if (!here_[size_t(c)]) continue;
            const int n4 = same(row, here_, c - 1) + same(row, here_, c + 1) + same(up, above_, c) +
                           same(down, below_, c);
            const int nd = same(up, above_, c - 1) + same(up, above_, c + 1) +
                           same(down, below_, c - 1) + same(down, below_, c + 1);
            // In a lone 3 by 3 square a corner has two such 4-neighbours and no diagonal one, code
            // 5; the middle of a side has two of each, code 25. All eight border pixels fall in
            // class 1.
            const uint8_t kind = borderClassOf(1 + 2 * n4 + 10 * nd);
            if (kind) ++out_.border[kBorderClasses * region + kind - 1];
        }
    }

    // The windows whose top row is `top` (-1 .. rows - 1) and left column left .. past - 1
    // (-1 .. cols - 1), the image padded with background.
    void sumWindows(int32_t top, int32_t left, int32_t past) {
        const Label* upper = top >= 0 ? labels_ + int64_t(top) * cols_ : nullptr;
        const Label* lower = top + 1 < rows_ ? labels_ + int64_t(top + 1) * cols_ : nullptr;
        const auto at = [&](const Label* line, int32_t c) -> Label {
            // Everything outside the image, and every negative label, reads as 0, so the corners
            // below need a test against 0 alone.
            if (line == nullptr || c < 0 || c >= cols_) return 0;
            return isRegion(line[c]) ? line[c] : Label(0);
        };
        Label tl = at(upper, left), bl = at(lower, left);
        for (int32_t c = left; c < past; ++c) {
            const Label tr = at(upper, c + 1), br = at(lower, c + 1);
            // A window of four equal corners is skipped, whether inside a region or in the
            // background, so code 15 is not counted for any label.
            if (!(tl == tr && tl == bl && tl == br)) {
                const Label corners[4] = {tl, tr, bl, br};
                for (int k = 0; k < 4; ++k) {
                    const Label v = corners[k];
                    if (v == 0) continue;
                    bool earlier = false;
                    // A label in several corners is handled at its first one; without this it
                    // would be counted once per corner.
                    for (int j = 0; j < k; ++j) earlier |= corners[j] == v;
                    if (earlier) continue;
                    // Top left weighs 8, bottom left 4, top right 2 and bottom right 1. With 5 5
                    // above 0 7, label 5 gets code 10 and label 7 code 1.
                    const int code = 8 * (tl == v) + 2 * (tr == v) + 4 * (bl == v) + (br == v);
                    // The label may belong to a pixel outside the measured part; it still has a
                    // row, because the index covers the whole image.
                    ++out_.windows[kWindowCodes * size_t(find(v)) + size_t(code)];
                }
            }
            // The right corners become the left ones of the next window, so each step reads two
            // new pixels.
            tl = tr;
            bl = br;
        }
    }

    const Label* labels_;
    int32_t rows_, cols_;
    const double* intensity_;
    int32_t channels_;
    const MeasureRequest& request_;
    const LabelIndex<Label>& index_;
    Partial& out_;
    std::vector<uint8_t> above_, here_, below_;
    Label lastValue_ = 0;
    int32_t lastIndex_ = -1;
};

// Must follow the arrays of Partial: 8 bytes of count, 16 of box and 8 of reference, and per
// channel five doubles and a flag, 41 bytes. Runs are left out, as their number does not follow
// from the number of regions.
size_t bytesPerRegion(const MeasureRequest& request, int32_t channels) {
    size_t bytes = 8 + 16 + 8;
    if (request.moments) bytes += 8 * kMoments;
    if (request.border) bytes += 8 * kBorderClasses;
    if (request.windows) bytes += 8 * kWindowCodes;
    if (request.intensity) bytes += size_t(channels) * 41;
    if (request.weighted) bytes += size_t(channels) * 8 * kMoments;
    return bytes;
}

// Adds the bands' sums region by region, in band order: the first band holding a region
// holds its first pixel, the reference of its moments.
void mergeRegions(std::vector<Partial>& parts, const MeasureRequest& request, int32_t channels,
                  size_t begin, size_t end, LabelMeasures& out) {
    const size_t ch = size_t(channels);
    // Calls on separate ranges of regions can run at once, since each writes to the entries of its
    // own regions.
    for (size_t k = begin; k < end; ++k) {
        bool first = true;
        for (Partial& part : parts) {
            // A band's windows reach into the row below it: they may hold a region of none
            // of its pixels.
            if (request.windows) {
                for (int j = 0; j < kWindowCodes; ++j) out.windows[kWindowCodes * k + j] += part.windows[kWindowCodes * k + j];
            }
            const int64_t n = part.count[k];
            if (n == 0) continue;
            int32_t* box = &out.box[4 * k];
            const int32_t* partBox = &part.box[4 * k];
            // Offset of this band's reference from the merged one. For the first band the merged
            // reference is not yet set, so the difference is meaningless and the shift is taken as
            // 0 below.
            const double a = double(part.reference[2 * k] - out.reference[2 * k]);
            const double b = double(part.reference[2 * k + 1] - out.reference[2 * k + 1]);
            if (first) {
                out.reference[2 * k] = part.reference[2 * k];
                out.reference[2 * k + 1] = part.reference[2 * k + 1];
                std::copy(partBox, partBox + 4, box);
            } else {
                // box[0] is left alone: later bands lie further down, so the first band already
                // gave the top row.
                box[1] = std::min(box[1], partBox[1]);
                box[2] = std::max(box[2], partBox[2]);
                box[3] = std::max(box[3], partBox[3]);
            }
            const double shiftRow = first ? 0.0 : a, shiftCol = first ? 0.0 : b;
            if (request.moments) {
                addShifted(&out.moments[kMoments * k], &part.moments[kMoments * k], shiftRow, shiftCol);
            }
            if (request.border) {
                for (int j = 0; j < kBorderClasses; ++j) out.border[kBorderClasses * k + j] += part.border[kBorderClasses * k + j];
            }
            const int64_t before = out.count[k];
            const int64_t total = before + n;
            for (size_t c = 0; c < ch; ++c) {
                const size_t slot = k * ch + c;
                if (request.intensity) {
                    // Values 10, 12 and 14 have reference 10, sum 6 and squares 20, giving a mean
                    // of 10 + 6 / 3 = 12 and a spread (sum of squared deviations from the mean) of
                    // 20 - 36 / 3 = 8.
                    const double mean = part.iRef[slot] + part.iSum[slot] / double(n);
                    const double spread = part.iSquares[slot] - part.iSum[slot] * part.iSum[slot] / double(n);
                    if (first) {
                        out.intensityMean[slot] = mean;
                        out.intensitySpread[slot] = spread;
                        out.intensityMin[slot] = part.iMin[slot];
                        out.intensityMax[slot] = part.iMax[slot];
                    } else {
                        // Joins two groups from their means and spreads. Adding a band with the
                        // single value 16 to mean 12 and spread 8 of three pixels gives delta 4,
                        // mean 12 + 4 / 4 = 13 and spread 8 + 0 + 16 * 3 / 4 = 20.
                        const double delta = mean - out.intensityMean[slot];
                        out.intensityMean[slot] += delta * double(n) / double(total);
                        out.intensitySpread[slot] += spread + delta * delta * double(before) * double(n) / double(total);
                        out.intensityMin[slot] = std::min(out.intensityMin[slot], part.iMin[slot]);
                        out.intensityMax[slot] = std::max(out.intensityMax[slot], part.iMax[slot]);
                    }
                    out.intensityNan[slot] |= part.iNan[slot];
                }
                if (request.weighted) {
                    addShifted(&out.weighted[kMoments * slot], &part.weighted[kMoments * slot], shiftRow, shiftCol);
                }
            }
            out.count[k] = total;
            first = false;
        }
    }
}

// A counting sort by region. Bands are read in order and each recorded its runs row by row, so the
// runs of one region keep that order.
void gatherRuns(std::vector<Partial>& parts, size_t regions, LabelMeasures& out) {
    out.runStarts.assign(regions + 1, 0);
    for (const Partial& part : parts) {
        // Counting one place further on lets the running sum turn counts into starts: 2, 0 and 3
        // runs give 0, 2, 2, 5, and region k owns runStarts[k] up to runStarts[k + 1].
        for (const int32_t k : part.runRegions) ++out.runStarts[size_t(k) + 1];
    }
    for (size_t k = 0; k < regions; ++k) out.runStarts[k + 1] += out.runStarts[k];
    out.runs.resize(size_t(out.runStarts[regions]));
    // A copy serves as the write positions, because runStarts itself must stay as it is for the
    // result.
    std::vector<int64_t> next(out.runStarts.begin(), out.runStarts.end() - 1);
    for (Partial& part : parts) {
        for (size_t j = 0; j < part.runs.size(); ++j) {
            out.runs[size_t(next[size_t(part.runRegions[j])]++)] = part.runs[j];
        }
        // Swapping with an empty vector frees the band's runs at once, so both copies are not held
        // in full to the end.
        std::vector<LabelRun>().swap(part.runs);
    }
}

}  // namespace

template <class Label>
LabelMeasures measureLabels(const Label* labels, int32_t rows, int32_t cols,
                            const double* intensity, int32_t channels,
                            const MeasureRequest& request, int32_t threads) {
    LabelMeasures out;
    out.channels = intensity != nullptr ? channels : 0;
    const int64_t pixels = int64_t(rows) * cols;
    // A band of fewer than 16384 pixels is not worth a thread.
    threads = int32_t(std::max<int64_t>(1, std::min<int64_t>({threads, int64_t(rows), pixels / 16384})));
    if (pixels == 0) {
        out.runStarts.assign(1, 0);
        return out;
    }
    const LabelIndex<Label> index(labels, rows, cols, threads);
    const size_t regions = index.values().size();
    // Regions without a pixel in the measured part keep their row, with a count of 0 and a box of
    // zeros.
    out.labels = index.values();
    MeasureRequest wanted = request;
    // Without intensities these requests are dropped, so the null pointer is not read.
    if (intensity == nullptr) wanted.intensity = wanted.weighted = false;
    // A negative rowEnd asks for the whole image, and replaces the column limits as well.
    if (wanted.rowEnd < 0) {
        wanted.rowBegin = wanted.colBegin = 0;
        wanted.rowEnd = rows;
        wanted.colEnd = cols;
    }
    // Every band holds a full set of sums: bound their memory to 1 GiB.
    const size_t perBand = std::max<size_t>(1, regions * bytesPerRegion(wanted, out.channels));
    // perBand is at least 1, so an image without labels does not divide by 0. At 32 bytes each,
    // 2^20 regions take 32 MiB per band and allow 32 bands. One band runs however large its sums
    // are.
    threads = int32_t(std::max<size_t>(1, std::min<size_t>(size_t(threads), (size_t(1) << 30) / perBand)));

    std::vector<Partial> parts(static_cast<size_t>(threads));
    const int32_t measuredRows = wanted.rowEnd - wanted.rowBegin;
    // Clamped just as forSlices would do it, so that k == threads - 1 really names the last band.
    // The resize then drops Partials no band would fill, whose empty arrays mergeRegions would
    // index.
    threads = std::max(1, std::min(threads, measuredRows));
    parts.resize(static_cast<size_t>(threads));
    forSlices(measuredRows, threads, [&](int32_t k, int64_t begin, int64_t end) {
        BandSummer<Label> summer(labels, rows, cols, intensity, out.channels, wanted, index, parts[size_t(k)]);
        summer.sumRows(wanted.rowBegin + int32_t(begin), wanted.rowBegin + int32_t(end),
                       k == threads - 1);
    });

    const size_t ch = size_t(out.channels);
    // All results are sized before merging starts, so the merging threads write to elements and do
    // not resize anything.
    out.count.assign(regions, 0);
    out.box.assign(4 * regions, 0);
    out.reference.assign(2 * regions, 0);
    if (wanted.moments) out.moments.assign(kMoments * regions, 0);
    if (wanted.border) out.border.assign(kBorderClasses * regions, 0);
    if (wanted.windows) out.windows.assign(kWindowCodes * regions, 0);
    if (wanted.intensity) {
        for (auto* column : {&out.intensityMean, &out.intensitySpread, &out.intensityMin, &out.intensityMax}) {
            column->assign(ch * regions, 0);
        }
        out.intensityNan.assign(ch * regions, 0);
    }
    if (wanted.weighted) out.weighted.assign(kMoments * ch * regions, 0);
    forSlices(int64_t(regions), threads, [&](int32_t, int64_t begin, int64_t end) {
        mergeRegions(parts, wanted, out.channels, size_t(begin), size_t(end), out);
    });
    if (wanted.runs) {
        gatherRuns(parts, regions, out);
    } else {
        // A single 0 stands for no runs, the same shape as for an empty image.
        out.runStarts.assign(1, 0);
    }
    return out;
}

// The template's body is visible in this source alone, so callers elsewhere can link just the
// label types instantiated here; another type needs its own line below.
#define BLOBSCOPE_MEASURE_LABELS(Label)                                                          \
    template LabelMeasures measureLabels<Label>(const Label*, int32_t, int32_t, const double*, \
                                                int32_t, const MeasureRequest&, int32_t);
BLOBSCOPE_MEASURE_LABELS(int8_t)
BLOBSCOPE_MEASURE_LABELS(uint8_t)
BLOBSCOPE_MEASURE_LABELS(int16_t)
BLOBSCOPE_MEASURE_LABELS(uint16_t)
BLOBSCOPE_MEASURE_LABELS(int32_t)
BLOBSCOPE_MEASURE_LABELS(uint32_t)
BLOBSCOPE_MEASURE_LABELS(int64_t)
BLOBSCOPE_MEASURE_LABELS(uint64_t)
#undef BLOBSCOPE_MEASURE_LABELS

}  // namespace blobscope::features
