// The convergence record read back: the JSON by a JSON parser, the CSV as numbers. Every value
// comes back as it was given, bit for bit; non-finite ones as null in JSON; the console text whole.

#include "cli/partial_stack.h"
#include "cli/record.h"

#include "support/files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace glim::cli {
namespace {

using Json = nlohmann::ordered_json;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Three slices: values at the edges of double (signed zeros, the smallest denormal, the largest
// finite), non-finite ones, a slice with no evaluation, and console text that JSON must escape.
std::vector<SliceRecord> records() {
    SliceRecord a;
    a.slice = 0;
    a.lastIteration = 30;
    a.converged = true;
    a.method = "fourier";
    a.scale = 4095.5;
    a.seconds = 0.125;
    a.iterations = {0, 10, 20, 30};
    a.gap = {50.052944317091196, 0.1, 5e-324, -0.0};
    a.primal = {1e308, -std::numeric_limits<double>::max(), 1.0 / 3.0, 123456789012345678.0};
    a.dual = {-0.0, std::numeric_limits<double>::min(), -1e-300, 7.0};
    a.console = "Primal0 : 50.05294 -- Dual0 :-0.00000\n"
                "Stopping criterion satisfied after 30 iterations -- Successful\n";
    SliceRecord b;
    b.slice = 1;
    b.lastIteration = 20;
    b.method = "primal-dual";
    b.fellBack = true;
    b.scale = inf;
    b.seconds = nan;
    b.iterations = {0, 10, 20};
    b.gap = {nan, inf, -inf};
    b.primal = {inf, 1.0, nan};
    b.dual = {-inf, nan, 2.0};
    b.console = "quote \" backslash \\ tab \t bell \x07 delete \x7f micro \xc2\xb5\n";
    SliceRecord c;
    c.slice = 2;
    return {a, b, c};
}

bool sameBits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// `j` is `v`: the same double, or null for NaN and infinities.
void expectNumber(const Json& j, double v, const std::string& label) {
    if (std::isfinite(v)) {
        ASSERT_TRUE(j.is_number()) << label << ": " << j.dump();
        EXPECT_TRUE(sameBits(j.get<double>(), v)) << label << ": " << j.dump() << " for " << v;
    } else {
        EXPECT_TRUE(j.is_null()) << label << ": " << j.dump() << " for " << v;
    }
}

void expectNumbers(const Json& j, const std::vector<double>& values, const std::string& label) {
    ASSERT_TRUE(j.is_array()) << label;
    ASSERT_EQ(j.size(), values.size()) << label;
    for (std::size_t k = 0; k < values.size(); ++k) {
        expectNumber(j[k], values[k], label + "[" + std::to_string(k) + "]");
    }
}

// The record as committed under `path`.
std::string written(const std::string& path, const std::vector<SliceRecord>& slices) {
    stageRecord(path, slices)->commit();
    return test::bytesOf(path);
}

class Record : public test::FolderTest {};

TEST_F(Record, JsonHoldsEveryValueAsGiven) {
    const std::vector<SliceRecord> given = records();
    const Json record = Json::parse(written(at("rec.json"), given));
    ASSERT_TRUE(record.is_object());
    ASSERT_EQ(record.size(), 1u) << record.dump();
    const Json& slices = record.at("slices");
    ASSERT_EQ(slices.size(), given.size());
    const std::vector<std::string> keys = {
        "slice", "lastIteration", "converged",   "method",  "fellBack",
        "scale", "seconds",       "iterations",  "gap",     "primal",
        "dual",  "console",       "deadColumns", "deadRows"};
    for (std::size_t i = 0; i < given.size(); ++i) {
        const SliceRecord& r = given[i];
        const Json& s = slices[i];
        const std::string label = "slice " + std::to_string(i);
        std::vector<std::string> order;
        for (const auto& item : s.items()) {
            order.push_back(item.key());
        }
        EXPECT_EQ(order, keys) << label;
        EXPECT_EQ(s.at("slice").get<std::int32_t>(), r.slice) << label;
        EXPECT_EQ(s.at("lastIteration").get<std::int32_t>(), r.lastIteration) << label;
        EXPECT_EQ(s.at("converged").get<bool>(), r.converged) << label;
        EXPECT_EQ(s.at("method").get<std::string>(), r.method) << label;
        EXPECT_EQ(s.at("fellBack").get<bool>(), r.fellBack) << label;
        expectNumber(s.at("scale"), r.scale, label + " scale");
        expectNumber(s.at("seconds"), r.seconds, label + " seconds");
        EXPECT_EQ(s.at("iterations").get<std::vector<std::int32_t>>(), r.iterations) << label;
        expectNumbers(s.at("gap"), r.gap, label + " gap");
        expectNumbers(s.at("primal"), r.primal, label + " primal");
        expectNumbers(s.at("dual"), r.dual, label + " dual");
        EXPECT_EQ(s.at("console").get<std::string>(), r.console) << label;
    }
}

// A kept slice's line in a stack's partial, read back by a resumed run: every field as it was,
// bit for bit, non-finite values and the model included, so its record is the unstopped run's.
TEST_F(Record, PartialLineGivesBackTheSliceExactly) {
    std::vector<SliceRecord> given = records();
    given[1].model = std::vector<std::string>{"dirac:alpha=0.5", "line:angle=0"};
    given[1].axisPrior = true;
    given[1].deadColumns = {3, 9};
    given[2].deadRows = {40};
    given[2].model = std::vector<std::string>{}; // no noise found
    given[0].whiteNoiseKept = 1;
    given[2].whiteNoiseKept = 0;
    const auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameBits);
    };
    for (const SliceRecord& r : given) {
        const std::string line = recordJson(r).dump();
        const SliceRecord back = recordFromJson(nlohmann::json::parse(line));
        const std::string label = "slice " + std::to_string(r.slice) + ": " + line;
        EXPECT_EQ(back.slice, r.slice) << label;
        EXPECT_EQ(back.lastIteration, r.lastIteration) << label;
        EXPECT_EQ(back.converged, r.converged) << label;
        EXPECT_EQ(back.method, r.method) << label;
        EXPECT_EQ(back.fellBack, r.fellBack) << label;
        EXPECT_TRUE(same({back.scale, back.seconds}, {r.scale, r.seconds})) << label;
        EXPECT_EQ(back.iterations, r.iterations) << label;
        EXPECT_TRUE(same(back.gap, r.gap) && same(back.primal, r.primal) && same(back.dual, r.dual))
            << label;
        EXPECT_EQ(back.console, r.console) << label;
        EXPECT_EQ(back.model, r.model) << label;
        EXPECT_EQ(back.axisPrior, r.axisPrior) << label;
        EXPECT_EQ(back.deadColumns, r.deadColumns) << label;
        EXPECT_EQ(back.deadRows, r.deadRows) << label;
        EXPECT_EQ(back.whiteNoiseKept, r.whiteNoiseKept) << label;
    }
    EXPECT_THROW(recordFromJson(nlohmann::json::parse(R"({"slice":1})")), std::exception);
}

// Solver text is ASCII, but a byte that is not UTF-8 must not make the whole record unreadable.
TEST_F(Record, ConsoleBytesThatAreNotUtf8LeaveValidJson) {
    std::vector<SliceRecord> given = records();
    given[0].console = "before \xff\xfe after\n";
    const std::string text = written(at("rec.json"), given);
    Json record;
    ASSERT_NO_THROW(record = Json::parse(text)) << text.substr(0, 200);
    const std::string console = record.at("slices")[0].at("console").get<std::string>();
    EXPECT_EQ(console.rfind("before ", 0), 0u) << console;
    EXPECT_NE(console.find("\xef\xbf\xbd"), std::string::npos) << console; // U+FFFD
    EXPECT_EQ(console.find('\xff'), std::string::npos) << console;
    EXPECT_EQ(console.substr(console.size() - 7), " after\n") << console;
}

// One row per slice and evaluation, each number as given (%.17g reads back exactly), and the
// slice's method.
TEST_F(Record, CsvHoldsEveryEvaluation) {
    const std::vector<SliceRecord> given = records();
    std::istringstream csv(written(at("rec.csv"), given));
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    EXPECT_EQ(line, "slice,iteration,gap,primal,dual,method");
    for (const SliceRecord& r : given) {
        for (std::size_t k = 0; k < r.iterations.size(); ++k) {
            ASSERT_TRUE(std::getline(csv, line)) << "slice " << r.slice << " row " << k;
            std::vector<std::string> fields;
            std::istringstream row(line);
            for (std::string field; std::getline(row, field, ',');) {
                fields.push_back(field);
            }
            ASSERT_EQ(fields.size(), 6u) << line;
            EXPECT_EQ(fields[5], r.method) << line;
            EXPECT_EQ(std::stoi(fields[0]), r.slice) << line;
            EXPECT_EQ(std::stoi(fields[1]), r.iterations[k]) << line;
            const double expected[] = {r.gap[k], r.primal[k], r.dual[k]};
            for (int f = 0; f < 3; ++f) {
                const double v = std::strtod(fields[std::size_t(f) + 2].c_str(), nullptr);
                EXPECT_TRUE(std::isnan(expected[f]) ? std::isnan(v) : sameBits(v, expected[f]))
                    << line << ": field " << f + 2;
            }
        }
    }
    EXPECT_FALSE(std::getline(csv, line)) << "an extra row: " << line;
}

} // namespace
} // namespace glim::cli
