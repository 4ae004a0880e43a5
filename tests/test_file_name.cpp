// What the tool decides from a file's name, in one table: the extension, in any case, and the
// image format, record format and OME-Zarr store it names.

#include "cli/batch.h"
#include "cli/record.h"
#include "io/file_name.h"
#include "io/image_io.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace glim {
namespace {

using io::ImageFormat;
using Record = std::optional<cli::RecordFormat>;

std::optional<cli::RecordFormat> recordOf(const std::string& name) {
    try {
        return cli::recordFormatOf(name);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), name + ": a record is written as .json or .csv");
        return std::nullopt;
    }
}

// In a fresh folder, so that no name is found on the disk as a store.
class FileName : public test::FolderTest {};

TEST_F(FileName, EveryDecisionByExtensionIgnoresCase) {
    const struct {
        std::string name, extension;
        ImageFormat image;
        Record record;
        bool zarr;
    } cases[] = {
        {"stack.tif", ".tif", ImageFormat::tiff, {}, false},
        {"stack.tiff", ".tiff", ImageFormat::tiff, {}, false},
        {"STACK.TIF", ".tif", ImageFormat::tiff, {}, false},
        {"out/Stack.Tiff", ".tiff", ImageFormat::tiff, {}, false},
        {"view.png", ".png", ImageFormat::png, {}, false},
        {"VIEW.PNG", ".png", ImageFormat::png, {}, false},
        {"rec.json", ".json", ImageFormat::none, cli::RecordFormat::json, false},
        {"rec.JSON", ".json", ImageFormat::none, cli::RecordFormat::json, false},
        {"rec.csv", ".csv", ImageFormat::none, cli::RecordFormat::csv, false},
        {"rec.Csv", ".csv", ImageFormat::none, cli::RecordFormat::csv, false},
        {"in.zarr", ".zarr", ImageFormat::none, {}, true},
        {"in.ZARR/", ".zarr", ImageFormat::none, {}, true},
        {"in.zarr/0", "", ImageFormat::none, {}, false},
        {"README", "", ImageFormat::none, {}, false},
        {"", "", ImageFormat::none, {}, false},
        // A hidden name is no extension, and neither is a dot in a folder's name.
        {".tif", "", ImageFormat::none, {}, false},
        {".zarr", "", ImageFormat::none, {}, false},
        {"run.d/notes", "", ImageFormat::none, {}, false},
        {"v1.png/README", "", ImageFormat::none, {}, false},
        {"file.tif.bak", ".bak", ImageFormat::none, {}, false},
        {"rec.json.tif", ".tif", ImageFormat::tiff, {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(io::extensionOf(c.name), c.extension) << c.name;
        EXPECT_EQ(io::hasExtension(c.name, ".tif"), c.extension == ".tif") << c.name;
        EXPECT_EQ(io::imageFormatOf(c.name), c.image) << c.name;
        EXPECT_EQ(recordOf(c.name), c.record) << c.name;
        EXPECT_EQ(cli::isZarr(c.name), c.zarr) << c.name;
    }
}

} // namespace
} // namespace glim
