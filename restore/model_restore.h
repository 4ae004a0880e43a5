#pragma once
// --filter auto: every slice solved with the filters of its own noise model
// (restore/model/noise_model.h), estimated from the slice divided by the scale the restoration
// divides it by. The slice is prepared once (restore/prepared_slice.h: its missing data, its
// fill, its scale) and that one is read by the estimate and by the solve. Slices whose models have
// the same descriptions share one plan; an empty model (no noise found) gives the slice back as it
// is, converted to the output's sample type. Shared by the tool, Python and Octave, so the three
// restore the same bytes.

#include "restore/model/noise_model.h"
#include "restore/prepared_slice.h"
#include "restore/restore.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace glim::restore {

// The model's descriptions joined by "; ", or "none" for an empty model: the text the tool
// prints after "model: ".
std::string modelText(const NoiseModel& model);
std::vector<std::string> modelDescriptions(const NoiseModel& model);

// The model of one prepared slice, estimated at its scale from the slice with its missing data
// filled (restore/missing_data.h); a slice without data has the empty one. A study may try
// other weights.
NoiseModel sliceModel(const PreparedSlice& slice,
                      const ModelWeights& weights = defaultModelWeights());
// The same for a slice prepared for it alone, at options.scale (0: its robust range).
NoiseModel sliceModel(const SliceInput& input, const RestoreOptions& options,
                      const ModelWeights& weights = defaultModelWeights());

// One model pooled over slices of one size, each prepared at options.scale; a slice without data
// counts in none, and slices without any give the empty model. `subject` names the block in
// messages.
NoiseModel pooledModel(const std::vector<SliceInput>& slices, const RestoreOptions& options,
                       const std::string& subject);

// Plans by a key, each made once by the first caller of its key and given to every caller after
// while one still holds it; an entry no one holds goes as new ones come. A plan is made outside
// the lock of the others: workers meeting different new keys at once make theirs side by side,
// those meeting the same one wait for it. What `make` throws reaches that caller, and the next
// caller of the key makes it again. Safe from several threads at once.
template <class Key, class Plan> class SharedPlans {
public:
    template <class Make> std::shared_ptr<const Plan> get(const Key& key, const Make& make) {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(mutex_);
            // Held by the map alone, an entry is being made by no one: a caller takes it under
            // this lock. Its plan is read under its own, which its last maker wrote it under.
            std::erase_if(entries_, [](const auto& e) {
                if (e.second.use_count() != 1) {
                    return false;
                }
                std::lock_guard read(e.second->making);
                return e.second->plan.expired();
            });
            std::shared_ptr<Entry>& kept = entries_[key];
            if (!kept) {
                kept = std::make_shared<Entry>();
            }
            entry = kept;
        }
        std::lock_guard making(entry->making);
        if (auto kept = entry->plan.lock()) {
            return kept;
        }
        std::shared_ptr<const Plan> made = make();
        entry->plan = made;
        return made;
    }

private:
    struct Entry {
        std::mutex making;
        std::weak_ptr<const Plan> plan;
    };
    std::mutex mutex_;
    std::map<Key, std::shared_ptr<Entry>> entries_;
};

// A plan of one model's filters for slices of one size (built from the model's descriptions).
struct ModelPlan {
    std::unique_ptr<RestorePlan> plan;
};

// The plans of a stack's models by their descriptions: a plan lives while a restorer holds it,
// so a run holds at most one per restorer, and consecutive slices of one model share one.
// Safe from several threads at once.
class ModelPlans {
public:
    // `planned`: the bytes of one model's plan and restorer the caller counted for each slice
    // (modelStorageBytes); a model that takes more is refused unless the machine has it when
    // its plan is to be made (AllocationError "GLIM_c:outOfMemory").
    ModelPlans(std::int32_t rows, std::int32_t columns, Engine engine, int threads, Method method,
               Arithmetic arithmetic, std::uint64_t planned = UINT64_MAX);
    std::shared_ptr<const ModelPlan> plan(const NoiseModel& model);
    // What modelStorageBytes counts for `model` with this engine, method and threads.
    RestoreStorage storage(const NoiseModel& model) const;
    // Checks that the machine has the storage of `model` when it is more than planned;
    // `subject` names the slice.
    void checkStorage(const NoiseModel& model, const std::string& subject) const;

private:
    std::int32_t rows_, columns_;
    Engine engine_;
    int threads_;
    Method method_;
    Arithmetic arithmetic_;
    std::uint64_t planned_;
    SharedPlans<std::string, ModelPlan> plans_;
};

// The plan of one size and thread count for a run's options: under a fixed filter set the set's
// plan, under --filter auto the ModelPlans of that size's models.
struct SizePlan {
    std::int32_t rows = 0, columns = 0;
    int threads = 1;
    std::shared_ptr<const ModelPlan> fixed;
    std::unique_ptr<ModelPlans> models;
};

// The plans of a run's slices by size and threads, one each, made by the first caller of a size
// and given to every caller after while one still holds it: the files of a folder of one size
// share one (a plan and the ModelPlans are safe to share; each worker has its own restorer).
// Safe from several threads at once.
class SizePlans {
public:
    explicit SizePlans(const RestoreOptions& options);
    // Throws what building the filter stack or the plan throws, for each caller that asks.
    // `planned`, as for ModelPlans: what the caller counted for each slice's solve, read when
    // the size's plans are first made.
    std::shared_ptr<const SizePlan> plan(std::int32_t rows, std::int32_t columns, int threads,
                                         std::uint64_t planned = UINT64_MAX);

private:
    RestoreOptions options_;
    SharedPlans<std::tuple<std::int32_t, std::int32_t, int>, SizePlan> plans_;
};

// The bytes of the plan and of each restorer of `model` for M x N slices (restoreStorageBytes
// of its filters, solved as its penalties and `method` choose); nothing for an empty model,
// which is given back unsolved.
RestoreStorage modelStorageBytes(std::int32_t rows, std::int32_t columns, const NoiseModel& model,
                                 Engine engine, int threads, Method method, Arithmetic arithmetic);

// The most a model of M x N slices pooled over `blockSlices` takes while it is estimated,
// beyond the slice the caller read: the estimator's scaled copy, the copies of the frequency
// refinement and, pooling several, the block's pages read again and prepared.
std::uint64_t modelEstimateBytes(std::int32_t rows, std::int32_t columns, std::int32_t blockSlices,
                                 bool missingData);

// Restores slices under their models, one after another on one thread, as Restorer does.
class ModelRestorer {
public:
    explicit ModelRestorer(ModelPlans& plans);
    ~ModelRestorer();

    // `model` restores the prepared slice as Restorer::restore would with its filters, at the
    // prepared scale (options.scale is not read); the result's `model` holds its descriptions.
    // An empty model writes the input converted to `outputType` (the same bytes when it is the
    // input's type) and solves nothing.
    SliceResult restore(const PreparedSlice& slice, const NoiseModel& model,
                        const RestoreOptions& options, io::SampleType outputType, void* output,
                        const std::function<void(std::int32_t)>& onIteration = {});
    // The same for a slice prepared for it alone, at options.scale.
    SliceResult restore(const SliceInput& input, const NoiseModel& model,
                        const RestoreOptions& options, io::SampleType outputType, void* output,
                        const std::function<void(std::int32_t)>& onIteration = {});
    // The working storage of a restoration lives while it runs: the next slice's model is
    // estimated, and its values handed on, without it. The plan stays for the next slice of
    // the same model.

private:
    ModelPlans& plans_;
    std::shared_ptr<const ModelPlan> plan_;
    std::string key_; // the descriptions of plan_'s model
};

// The models of a stack pooled in fixed blocks of `blockSlices` consecutive slices: block b is
// slices b K .. b K + K - 1, its model the pooled estimate over them, each at the options'
// scale, made once by whichever caller needs it first, so it does not depend on the order in
// which slices are restored. K = 1 is the model of each slice alone.
class BlockModels {
public:
    // `read(slice, out)` puts the M N values of `slice` into `out`; `subject(slice)` names it;
    // `valid(slice)` (may be empty, or return null) is its SliceInput::valid, and `nodata` the
    // stack's SliceInput::nodata. A slice without data counts in no model.
    using ReadSlice = std::function<void(std::int32_t, double*)>;
    using Subject = std::function<std::string(std::int32_t)>;
    using Valid = std::function<const std::uint8_t*(std::int32_t)>;
    BlockModels(std::int32_t rows, std::int32_t columns, std::int32_t slices,
                std::int32_t blockSlices, const RestoreOptions& options, ReadSlice read,
                Subject subject, Valid valid = {}, std::optional<double> nodata = {});

    // A slice prepared for its solve at the options' scale, and its model: for K = 1 estimated
    // from that prepared slice; for a block of several, the block's, made first (its slices
    // read again and prepared for the estimate), then the slice prepared. `input` is the
    // slice's SliceInput, whose arrays must outlive the result. Safe from several threads at
    // once; what the estimate throws reaches every caller of the block.
    struct Prepared {
        PreparedSlice slice;
        NoiseModel model;
    };
    Prepared prepare(std::int32_t slice, const SliceInput& input);
    // The model prepare gives `slice`, ahead of it (the tool plans its memory by it): for K = 1
    // estimated from the slice read and prepared here, and kept for prepare.
    NoiseModel model(std::int32_t slice);

private:
    struct Block {
        std::once_flag made;
        NoiseModel model;
    };
    // The pooled model of the block of `slice`, made on the first call for the block.
    NoiseModel blockModel(std::int32_t slice);
    SliceInput input(std::int32_t slice, const double* observed) const;
    std::int32_t rows_, columns_, slices_, blockSlices_;
    RestoreOptions options_;
    ReadSlice read_;
    Subject subject_;
    Valid valid_;
    std::optional<double> nodata_;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::mutex aheadMutex_;
    std::map<std::int32_t, NoiseModel> ahead_; // K = 1: models made by model(), until prepared
};

} // namespace glim::restore
