#include "tools/boardsim/ranging_model.hpp"

#include <algorithm>
#include <cmath>

namespace boardsim {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kCentreX = 3.0, kSemiA = 4.0, kSemiB = 1.5;
// Ramanujan's approximation of the ellipse's perimeter.
const double kPerimeter = kPi * (3 * (kSemiA + kSemiB) - std::sqrt((3 * kSemiA + kSemiB) * (kSemiA + 3 * kSemiB)));

uint32_t percent(double v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 100.0))); }
}  // namespace

double RangingModel::lap_seconds() const { return speed_ > 0 ? kPerimeter / speed_ : 0; }

double RangingModel::true_distance(double t) const {
  if (path_ == Path::Fixed) return fixed_m_;
  // The angle grows with the distance walked; close enough to constant speed for an ellipse this round.
  const double walked = speed_ > 0 ? std::fmod(t * speed_, kPerimeter) : 0.0;
  const double angle = 2 * kPi * walked / kPerimeter + kPi;
  const double x = kCentreX + kSemiA * std::cos(angle), y = kSemiB * std::sin(angle);
  return std::hypot(x, y);
}

RangingSample RangingModel::sample(double t) {
  RangingSample s;
  s.true_m = true_distance(t);
  std::normal_distribution<double> noise(0.0, sigma_);
  s.measured_m = std::max(0.0, s.true_m + (sigma_ > 0 ? noise(rng_) : 0.0));
  // Far away the signal is weaker and multipath stronger: both figures drop, with some scatter.
  std::normal_distribution<double> scatter(0.0, 3.0);
  s.quality = percent(100 * std::exp(-s.true_m / 8) + scatter(rng_));
  s.confidence = percent(100 * std::exp(-s.true_m / 5) + scatter(rng_));
  return s;
}

}  // namespace boardsim
