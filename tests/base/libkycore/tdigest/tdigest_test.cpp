#include "base/libkycore/tdigest/tdigest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/libkycore/kylb_t_digest_quantile.h"
#include "support/lognormal.h"

namespace {

struct DigestFree {
  void operator()(td_histogram_t* h) const { td_free(h); }
};
using Digest = std::unique_ptr<td_histogram_t, DigestFree>;

Digest newDigest(double delta, unsigned K) { return Digest(td_new(delta, K)); }

// The serialized bytes of a digest in a mode.
std::string serialized(td_histogram_t* h, int mode) {
  char* buf = nullptr;
  int cap = 0, len = 0;
  if (!td_serialize(h, mode, &buf, &cap, &len)) return "<null>";
  std::string out(buf, static_cast<size_t>(len));
  std::free(buf);
  return out;
}

template <typename T>
T at(const std::string& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

TEST(TDigest, SettingsGiveCompressionAndSlots) {
  struct Case {
    double delta;
    unsigned K;
    double compression;
    int slots;
    double headerCompression;
  } cases[] = {
      {0.0, 100, 100.0, 610, 100.0},
      {0.01, 100, 10000.0, 60010, 100.0},
      {0.5, 10, 20.0, 130, 2.0},
  };
  for (const Case& c : cases) {
    Digest h = newDigest(c.delta, c.K);
    ASSERT_TRUE(h);
    EXPECT_DOUBLE_EQ(h->compression, c.compression);
    EXPECT_EQ(h->cap, c.slots);
    EXPECT_EQ(h->allocated, 0) << "no slot memory before the first value";
    EXPECT_DOUBLE_EQ(at<double>(serialized(h.get(), 1), 4), c.headerCompression);
  }
}

TEST(TDigest, EmptyDigest) {
  Digest h = newDigest(0.01, 100);
  for (double q : {0.0, 0.5, 1.0}) EXPECT_EQ(td_value_at(h.get(), q), 0.0);
  EXPECT_TRUE(std::isnan(td_quantile_of(h.get(), 10.0)));
  for (int mode : {1, 2}) {
    std::string bytes = serialized(h.get(), mode);
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(at<uint32_t>(bytes, 0), static_cast<uint32_t>(mode));
    EXPECT_EQ(at<uint32_t>(bytes, 12), 0u);
  }
}

TEST(TDigest, ValuesAtQuantilesOfOneAndTwoCentroids) {
  Digest one = newDigest(0.01, 100);
  td_add(one.get(), 5, 1);
  for (double q : {0.0, 0.25, 0.5, 0.99, 1.0}) EXPECT_EQ(td_value_at(one.get(), q), 5.0) << q;

  Digest two = newDigest(0.01, 100);
  td_add(two.get(), 20, 1);
  td_add(two.get(), 10, 1);
  struct {
    double q, value;
  } cases[] = {{0.25, 10}, {0.5, 15}, {0.75, 20}, {1.0, 25}};
  for (auto c : cases) EXPECT_DOUBLE_EQ(td_value_at(two.get(), c.q), c.value) << c.q;
  EXPECT_DOUBLE_EQ(td_quantile_of(two.get(), 10), 0.25);
  EXPECT_DOUBLE_EQ(td_quantile_of(two.get(), 15), 0.5);
  EXPECT_DOUBLE_EQ(td_quantile_of(two.get(), 30), 1.0);
  EXPECT_DOUBLE_EQ(td_quantile_of(two.get(), 5), 0.0);
}

TEST(TDigest, RefusesValuesThatAreNotFinite) {
  Digest h = newDigest(0.0, 100);
  for (double bad : {NAN, INFINITY, -INFINITY}) {
    EXPECT_FALSE(td_add(h.get(), bad, 1));
    EXPECT_FALSE(td_add(h.get(), 1.0, bad));
  }
  EXPECT_FALSE(td_add(h.get(), 1.0, -1));
  EXPECT_EQ(td_total_count(h.get()), 0.0);
  // A digest that had a NaN would sort out of order: the values after it still read right.
  for (int i = 1; i <= 1000; ++i) td_add(h.get(), i, 1);
  EXPECT_NEAR(td_value_at(h.get(), 0.5), 500, 10);
}

TEST(TDigest, CompactModeCountsAsVarints) {
  struct Case {
    double count;
    std::string varint;
  } cases[] = {{127, "\x7f"}, {128, std::string("\x80\x01", 2)}, {300, std::string("\xac\x02", 2)}};
  for (const Case& c : cases) {
    Digest h = newDigest(0.01, 100);
    td_add(h.get(), 42.5, c.count);
    std::string bytes = serialized(h.get(), 2);
    ASSERT_EQ(bytes.size(), 16 + 4 + c.varint.size());
    EXPECT_EQ(at<float>(bytes, 16), 42.5f);
    EXPECT_EQ(bytes.substr(20), c.varint) << c.count;
    std::string full = serialized(h.get(), 1);
    ASSERT_EQ(full.size(), 16u + 12u);
    EXPECT_EQ(at<double>(full, 16), 42.5);
    EXPECT_EQ(at<uint32_t>(full, 24), static_cast<uint32_t>(c.count));
  }
}

TEST(TDigest, CompactModeRoundTripKeepsMeansAndCounts) {
  Digest h = newDigest(0.0, 100);
  for (double v : qxtest::lognormalDurations(5000)) td_add(h.get(), v, 1);
  std::string bytes = serialized(h.get(), 2);
  Digest back(td_deserialize(bytes.data(), bytes.size(), 100));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->unmerged_nodes, h->merged_nodes);
  double previous = 0.0;
  for (int i = 0; i < h->merged_nodes; ++i) {
    const td_node_t& read = back->nodes[i];
    // Each difference was rounded to single precision on its own, so the error adds up.
    const double difference = h->nodes[i].mean - previous;
    EXPECT_NEAR(read.mean - (i ? back->nodes[i - 1].mean : 0.0), difference, std::abs(difference) * 1e-7 + 1e-9);
    EXPECT_EQ(read.count, std::trunc(h->nodes[i].count));
    previous = h->nodes[i].mean;
  }
}

TEST(TDigest, BadSerializeArgumentsWriteNothing) {
  Digest h = newDigest(0.01, 100);
  td_add(h.get(), 1, 1);
  char* buf = nullptr;
  int cap = 0, len = -7;
  EXPECT_EQ(td_serialize(h.get(), 3, &buf, &cap, &len), nullptr);
  EXPECT_EQ(td_serialize(nullptr, 1, &buf, &cap, &len), nullptr);
  EXPECT_EQ(td_serialize(h.get(), 1, nullptr, &cap, &len), nullptr);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, -7);
}

TEST(TDigest, DeserializeReadsOnlyTheGivenLength) {
  Digest h = newDigest(0.01, 100);
  for (int i = 0; i < 50; ++i) td_add(h.get(), i * 3.0, 1);
  for (int mode : {1, 2}) {
    std::string bytes = serialized(h.get(), mode);
    for (size_t cut : {size_t{0}, size_t{15}, bytes.size() - 1}) EXPECT_EQ(td_deserialize(bytes.data(), cut, 0), nullptr);
    Digest whole(td_deserialize(bytes.data(), bytes.size(), 0));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->K, 100u) << "K 0 means 100";
    EXPECT_EQ(serialized(whole.get(), mode), bytes);
  }
  std::string unknown = serialized(h.get(), 1);
  unknown[0] = 3;
  Digest empty(td_deserialize(unknown.data(), unknown.size(), 100));
  ASSERT_TRUE(empty);
  EXPECT_EQ(td_total_count(empty.get()), 0.0);
  EXPECT_EQ(td_deserialize(nullptr, 16, 100), nullptr);
}

TEST(TDigest, MergingAnEmptyDigestChangesNothing) {
  Digest into = newDigest(0.0, 100), empty = newDigest(0.0, 100);
  for (double v : qxtest::lognormalDurations(3000)) td_add(into.get(), v, 1);
  std::string before = serialized(into.get(), 1);
  td_merge(into.get(), empty.get());
  EXPECT_EQ(serialized(into.get(), 1), before);
}

TEST(TDigest, MergeAddsTheCentroidsOfTheOther) {
  Digest a = newDigest(0.0, 100), b = newDigest(0.0, 100);
  for (int i = 0; i < 1000; ++i) td_add(a.get(), i, 1);
  for (int i = 1000; i < 3000; ++i) td_add(b.get(), i, 1);
  std::string bBefore = serialized(b.get(), 1);
  td_histogram_t* handle = a.get();
  kylb_t_digest_merge(&handle, b.get());
  EXPECT_EQ(td_total_count(a.get()), 3000.0);
  EXPECT_NEAR(td_value_at(a.get(), 0.5), 1500, 30);
  EXPECT_EQ(serialized(b.get(), 1), bBefore) << "the merged digest stays as it was";
}

// A digest that takes its slots as it goes writes the bytes of one made in a full buffer.
TEST(TDigest, LazySlotsSerializeAsAFullBuffer) {
  const std::vector<double> values = qxtest::lognormalDurations(200000);
  for (auto [delta, K] : {std::pair{0.0, 100u}, std::pair{0.01, 100u}}) {
    std::vector<char> buffer(td_required_buf_size(delta, K));
    td_histogram_t* full = td_init(delta, K, buffer.size(), buffer.data());
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(full->cap, td_required_slots(delta, K));
    Digest lazy = newDigest(delta, K);
    for (double v : values) {
      td_add(full, v, 1);
      td_add(lazy.get(), v, 1);
    }
    for (int mode : {1, 2}) EXPECT_EQ(serialized(lazy.get(), mode), serialized(full, mode)) << delta << " " << mode;
  }
}

TEST(TDigest, SlotMemoryGrowsWithTheValues) {
  for (int n : {1, 64, 65, 100, 1000, 20000}) {
    Digest h = newDigest(0.01, 100);
    for (int i = 0; i < n; ++i) td_add(h.get(), i, 1);
    EXPECT_LE(h->allocated, std::max(64, 2 * n)) << n;
    EXPECT_LE(h->allocated, h->cap);
  }
  Digest hundred = newDigest(0.01, 100);
  for (int i = 0; i < 100; ++i) td_add(hundred.get(), i, 1);
  EXPECT_LT(sizeof(td_histogram_t) + sizeof(td_node_t) * static_cast<size_t>(hundred->allocated), 4096u);
}

TEST(TDigest, TinyBufferNeverWritesPastItsSlots) {
  alignas(td_histogram_t) char buffer[sizeof(td_histogram_t) + 2 * sizeof(td_node_t)];
  td_histogram_t* h = td_init(0.01, 100, sizeof buffer, buffer);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->cap, 2);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(td_add(h, i, 1));
  EXPECT_EQ(td_total_count(h), 100.0);
  EXPECT_EQ(td_init(0.01, 100, sizeof(td_histogram_t), buffer), nullptr);
  EXPECT_EQ(td_init(0.01, 100, sizeof buffer, nullptr), nullptr);
}

// Rank error of the value read at q against the exact order statistics of the sample.
double rankError(const std::vector<double>& exact, double value, double q) {
  const double n = static_cast<double>(exact.size());
  const double lo = static_cast<double>(std::lower_bound(exact.begin(), exact.end(), value) - exact.begin()) / n;
  const double hi = static_cast<double>(std::upper_bound(exact.begin(), exact.end(), value) - exact.begin()) / n;
  return q < lo ? lo - q : (q > hi ? q - hi : 0.0);
}

TEST(TDigest, AccuracyOnAMillionLognormalValues) {
  const std::vector<double> values = qxtest::lognormalDurations(1000000);
  const std::vector<double> exact = qxtest::sorted(values);
  const double n = static_cast<double>(values.size());
  struct Case {
    double delta;
    unsigned K;
    int minCentroids, maxCentroids;
  } cases[] = {{0.01, 100, 2500, 3500}, {0.0, 100, 50, 80}};
  for (const Case& c : cases) {
    Digest h = newDigest(c.delta, c.K);
    for (double v : values) td_add(h.get(), v, 1);
    for (double q : {0.5, 0.9, 0.99, 0.999}) {
      const double bound = 2 * M_PI * std::log(n) * q * (1 - q) / h->compression;
      EXPECT_LE(rankError(exact, td_value_at(h.get(), q), q), bound) << "compression " << h->compression << " q " << q;
    }
    EXPECT_EQ(kylb_t_digest_get_data_count(h.get()), 1000000);
    const int centroids = kylb_t_digest_get_ncentroids(h.get());
    EXPECT_GE(centroids, c.minCentroids) << h->compression;
    EXPECT_LE(centroids, c.maxCentroids) << h->compression;
  }
}

TEST(TDigest, DebugTextOfASerializedForm) {
  Digest h = newDigest(0.0, 100);
  td_add(h.get(), 1.5, 2);
  td_add(h.get(), 3, 1);
  std::string bytes = serialized(h.get(), 1);
  char text[1024];
  ASSERT_EQ(td_debug_dump_output_in_buf(bytes.data(), bytes.size(), text, sizeof text), 0);
  EXPECT_EQ(std::string(text),
            "Mode = 1, Compression = 100.000000, Num Centroids = 2\n"
            "Centroid# |    Mean    |  Count\n"
            "==========|============|========\n"
            "        0 |   1.500000 |    2\n"
            "        1 |   3.000000 |    1\n"
            "Total Data Count = 3\n");
  EXPECT_EQ(td_debug_dump_output_in_buf(nullptr, 16, text, sizeof text), -1);
  char tiny[8];
  EXPECT_EQ(td_debug_dump_output_in_buf(bytes.data(), bytes.size(), tiny, sizeof tiny), 0);
  EXPECT_EQ(std::string(tiny), "Mode = ");
}

}  // namespace
