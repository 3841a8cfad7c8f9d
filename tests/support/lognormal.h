// A fixed sample of response times for the digest accuracy checks: whole
// milliseconds drawn from a lognormal distribution with a fixed seed.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace qxtest {

inline std::vector<double> lognormalDurations(std::size_t n, unsigned seed = 20261216) {
  std::mt19937_64 rng(seed);
  std::lognormal_distribution<double> dist(5.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = std::floor(dist(rng));
  return v;
}

inline std::vector<double> sorted(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace qxtest
