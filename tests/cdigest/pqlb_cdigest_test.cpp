#include "cdigest/pqlb_cdigest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "support/lognormal.h"

namespace {

struct CDigestFree {
  void operator()(pqlb_cdigest_t* d) const { pqlb_free_cdigest(d); }
};
using CDigest = std::unique_ptr<pqlb_cdigest_t, CDigestFree>;

CDigest newDigest(int8_t valueBits = 32, int8_t countBits = 32) {
  pqlb_cdigest_init_lib();
  return CDigest(pqlb_new_cdigest(valueBits, countBits));
}

std::vector<unsigned char> packed(pqlb_cdigest_t* d) {
  std::vector<unsigned char> out(static_cast<size_t>(pqlb_cdigest_packed_size(d)));
  EXPECT_EQ(pqlb_cdigest_pack(d, out.data(), out.size()), static_cast<int32_t>(out.size()));
  return out;
}

uint32_t headerWord(const std::vector<unsigned char>& p) {
  uint32_t w;
  std::memcpy(&w, p.data(), sizeof w);
  return w;
}

TEST(CDigest, BucketsAndTheirValues) {
  struct Case {
    uint64_t value;
    int bucket;
    uint64_t representative;
  } cases[] = {
      {0, 0, 0},           {63, 63, 63},      {64, 64, 64},       {65, 64, 64},
      {126, 95, 126},      {127, 95, 126},    {128, 96, 129},     {1000, 190, 999},
      {1024, 192, 1039},   {4294967295u, 895, 4261412863u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pqlb_cdigest_bucket_of(c.value), c.bucket) << c.value;
    EXPECT_EQ(pqlb_cdigest_slot_value(c.bucket), c.representative) << c.value;
  }
  EXPECT_EQ(pqlb_cdigest_bucket_of(UINT64_MAX), 1919);
}

TEST(CDigest, UpdatesOutsideTheValueRange) {
  CDigest d = newDigest();
  pqlb_cdigest_update(d.get(), NAN);
  EXPECT_EQ(d->count, 0u) << "a NaN is refused";
  pqlb_cdigest_update(d.get(), 1e12);  // beyond 32 bits: the top bucket
  EXPECT_EQ(d->max_idx, 895);
  pqlb_cdigest_update(d.get(), -5);
  EXPECT_EQ(d->min_idx, 0);
  EXPECT_EQ(d->count, 2u);
  EXPECT_EQ(d->max, 1e12);
}

TEST(CDigest, EmptyDigestPacksToItsHeader) {
  CDigest d = newDigest();
  std::vector<unsigned char> p = packed(d.get());
  ASSERT_EQ(p.size(), 48u);
  const uint32_t w = headerWord(p);
  EXPECT_EQ(w & 0x7FF, 2047u);
  EXPECT_EQ((w >> 11) & 0x7FF, 895u);
  EXPECT_EQ((w >> 22) & 0x3F, 8u);
  EXPECT_EQ(w >> 28, 0u);
  EXPECT_EQ(p[4], 32);
  EXPECT_EQ(p[5], 32);
  EXPECT_EQ(p[6], 1);
  for (int i = 7; i < 24; ++i) EXPECT_EQ(p[static_cast<size_t>(i)], 0) << i;
  EXPECT_TRUE(std::isnan(pqlb_cdigest_get_quantile(p.data(), 0.5)));
  double q[] = {0.5, 0.9}, out[] = {1, 1};
  EXPECT_EQ(pqlb_cdigest_get_quantile_many(p.data(), q, 2, out), 0);
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
  double untouched[] = {7, 7};
  EXPECT_EQ(pqlb_cdigest_unpacked_get_quantile_many(d.get(), q, 2, untouched), 0);
  EXPECT_EQ(untouched[0], 7);
}

TEST(CDigest, CountWidthFollowsTheLargestBucket) {
  struct Case {
    int repeats;
    int bytes;
    uint32_t maxBit;
  } cases[] = {{1, 1, 8}, {255, 1, 8}, {256, 2, 16}, {65535, 2, 16}, {65536, 3, 24}};
  for (const Case& c : cases) {
    CDigest d = newDigest();
    for (int i = 0; i < c.repeats; ++i) pqlb_cdigest_update(d.get(), 10);
    pqlb_cdigest_update(d.get(), 12);
    std::vector<unsigned char> p = packed(d.get());
    ASSERT_EQ(p.size(), 48u + 3u * static_cast<size_t>(c.bytes)) << c.repeats;
    EXPECT_EQ((headerWord(p) >> 22) & 0x3F, c.maxBit);
    EXPECT_EQ(headerWord(p) & 0x7FF, 10u);
    EXPECT_EQ((headerWord(p) >> 11) & 0x7FF, 895u - 12u);
    uint64_t first = 0;
    for (int k = c.bytes - 1; k >= 0; --k) first = (first << 8) | p[48 + static_cast<size_t>(k)];
    EXPECT_EQ(first, static_cast<uint64_t>(c.repeats));
    EXPECT_EQ(p[48 + static_cast<size_t>(c.bytes)], 0) << "bucket 11 is empty";
    std::vector<unsigned char> shortBuffer(p.size() - 1, 0xEE);
    EXPECT_EQ(pqlb_cdigest_pack(d.get(), shortBuffer.data(), shortBuffer.size()), -1);
    EXPECT_EQ(shortBuffer[0], 0xEE);
  }
}

TEST(CDigest, QuantilesWalkTheBuckets) {
  CDigest d = newDigest();
  for (int v = 10; v < 20; ++v) pqlb_cdigest_update(d.get(), v);
  std::vector<unsigned char> p = packed(d.get());
  EXPECT_EQ(pqlb_cdigest_get_quantile(p.data(), 0.5), 14);
  EXPECT_EQ(pqlb_cdigest_get_quantile(p.data(), 0.0), 10);
  EXPECT_EQ(pqlb_cdigest_get_quantile(p.data(), 1.5), 19) << "beyond 1: the last bucket";

  // The top bucket stands for 1,039, above the largest value: 0.99 reads the largest value.
  CDigest top = newDigest();
  for (int v = 1; v <= 5; ++v) pqlb_cdigest_update(top.get(), v);
  for (int i = 0; i < 5; ++i) pqlb_cdigest_update(top.get(), 1024);
  double q[] = {0.5, 0.99}, out[2] = {};
  std::vector<unsigned char> pt = packed(top.get());
  ASSERT_EQ(pqlb_cdigest_get_quantile_many(pt.data(), q, 2, out), 2);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[1], 1024);
  double outUnpacked[2] = {};
  ASSERT_EQ(pqlb_cdigest_unpacked_get_quantile_many(top.get(), q, 2, outUnpacked), 2);
  EXPECT_EQ(outUnpacked[1], 1024);
}

TEST(CDigest, MergesAddBucketsOrAreRefused) {
  CDigest a = newDigest(), b = newDigest();
  pqlb_cdigest_update(a.get(), 5);
  pqlb_cdigest_update(a.get(), 300);
  pqlb_cdigest_update(b.get(), 300);
  pqlb_cdigest_update(b.get(), 2);
  pqlb_cdigest_t* list[] = {b.get()};
  ASSERT_EQ(pqlb_cdigest_unpacked_merge(list, 1, a.get()), a.get());
  EXPECT_EQ(a->count, 4u);
  EXPECT_EQ(a->min_idx, 2);
  EXPECT_EQ(a->max_idx, pqlb_cdigest_bucket_of(300));
  EXPECT_EQ(a->max_count, 2u) << "the shared top bucket was added too";
  EXPECT_EQ(a->min, 2);
  EXPECT_EQ(a->max, 300);
  EXPECT_EQ(a->avg, 607);

  CDigest wide = newDigest(32, 64), wideValues = newDigest(64, 32);
  pqlb_cdigest_update(wide.get(), 1);
  EXPECT_EQ(pqlb_cdigest_unpacked_merge_single(wide.get(), a.get()), nullptr);
  EXPECT_EQ(pqlb_cdigest_unpacked_merge_single(wideValues.get(), a.get()), nullptr);
  EXPECT_EQ(a->count, 4u);
  EXPECT_EQ(pqlb_cdigest_unpacked_merge_single(a.get(), wide.get()), wide.get()) << "into a wider one is fine";
  EXPECT_EQ(wide->count, 5u);

  // The packed form merges to the same digest as the unpacked one.
  CDigest fromPacked = newDigest();
  std::vector<unsigned char> p = packed(a.get());
  ASSERT_EQ(pqlb_cdigest_unpacked_merge_packed(fromPacked.get(), p.data()), fromPacked.get());
  EXPECT_EQ(packed(fromPacked.get()), p);
  CDigest unpacked(pqlb_cdigest_unpack(p.data()));
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(packed(unpacked.get()), p);
}

TEST(CDigest, ResetKeepsWidthsAndEmptiesTheBuckets) {
  CDigest d = newDigest();
  for (int v : {3, 70, 5000}) pqlb_cdigest_update(d.get(), v);
  pqlb_cdigest_reset(d.get());
  EXPECT_EQ(packed(d.get()), packed(newDigest().get()));
  pqlb_cdigest_update(d.get(), 7);
  EXPECT_EQ(d->max_count, 1u);
  EXPECT_EQ(d->min_idx, 7);
  EXPECT_EQ(d->max_idx, 7);
}

TEST(CDigest, SizeOfA32BitDigest) {
  CDigest d = newDigest();
  EXPECT_LE(sizeof(pqlb_cdigest_t) + d->storage_bytes, 3700u);
  EXPECT_EQ(pqlb_new_cdigest(16, 32), nullptr);
  EXPECT_EQ(pqlb_init_cdigest(d.get(), 64, 64), nullptr) << "its storage holds 32-bit values only";
}

TEST(CDigest, AccuracyOnAMillionLognormalValues) {
  const std::vector<double> values = qxtest::lognormalDurations(1000000);
  const std::vector<double> exact = qxtest::sorted(values);
  CDigest d = newDigest();
  for (double v : values) pqlb_cdigest_update(d.get(), v);
  std::vector<unsigned char> p = packed(d.get());
  double qs[] = {0.5, 0.9, 0.99, 0.999}, many[4] = {};
  ASSERT_EQ(pqlb_cdigest_get_quantile_many(p.data(), qs, 4, many), 4);
  for (int k = 0; k < 4; ++k) {
    const double q = qs[k];
    const auto rank = static_cast<size_t>(std::floor(static_cast<double>(values.size()) * q));
    const double truth = exact[rank - 1];
    EXPECT_LE(std::abs(pqlb_cdigest_get_quantile(p.data(), q) - truth), truth / 64) << q;
    EXPECT_LE(std::abs(many[k] - truth), truth / 64) << q;
  }
}

TEST(CDigest, TextForms) {
  CDigest d = newDigest();
  for (int v : {1, 1, 2}) pqlb_cdigest_update(d.get(), v);
  char buf[256];
  std::string text = pqlb_cdigest_digest_str_with_buckets(d.get(), buf, sizeof buf);
  EXPECT_NE(text.find("count - 3, min - 1.000, max 2.000, avg - 1.333"), std::string::npos) << text;
  EXPECT_NE(text.find(", buckets: 1:2,2:3,"), std::string::npos) << text;
  std::vector<unsigned char> p = packed(d.get());
  std::string ptext = pqlb_cdigest_pdigest_str_with_buckets(p.data(), buf, sizeof buf);
  EXPECT_NE(ptext.find("lz - 1, tz - 893, count - 3"), std::string::npos) << ptext;
  EXPECT_NE(ptext.find("size - 50, max_bit - 8, buckets: 1:2,2:3,"), std::string::npos) << ptext;
}

}  // namespace
