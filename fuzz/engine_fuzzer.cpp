// The fuzz target: builds an engine from the decoded image, runs the decoded operations on
// it and on the naive labelling side by side, and checks both after every step.
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/region_management.h"
#include "engine_checks.h"
#include "fuzz_case.h"
#include "naive_engine.h"
#include "reports/reports.h"

using namespace blobscope;
using namespace blobscope::fuzz;

namespace {

// Gives the text that setCheckContext stores for a failure message, for example
// "regionGeneration2(2, 3) on a 10x20 image". Only the arguments that the operation uses appear,
// although an Op carries values for the others too.
std::string describe(const Op& op, const FuzzCase& c) {
    auto n = [](int32_t v) { return std::to_string(v); };
    std::string call;
    switch (op.kind) {
        case OpKind::Generate: call = "regionGeneration()"; break;
        case OpKind::GenerateTiled: call = "regionGeneration2(" + n(op.tilesDown) + ", " + n(op.tilesAcross) + ")"; break;
        case OpKind::Remove:
            call = "removeSmallObjs(" + n(op.thresholdForeground) + ", " + n(op.thresholdBackground) + ")";
            break;
        case OpKind::RemoveTiled:
            call = "removeSmallObjs2(" + n(op.thresholdForeground) + ", " + n(op.thresholdBackground) + ", " +
                   n(op.tilesDown) + ", " + n(op.tilesAcross) + ")";
            break;
        case OpKind::ProbeBoundary: call = "extractBoundary(" + n(op.id) + ")"; break;
    }
    return call + " on a " + n(c.rows) + "x" + n(c.cols) + " image";
}

// Runs one operation on both sides: both refuse it alike, or both carry it out. A refused
// tile count must leave the engine as it was.
template <class EngineCall, class NaiveCall>
void runBoth(const RegionManagement& engine, EngineCall engineCall, NaiveCall naiveCall) {
    // The naive side runs first, so whether and how the call must be refused is known before the
    // engine is tried.
    std::optional<NaiveRefusal> refusal;
    try {
        naiveCall();
    } catch (const NaiveRefusal& r) {
        refusal = r;
    }
    // Taken before the engine call whatever the naive side said, because a refused tile count is
    // judged by comparing the engine with this snapshot.
    const EngineReadout before = readOut(engine);
    try {
        engineCall();
    } catch (const std::invalid_argument& e) {
        // Kind and message must both match. Testing `refusal` first keeps an unexpected exception
        // from dereferencing an empty optional.
        FUZZ_REQUIRE(refusal && refusal->kind == NaiveRefusal::InvalidArgument && refusal->message == e.what(),
                     std::string("unexpected std::invalid_argument: ") + e.what());
        FUZZ_REQUIRE(readOut(engine) == before, "a refused call changed the engine");
        return;
    } catch (const std::runtime_error& e) {
        // Reached for refusals of an engine that is not initialised. No snapshot is compared here;
        // the caller's checks after the operation still compare the engine with the naive side.
        FUZZ_REQUIRE(refusal && refusal->kind == NaiveRefusal::NotInitialised && refusal->message == e.what(),
                     std::string("unexpected std::runtime_error: ") + e.what());
        return;
    }
    // Reached only when the engine call returned normally. The message reads refusal->message only
    // on failure, which is exactly when a refusal exists.
    FUZZ_REQUIRE(!refusal, "the engine carried out a call that must be refused: " + refusal->message);
}

// Compares only how the removal went; the resulting image and regions are checked afterwards. When
// both sides refused, neither outcome was assigned and the two initial values are compared.
void runRemoval(const RemovalOutcome& got, const NaiveRemoval& want) {
    FUZZ_REQUIRE(got.cycles == want.cycles && got.repeated == want.repeated,
                 "removal ran " + std::to_string(got.cycles) + " cycles (repeated " +
                     std::to_string(got.repeated) + "), naive removal " + std::to_string(want.cycles) +
                     " (repeated " + std::to_string(want.repeated) + ")");
}

// The refusal the constructor owes this image, if any: size limits first, then short rows.
std::optional<std::string> constructionRefusal(const FuzzCase& c) {
    const std::string side = std::to_string(ImageRows::kMaxSide);
    // An image that is both too large and has a short row is expected to be refused for its size.
    if (c.rows > ImageRows::kMaxSide || c.cols > ImageRows::kMaxSide) {
        return "image of " + std::to_string(c.rows) + " rows and " + std::to_string(c.cols) +
               " columns exceeds the limit of " + side + " rows and " + side + " columns";
    }
    if (c.construction != Construction::NestedRows) return std::nullopt;
    for (size_t r = 0; r < c.nestedRows.size(); ++r) {
        // Only shorter rows count, and the first one found is named. With 5 columns and 3 values
        // in row 2, the text is "row 2 has 3 values, fewer than the 5 of the first row"; a row of
        // 6 is accepted.
        if (c.nestedRows[r].size() < size_t(c.cols)) {
            return "row " + std::to_string(r) + " has " + std::to_string(c.nestedRows[r].size()) +
                   " values, fewer than the " + std::to_string(c.cols) + " of the first row";
        }
    }
    return std::nullopt;
}

// Returns nullptr when the constructor refused the image exactly as expected; the caller then has
// nothing more to run. Accepting an image that must be refused, or refusing with another text,
// ends in broken.
std::unique_ptr<RegionManagement> construct(const FuzzCase& c) {
    if (c.construction == Construction::Default) return std::make_unique<RegionManagement>();
    ImageRows image;
    if (c.construction == Construction::NestedRows) {
        image = ImageRows::fromRows(c.nestedRows);
    } else {
        image.values.assign(c.values.begin(), c.values.end());
        image.rows = c.rows;
        image.cols = c.cols;
    }
    // Worked out from the fuzz case rather than from `image`, which is moved into the engine
    // below.
    const std::optional<std::string> refusal = constructionRefusal(c);
    try {
        auto engine = std::make_unique<RegionManagement>(std::move(image));
        FUZZ_REQUIRE(!refusal, "the constructor accepted an image it must refuse: " + *refusal);
        return engine;
    } catch (const std::invalid_argument& e) {
        FUZZ_REQUIRE(refusal && *refusal == e.what(), std::string("unexpected constructor refusal: ") + e.what());
        return nullptr;
    }
}

}  // namespace

// libFuzzer calls this once, before the first input. Failure reports go to stderr and so stay
// visible.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The engine's progress lines go to stdout; they would drown the fuzzer's own output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("stdout");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzCase c = decodeFuzzCase(data, size);
    setCheckContext("construction of a " + std::to_string(c.rows) + "x" + std::to_string(c.cols) + " image");
    const std::unique_ptr<RegionManagement> engine = construct(c);
    if (!engine) return 0;
    // Without rows fromRows gives no columns either.
    const int32_t cols = c.construction == Construction::NestedRows && c.rows == 0 ? 0 : c.cols;
    // For nested rows the naive side gets the plain rectangle in c.values, without the extra
    // values of longer rows. Agreement with it therefore shows that the engine ignored them.
    NaiveEngine naive = c.construction == Construction::Default ? NaiveEngine()
                                                                : NaiveEngine(c.rows, cols, c.values);
    // The state straight after construction is checked too, so a fault there is not blamed on the
    // first operation.
    checkAgainstNaive(*engine, naive);
    checkInvariants(*engine, naive.scanned());

    // Both sides keep their state from one operation to the next, so each step starts from the
    // image and regions that the steps before it left.
    for (const Op& op : c.ops) {
        setCheckContext(describe(op, c));
        // Fresh for each operation, so an outcome from an earlier removal cannot be compared again
        // after a refusal.
        RemovalOutcome got;
        NaiveRemoval want;
        switch (op.kind) {
            case OpKind::Generate:
                runBoth(*engine, [&] { engine->regionGeneration(); }, [&] { naive.generate(); });
                break;
            case OpKind::GenerateTiled:
                runBoth(*engine, [&] { engine->regionGeneration2(op.tilesDown, op.tilesAcross); },
                        [&] { naive.generateTiled(op.tilesDown, op.tilesAcross); });
                break;
            case OpKind::Remove:
                runBoth(*engine,
                        [&] { got = engine->removeSmallObjs(op.thresholdForeground, op.thresholdBackground); },
                        [&] { want = naive.remove(op.thresholdForeground, op.thresholdBackground); });
                runRemoval(got, want);
                break;
            case OpKind::RemoveTiled:
                runBoth(*engine,
                        [&] {
                            got = engine->removeSmallObjs2(op.thresholdForeground, op.thresholdBackground,
                                                           op.tilesDown, op.tilesAcross);
                        },
                        [&] {
                            want = naive.removeTiled(op.thresholdForeground, op.thresholdBackground,
                                                     op.tilesDown, op.tilesAcross);
                        });
                runRemoval(got, want);
                break;
            case OpKind::ProbeBoundary:
                // The id may name an object, a background region or nothing at all; both sides
                // must give the same text in each case.
                FUZZ_REQUIRE(reports::extractBoundary(*engine, op.id) == naive.boundaryReport(op.id),
                             "extractBoundary differs from the naive boundary");
                // Goes on to the next operation of the loop, past the checks below: a probe only
                // reads a report.
                continue;
        }
        checkAgainstNaive(*engine, naive);
        // scanned() is asked again after each step, because a tiled generation can change which
        // pixels lie in a tile.
        checkInvariants(*engine, naive.scanned());
    }
    return 0;
}
