#pragma once
// Where the key is relative to the car while a simulated ranging runs, and what a measurement of
// that distance looks like: the true distance along a walking path (or a fixed one), Gaussian
// noise on it, and quality and confidence figures that fall off with distance as they do on real
// boards. Pure computation, no I/O; one model per simulated board.
#include <cstdint>
#include <random>
#include <string>

namespace boardsim {

struct RangingSample {
  double true_m = 0;      // the model's distance
  double measured_m = 0;  // with noise, never below 0
  uint32_t quality = 0;     // 0..100
  uint32_t confidence = 0;  // 0..100
};

class RangingModel {
 public:
  enum class Path : uint8_t { Walk, Fixed };

  explicit RangingModel(uint32_t seed = 1) : rng_(seed) {}

  // The key walks an ellipse around the car (centre 3 m in front of it, semi-axes 4 m and 1.5 m),
  // so the distance runs between about 0.9 m and 7 m once per lap.
  void walk(double speed_m_s) { path_ = Path::Walk, speed_ = speed_m_s; }
  void fixed(double metres) { path_ = Path::Fixed, fixed_m_ = metres; }
  void set_noise(double sigma_m) { sigma_ = sigma_m; }

  Path path() const { return path_; }
  double speed() const { return speed_; }
  double fixed_distance() const { return fixed_m_; }
  double noise() const { return sigma_; }
  // Seconds one lap of the walk takes.
  double lap_seconds() const;

  // The key's true distance after `t` seconds of walking.
  double true_distance(double t) const;
  // One noisy measurement at time t.
  RangingSample sample(double t);

 private:
  Path path_ = Path::Walk;
  double speed_ = 1.2;
  double fixed_m_ = 2.0;
  double sigma_ = 0.25;
  std::mt19937 rng_;
};

}  // namespace boardsim
