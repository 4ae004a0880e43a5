/*
 * Makes noise models from slices and restores slices with them. A model is estimated from one
 * slice (sliceModel) or from a block of them (pooledModel), and BlockModels decides which, keeping
 * results so that an estimate can be reused. ModelRestorer then takes the plan for a model from
 * ModelPlans, which is keyed by the model's text, and runs the solve; SizePlans does the same one
 * level up, per slice size and thread count. A model without filters passes through all of this as
 * a valid result: it needs no storage, and the slice is stored as it was observed.
 */
#include "restore/model_restore.h"

#include "host/error.h"
#include "restore/intensity.h"
#include "solver/memory.h"

#include <algorithm>
#include <cmath>

namespace glim::restore {

std::vector<std::string> modelDescriptions(const NoiseModel& model) {
    std::vector<std::string> texts;
    for (const FilterSpec& f : model.filters) {
        texts.push_back(f.text);
    }
    return texts;
}

// Also the key under which plans are looked up and compared, so two models count as the same when
// their filter texts agree in content and order.
std::string modelText(const NoiseModel& model) {
    std::string text;
    for (const FilterSpec& f : model.filters) {
        text += (text.empty() ? "" : "; ") + f.text;
    }
    return text.empty() ? "none" : text;
}

namespace {

// Weights an extreme scale took out of the doubles' range (an underflow to 0 or an overflow)
// would make descriptions the parser refuses: said here, in the restoration's words.
NoiseModel checkedWeights(const std::string& subject, NoiseModel model) {
    for (const FilterSpec& f : model.filters) {
        // Written as a negated comparison so that a NaN weight is refused too: every comparison
        // with NaN is false.
        if (!(f.alpha > 0.0) || !std::isfinite(f.alpha)) {
            throw ScaleError(subject + ": the noise model's weight of '" + f.text +
                             "' is beyond the range of doubles at this scale; a scale nearer "
                             "the image's range is needed");
        }
    }
    return model;
}

} // namespace

// The estimate for one slice. A slice without data gives the empty model, which
// ModelRestorer::restore answers by storing the samples unsolved.
NoiseModel sliceModel(const PreparedSlice& slice, const ModelWeights& weights) {
    const SliceInput& in = slice.input();
    if (!slice.hasData()) {
        return {};
    }
    ModelWeights rule = weights;
    // One dead line in the slice turns the axis prior off. The line can't turn it on: weights that
    // come with it off keep it off, and the caller's own weights are untouched.
    rule.axisPrior = rule.axisPrior && slice.missing().deadLines().empty();
    try {
        return checkedWeights(in.subject,
                              estimateNoiseModel({slice.missing().filled()}, {slice.scale()},
                                                 in.rows, in.columns, rule));
    } catch (const InputError& e) {
        // The id is passed on unchanged, so callers can still tell errors apart by it; the message
        // gains the slice's name.
        throw InputError(e.id(), in.subject + ": " + e.what());
    }
}

NoiseModel sliceModel(const SliceInput& in, const RestoreOptions& options,
                      const ModelWeights& weights) {
    return sliceModel(PreparedSlice(in, options.scale), weights);
}

RestoreStorage modelStorageBytes(std::int32_t rows, std::int32_t columns, const NoiseModel& model,
                                 Engine engine, int threads, Method method, Arithmetic arithmetic) {
    if (model.filters.empty()) {
        return {};
    }
    return restoreStorageBytes(rows, columns, std::int32_t(model.filters.size()), engine, threads,
                               solvesInImage(method, engine, model.filters), arithmetic);
}

// Bytes to count for the estimate itself. For a single 1024 x 1024 slice a page is 8 MiB, so the
// sum is two pages and the fixed 8 MiB: 24 MiB. The factors are widened before they are
// multiplied, since the product could overflow 32 bits.
std::uint64_t modelEstimateBytes(std::int32_t rows, std::int32_t columns, std::int32_t blockSlices,
                                 bool missingData) {
    const std::uint64_t page = std::uint64_t(rows) * std::uint64_t(columns) * sizeof(double);
    const std::uint64_t pooled = std::uint64_t(std::max(blockSlices, 1));
    // estimateNoiseModel's scaled slice, the refinement's copy of each slice of the block, and
    // the tiles' spectra, the line offsets and the maps (a few MB at any size: the tiles are at
    // most 256 x 256).
    std::uint64_t bytes = page + pooled * page + (std::uint64_t{8} << 20);
    // A block of several slices is held whole while it is estimated: blockModel keeps each slice's
    // page and pooledModel each prepared slice until the model is made.
    if (pooled > 1) {
        bytes += pooled * (page + preparedSliceBytes(rows, columns, missingData));
    }
    return bytes;
}

ModelPlans::ModelPlans(std::int32_t rows, std::int32_t columns, Engine engine, int threads,
                       Method method, Arithmetic arithmetic, std::uint64_t planned)
    : rows_(rows), columns_(columns), engine_(engine), threads_(threads), method_(method),
      arithmetic_(arithmetic), planned_(planned) {}

RestoreStorage ModelPlans::storage(const NoiseModel& model) const {
    return modelStorageBytes(rows_, columns_, model, engine_, threads_, method_, arithmetic_);
}

// A model is known only once it is estimated, so its need is compared with the bytes planned
// beforehand. Within the plan nothing is asked; above it requireMemory gets the full need, not the
// difference.
void ModelPlans::checkStorage(const NoiseModel& model, const std::string& subject) const {
    const RestoreStorage bytes = storage(model);
    if (bytes.plan + bytes.perRestorer > planned_) {
        requireMemory(bytes.plan + bytes.perRestorer, subject + ": the solve of its noise model");
    }
}

namespace {

std::shared_ptr<const ModelPlan> planOf(const std::vector<FilterSpec>& filters, std::int32_t rows,
                                        std::int32_t columns, Engine engine, int threads,
                                        Method method, Arithmetic arithmetic) {
    auto made = std::make_shared<ModelPlan>();
    made->plan =
        std::make_unique<RestorePlan>(rows, columns, filters, engine, threads, method, arithmetic);
    return made;
}

} // namespace

// The text is enough as a key because size, engine, threads, method and arithmetic are fixed for
// the life of this object.
std::shared_ptr<const ModelPlan> ModelPlans::plan(const NoiseModel& model) {
    return plans_.get(modelText(model), [&] {
        return planOf(model.filters, rows_, columns_, engine_, threads_, method_, arithmetic_);
    });
}

SizePlans::SizePlans(const RestoreOptions& options) : options_(options) {}

std::shared_ptr<const SizePlan> SizePlans::plan(std::int32_t rows, std::int32_t columns,
                                                int threads, std::uint64_t planned) {
    // The planned bytes are not part of the key: calls that differ in them alone ask for the same
    // entry.
    return plans_.get(std::make_tuple(rows, columns, threads), [&] {
        auto made = std::make_shared<SizePlan>();
        made->rows = rows;
        made->columns = columns;
        made->threads = threads;
        const RestoreOptions& o = options_;
        // Exactly one of models and fixed is set. With estimated filters the plans must wait for
        // each model; with given filters one plan serves every slice of this size.
        if (o.estimated) {
            made->models = std::make_unique<ModelPlans>(rows, columns, o.engine, threads, o.method,
                                                        o.arithmetic, planned);
        } else {
            made->fixed =
                planOf(o.filters, rows, columns, o.engine, threads, o.method, o.arithmetic);
        }
        return made;
    });
}

ModelRestorer::ModelRestorer(ModelPlans& plans) : plans_(plans) {}

ModelRestorer::~ModelRestorer() = default;

// Keeps the last plan between calls, so consecutive slices with the same model go on with it. The
// order matters: let go of a plan that no longer fits, check the memory, then take the new plan.
SliceResult ModelRestorer::restore(const PreparedSlice& slice, const NoiseModel& model,
                                   const RestoreOptions& options, io::SampleType outputType,
                                   void* output,
                                   const std::function<void(std::int32_t)>& onIteration) {
    if (model.filters.empty()) {
        SliceResult result;
        result.scale = slice.scale();
        io::storeSamples(outputType, slice.input().observed, slice.size(), output);
        return result;
    }
    if (plan_ && key_ != modelText(model)) {
        plan_.reset(); // its storage goes before the next one's is taken
    }
    plans_.checkStorage(model, slice.input().subject);
    plan_ = plans_.plan(model);
    // Set after the plan is there. If the check or the plan throws after a reset, the old key is
    // left behind harmlessly, as it is compared only while a plan is held.
    key_ = modelText(model);
    Restorer restorer(*plan_->plan);
    SliceResult result = restorer.restore(slice, options, outputType, output, onIteration);
    result.model = modelDescriptions(model);
    return result;
}

SliceResult ModelRestorer::restore(const SliceInput& in, const NoiseModel& model,
                                   const RestoreOptions& options, io::SampleType outputType,
                                   void* output,
                                   const std::function<void(std::int32_t)>& onIteration) {
    return restore(PreparedSlice(in, options.scale), model, options, outputType, output,
                   onIteration);
}

// One model for several slices, estimated with the default weights. Slices without data are left
// out, and if none has data the model is empty. The size is read from the first slice, so all must
// share it.
NoiseModel pooledModel(const std::vector<SliceInput>& slices, const RestoreOptions& options,
                       const std::string& subject) {
    // Must outlive the estimate, which reads the filled samples through the pointers below. Each
    // slice is allocated on its own so that it stays in place while the vector grows.
    std::vector<std::unique_ptr<PreparedSlice>> prepared;
    std::vector<const double*> pointers;
    std::vector<double> scales;
    ModelWeights rule = defaultModelWeights();
    for (const SliceInput& in : slices) {
        prepared.push_back(std::make_unique<PreparedSlice>(in, options.scale));
        if (prepared.back()->hasData()) {
            pointers.push_back(prepared.back()->missing().filled());
            scales.push_back(prepared.back()->scale());
            // The prior is shared by the block, so a dead line in any slice with data turns it off
            // for all of them.
            rule.axisPrior = rule.axisPrior && prepared.back()->missing().deadLines().empty();
        }
    }
    if (pointers.empty()) {
        return {};
    }
    try {
        return checkedWeights(
            subject, estimateNoiseModel(pointers, scales, slices[0].rows, slices[0].columns, rule));
    } catch (const InputError& e) {
        throw InputError(e.id(), subject + ": " + e.what());
    }
}

BlockModels::BlockModels(std::int32_t rows, std::int32_t columns, std::int32_t slices,
                         std::int32_t blockSlices, const RestoreOptions& options, ReadSlice read,
                         Subject subject, Valid valid, std::optional<double> nodata)
    : rows_(rows), columns_(columns), slices_(slices), blockSlices_(std::max(blockSlices, 1)),
      options_(options), read_(std::move(read)), subject_(std::move(subject)),
      valid_(std::move(valid)), nodata_(nodata) {
    // Rounds up: 10 slices in blocks of 4 make 9 / 4 + 1 = 3 blocks. No slices needs its own case,
    // as -1 / 4 truncates to 0 and would give one block.
    const std::int32_t count = slices_ == 0 ? 0 : (slices_ - 1) / blockSlices_ + 1;
    for (std::int32_t b = 0; b < count; ++b) {
        // Held by pointer because the once flag in a block can be neither copied nor moved.
        blocks_.push_back(std::make_unique<Block>());
    }
}

NoiseModel BlockModels::model(std::int32_t slice) {
    if (blockSlices_ > 1) {
        return blockModel(slice);
    }
    std::vector<double> page(std::size_t(rows_) * std::size_t(columns_));
    read_(slice, page.data());
    NoiseModel made = sliceModel(PreparedSlice(input(slice, page.data()), options_.scale));
    // Locked after reading and estimating, so that threads working on different slices do not wait
    // for each other's estimates.
    std::lock_guard lock(aheadMutex_);
    ahead_[slice] = made;
    return made;
}

NoiseModel BlockModels::blockModel(std::int32_t slice) {
    Block& block = *blocks_[std::size_t(slice / blockSlices_)];
    // The first caller for a block makes its model while others for that block wait. If reading or
    // estimating throws, the flag stays unset and the next caller tries again.
    std::call_once(block.made, [&] {
        const std::int32_t first = slice / blockSlices_ * blockSlices_;
        // The last block may be short: with 7 slices in blocks of 4, slice 6 falls in the block
        // from 4 up to, but not including, 7.
        const std::int32_t last = std::min(first + blockSlices_, slices_);
        const std::size_t n = std::size_t(rows_) * std::size_t(columns_);
        std::vector<std::vector<double>> pages;
        pages.reserve(std::size_t(last - first));
        std::vector<SliceInput> inputs;
        for (std::int32_t s = first; s < last; ++s) {
            pages.emplace_back(n);
            read_(s, pages.back().data());
            inputs.push_back(input(s, pages.back().data()));
        }
        block.model = pooledModel(inputs, options_, subject_(first));
    });
    return block.model;
}

SliceInput BlockModels::input(std::int32_t slice, const double* observed) const {
    return {rows_, columns_, observed, subject_(slice), valid_ ? valid_(slice) : nullptr, nodata_};
}

// Pairs a slice, prepared for the solve, with its model. For blocks of one, a model that model()
// kept for this slice is used in place of a new estimate, so both calls must see the same samples.
BlockModels::Prepared BlockModels::prepare(std::int32_t slice, const SliceInput& in) {
    if (blockSlices_ == 1) {
        PreparedSlice prepared(in, options_.scale);
        std::optional<NoiseModel> kept;
        {
            std::lock_guard lock(aheadMutex_);
            if (auto found = ahead_.find(slice); found != ahead_.end()) {
                kept = std::move(found->second);
                // Taken out once used, so the map does not grow with the slices done; preparing
                // the slice again estimates afresh.
                ahead_.erase(found);
            }
        }
        NoiseModel model = kept ? std::move(*kept) : sliceModel(prepared);
        return {std::move(prepared), std::move(model)};
    }
    // Comes before the slice is prepared: if this call makes the block's model, the pages it read
    // are freed by then.
    NoiseModel model = blockModel(slice);
    return {PreparedSlice(in, options_.scale), std::move(model)};
}

} // namespace glim::restore
