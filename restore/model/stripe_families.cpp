#include "restore/model/stripe_families.h"

#include "filters/defaults.h"
#include "filters/filters.h"
#include "restore/model/numerics.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace glim::restore::model {
namespace {

constexpr double nearbyFrom = 5.0; // degrees away from the line: its neighbours
constexpr double nearbyTo = 20.0;
constexpr double familySeparation = 10.0; // degrees between two families at least
constexpr double profileInner = 0.04;     // cycles per pixel across the stripes: see fitProfile
constexpr double profileFloor = 1e-3;     // profile values below it of its peak are 0
constexpr double profileClip = 5.0;       // times a cell's median power: a bin counts at most
                                          // this (an exponential passes it 3 % of the time)
constexpr double broadLevel = 0.1;        // of its peak: a stripe profile's band across them
constexpr std::ptrdiff_t broadCells = 5;  // at least, of the 8 grid cells from profileInner up

} // namespace

AngleScan::AngleScan(const RayScore& score, std::size_t M, std::size_t N)
    : count(std::size_t(std::ceil(std::numbers::pi * outerRadius * double(std::max(M, N))))),
      step(180.0 / double(count)), scores(count) {
    for (std::size_t k = 0; k < count; ++k) {
        scores[k] = score(angleOf(k));
    }
}

double AngleScan::angleOf(std::size_t k) const {
    return -90.0 + double(k + 1) * step;
}

double AngleScan::refined(std::size_t k) const {
    const double left = scores[(k + count - 1) % count], right = scores[(k + 1) % count];
    const double curvature = left - 2.0 * scores[k] + right;
    const double offset = curvature < 0.0 ? 0.5 * (left - right) / curvature : 0.0;
    return wrapAngle(-90.0 + (double(k + 1) + offset) * step);
}

double AngleScan::strength(const RayScore& score, double angle) const {
    std::vector<double> nearby;
    for (std::size_t k = 0; k < count; ++k) {
        const double away = std::abs(wrapAngle(angleOf(k) - angle));
        if (away >= nearbyFrom && away <= nearbyTo) {
            nearby.push_back(scores[k]);
        }
    }
    return nearby.empty() ? 0.0 : std::max(0.0, score(angle) - median(nearby));
}

std::vector<StripeDirection> findFamilies(const PowerMap& map) {
    const std::vector<double> logMap = logOf(map.power);
    const RayScore score(logMap, map.M, map.N);
    const AngleScan scan(score, map.M, map.N);
    std::vector<std::size_t> maxima;
    for (std::size_t k = 0; k < scan.count; ++k) {
        const double s = scan.scores[k];
        if (s >= scan.scores[(k + scan.count - 1) % scan.count] &&
            s > scan.scores[(k + 1) % scan.count]) {
            maxima.push_back(k);
        }
    }
    std::sort(maxima.begin(), maxima.end(),
              [&](std::size_t a, std::size_t b) { return scan.scores[a] > scan.scores[b]; });
    std::vector<StripeDirection> families;
    for (std::size_t k : maxima) {
        if (int(families.size()) == maxFamilies) {
            break;
        }
        const double angle = scan.refined(k);
        const bool near = std::any_of(families.begin(), families.end(), [&](const auto& f) {
            return std::abs(wrapAngle(f.angle - angle)) < familySeparation;
        });
        if (near) {
            continue;
        }
        const double strength = scan.strength(score, angle);
        if (strength > (families.empty() ? defaults::modelStripeStrength
                                         : defaults::modelSecondStripeStrength)) {
            families.push_back({angle, strength});
        } else if (families.empty()) {
            break; // the strongest line is too weak: no stripes
        }
    }
    return families;
}

Family fitProfile(const PowerMap& map, const std::vector<double>& back, double angle,
                  const std::vector<double>& others) {
    constexpr int G = filters::profilePoints;
    const double radians = angle * std::numbers::pi / 180.0, s = std::sin(radians),
                 c = std::cos(radians);
    const double bin = 1.0 / double(std::min(map.M, map.N));
    std::vector<double> sum(std::size_t(G * G), 0.0), count(std::size_t(G * G), 0.0);
    const double floor = 1e-12 * *std::max_element(back.begin(), back.end()) + 1e-300;
    std::vector<std::pair<double, double>> otherLines; // cos, sin
    for (double o : others) {
        otherLines.emplace_back(std::cos(o * std::numbers::pi / 180.0),
                                std::sin(o * std::numbers::pi / 180.0));
    }
    const auto farFromOthers = [&](double fr, double fc) {
        return std::none_of(otherLines.begin(), otherLines.end(), [&](const auto& l) {
            return std::abs(fr * l.first + fc * l.second) < 1.5 * bin;
        });
    };
    // The bins of each cell, and each cell's median power: a bin far above it is an isolated
    // peak (a texture's harmonic), which would pull the whole cell up, so it counts at
    // profileClip times the median at most; a stripe's excess lifts the whole cell alike.
    std::vector<std::vector<std::size_t>> bins(std::size_t(G * G));
    for (std::size_t p = 0; p <= map.M / 2; ++p) {
        const double fr = map.rowFrequency(p);
        for (std::size_t q = 0; q < map.N; ++q) {
            const double fc = map.columnFrequency(q);
            if ((p == 0 && q == 0) || !farFromOthers(fr, fc)) {
                continue;
            }
            const double u = -fr * s + fc * c;
            if (std::abs(u) < profileInner) {
                continue;
            }
            const int a = filters::profileCell(u), b = filters::profileCell(fr * c + fc * s);
            bins[std::size_t(a + G * b)].push_back(q + map.N * p);
        }
    }
    std::vector<double> clipped(map.power); // outside the cells as it is
    for (std::size_t cell = 0; cell < bins.size(); ++cell) {
        std::vector<double> powers;
        for (std::size_t k : bins[cell]) {
            powers.push_back(map.power[k]);
        }
        const double clip = powers.empty() ? 0.0 : profileClip * median(powers);
        for (std::size_t k : bins[cell]) {
            clipped[k] = std::min(map.power[k], clip);
            // Weighted by the inverse variance of an exponential of the background's mean.
            const double w = 1.0 / ((back[k] + floor) * (back[k] + floor));
            sum[cell] += w * (clipped[k] - back[k]);
            count[cell] += w;
        }
    }
    std::vector<double> A(G, 1.0), B(G, 0.0);
    for (int b = 0; b < G; ++b) {
        double num = 0.0, den = 0.0;
        for (int a = 0; a < G; ++a) {
            num += sum[std::size_t(a + G * b)];
            den += count[std::size_t(a + G * b)];
        }
        B[std::size_t(b)] = den > 0.0 ? std::max(0.0, num / den) : 0.0;
    }
    // Minimise sum count (mean - A B)^2: the cell means' variance falls as 1 / count.
    for (int iteration = 0; iteration < 20; ++iteration) {
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<double>& solve = pass == 0 ? A : B;
            const std::vector<double>& other = pass == 0 ? B : A;
            for (int x = 0; x < G; ++x) {
                double num = 0.0, den = 0.0;
                for (int y = 0; y < G; ++y) {
                    const std::size_t cell =
                        pass == 0 ? std::size_t(x + G * y) : std::size_t(y + G * x);
                    num += sum[cell] * other[std::size_t(y)];
                    den += count[cell] * other[std::size_t(y)] * other[std::size_t(y)];
                }
                solve[std::size_t(x)] = den > 0.0 ? std::max(0.0, num / den) : -1.0;
            }
            // Cells no bin falls in take the values of their neighbours, linearly.
            for (int x = 0; x < G; ++x) {
                if (solve[std::size_t(x)] >= 0.0) {
                    continue;
                }
                int lo = x - 1, hi = x + 1;
                while (lo >= 0 && solve[std::size_t(lo)] < 0.0) {
                    --lo;
                }
                while (hi < G && solve[std::size_t(hi)] < 0.0) {
                    ++hi;
                }
                const double vl = lo >= 0 ? solve[std::size_t(lo)] : -1.0;
                const double vh = hi < G ? solve[std::size_t(hi)] : -1.0;
                solve[std::size_t(x)] = vl < 0.0 ? std::max(vh, 0.0)
                                        : vh < 0.0
                                            ? vl
                                            : vl + (vh - vl) * double(x - lo) / double(hi - lo);
            }
        }
    }
    // Below profileInner the image's own structure near the line is not told from stripes:
    // the profile across the stripes is taken as flat there, at
    // the median of the trusted cells, since what leaks in from the image grows towards 0.
    const int trusted = filters::profileCell(profileInner);
    const double level = median(std::vector<double>(A.begin() + trusted, A.end()));
    for (int a = 0; a < trusted; ++a) {
        A[std::size_t(a)] = level;
    }
    Family family{defaultSpec(FilterSpec::Kind::profile), 0.0};
    family.spec.angle = wrapAngle(round3(angle));
    for (std::vector<double>* v : {&A, &B}) {
        const double top = *std::max_element(v->begin(), v->end());
        for (double& x : *v) {
            x = top > 0.0 && x > profileFloor * top ? round3(x / top) : 0.0;
        }
    }
    // Stripe noise is broadband across the stripes; a narrow band there is the image's own
    // periodic structure (bricks, mortar), or a peak the gabors take.
    const auto broad =
        std::count_if(A.begin() + trusted, A.end(), [](double v) { return v > broadLevel; });
    if (broad < broadCells || *std::max_element(B.begin(), B.end()) == 0.0) {
        return family;
    }
    family.spec.along = A;
    family.spec.across = B;
    // The least-squares level of the spectrum g = A B against the excess; the variance of the
    // pattern is the level times g's sum over the whole spectrum over (M N)^2 (Parseval).
    double ge = 0.0, gg = 0.0, gsum = 0.0;
    for (std::size_t p = 0; p <= map.M / 2; ++p) {
        const double fr = map.rowFrequency(p);
        const double twice = (p == 0 || 2 * p == map.M) ? 1.0 : 2.0;
        for (std::size_t q = 0; q < map.N; ++q) {
            const double fc = map.columnFrequency(q);
            const double g = filters::profileValue(A, -fr * s + fc * c) *
                             filters::profileValue(B, fr * c + fc * s);
            const std::size_t k = q + map.N * p;
            const double w = 1.0 / ((back[k] + floor) * (back[k] + floor));
            ge += w * g * (clipped[k] - back[k]);
            gg += w * g * g;
            gsum += twice * g;
        }
    }
    const double total = double(map.M) * double(map.N);
    family.variance = gg > 0.0 ? std::max(0.0, ge / gg) * gsum / (total * total) : 0.0;
    return family;
}

} // namespace glim::restore::model

namespace glim::restore {

StripeDirection estimateStripeDirection(const double* image, std::int32_t rows,
                                        std::int32_t columns) {
    if (rows < model::smallestSide || columns < model::smallestSide) {
        return {0.0, 0.0};
    }
    const std::size_t M = std::size_t(rows), N = std::size_t(columns);
    // Rounding leaves tiny unequal powers in the transform of a constant image.
    const auto [lowest, highest] = std::minmax_element(image, image + M * N);
    if (*lowest == *highest) {
        return {0.0, 0.0};
    }
    const std::vector<double> map = model::logPower(model::periodicSpectrum(image, rows, columns));
    const model::RayScore score(map, M, N);
    const model::AngleScan scan(score, M, N);
    const auto best =
        std::size_t(std::max_element(scan.scores.begin(), scan.scores.end()) - scan.scores.begin());
    const double angle = scan.refined(best);
    const double strength = scan.strength(score, angle);
    return {strength > 0.0 ? angle : 0.0, strength};
}

} // namespace glim::restore
