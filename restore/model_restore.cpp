#include "restore/model_restore.h"

#include "host/error.h"
#include "restore/intensity.h"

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
        if (!(f.alpha > 0.0) || !std::isfinite(f.alpha)) {
            throw ScaleError(subject + ": the noise model's weight of '" + f.text +
                             "' is beyond the range of doubles at this scale; a scale nearer "
                             "the image's range is needed");
        }
    }
    return model;
}

} // namespace

NoiseModel sliceModel(const PreparedSlice& slice, const ModelWeights& weights) {
    const SliceInput& in = slice.input();
    if (!slice.hasData()) {
        return {};
    }
    ModelWeights rule = weights;
    rule.axisPrior = rule.axisPrior && slice.missing().deadLines().empty();
    try {
        return checkedWeights(in.subject,
                              estimateNoiseModel({slice.missing().filled()}, {slice.scale()},
                                                 in.rows, in.columns, rule));
    } catch (const InputError& e) {
        throw InputError(e.id(), in.subject + ": " + e.what());
    }
}

NoiseModel sliceModel(const SliceInput& in, const RestoreOptions& options,
                      const ModelWeights& weights) {
    return sliceModel(PreparedSlice(in, options.scale), weights);
}

ModelPlans::ModelPlans(std::int32_t rows, std::int32_t columns, Engine engine, int threads,
                       Method method, Arithmetic arithmetic)
    : rows_(rows), columns_(columns), engine_(engine), threads_(threads), method_(method),
      arithmetic_(arithmetic) {}

std::shared_ptr<const ModelPlan> ModelPlans::plan(const NoiseModel& model) {
    const std::string key = modelText(model);
    // Made under the lock: two workers meeting a new model at once make it once.
    std::lock_guard lock(mutex_);
    if (auto kept = plans_[key].lock()) {
        return kept;
    }
    auto made = std::make_shared<ModelPlan>();
    made->stack = buildFilterStack(model.filters, rows_, columns_);
    made->plan = std::make_unique<RestorePlan>(rows_, columns_, made->stack.view(), engine_,
                                               threads_, method_, arithmetic_);
    // Entries of plans no restorer holds any more go as new ones come.
    std::erase_if(plans_, [](const auto& entry) { return entry.second.expired(); });
    plans_[key] = made;
    return made;
}

ModelRestorer::ModelRestorer(ModelPlans& plans) : plans_(plans) {}

ModelRestorer::~ModelRestorer() = default;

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
    std::shared_ptr<const ModelPlan> wanted = plans_.plan(model);
    if (wanted != plan_) {
        restorer_.reset(); // its storage goes before the next one's is taken
        plan_ = std::move(wanted);
        restorer_ = std::make_unique<Restorer>(*plan_->plan);
    }
    SliceResult result = restorer_->restore(slice, options, outputType, output, onIteration);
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

NoiseModel pooledModel(const std::vector<SliceInput>& slices, const RestoreOptions& options,
                       const std::string& subject) {
    std::vector<std::unique_ptr<PreparedSlice>> prepared;
    std::vector<const double*> pointers;
    std::vector<double> scales;
    ModelWeights rule = defaultModelWeights();
    for (const SliceInput& in : slices) {
        prepared.push_back(std::make_unique<PreparedSlice>(in, options.scale));
        if (prepared.back()->hasData()) {
            pointers.push_back(prepared.back()->missing().filled());
            scales.push_back(prepared.back()->scale());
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
    const std::int32_t count = slices_ == 0 ? 0 : (slices_ - 1) / blockSlices_ + 1;
    for (std::int32_t b = 0; b < count; ++b) {
        blocks_.push_back(std::make_unique<Block>());
    }
}

NoiseModel BlockModels::blockModel(std::int32_t slice) {
    Block& block = *blocks_[std::size_t(slice / blockSlices_)];
    std::call_once(block.made, [&] {
        const std::int32_t first = slice / blockSlices_ * blockSlices_;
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

BlockModels::Prepared BlockModels::prepare(std::int32_t slice, const SliceInput& in) {
    if (blockSlices_ == 1) {
        PreparedSlice prepared(in, options_.scale);
        NoiseModel model = sliceModel(prepared);
        return {std::move(prepared), std::move(model)};
    }
    NoiseModel model = blockModel(slice);
    return {PreparedSlice(in, options_.scale), std::move(model)};
}

} // namespace glim::restore
