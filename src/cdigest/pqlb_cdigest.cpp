#include "cdigest/pqlb_cdigest.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr int16_t kEmptyMinIdx = 32767;
constexpr int kTextSize = 512;

// bucket 64 + 32 x (p - 6) + j stands for 2^p + j x w + (w - 1) / 2, w = 2^(p - 5).
constexpr std::array<uint64_t, PQLB_CDIGEST_BUCKETS_64> buildSlotValues() {
  std::array<uint64_t, PQLB_CDIGEST_BUCKETS_64> v{};
  for (int i = 0; i < 64; ++i) v[static_cast<size_t>(i)] = static_cast<uint64_t>(i);
  for (int p = 6; p < 64; ++p) {
    const uint64_t w = uint64_t{1} << (p - 5);
    for (int j = 0; j < 32; ++j)
      v[static_cast<size_t>(64 + 32 * (p - 6) + j)] = (uint64_t{1} << p) + static_cast<uint64_t>(j) * w + (w - 1) / 2;
  }
  return v;
}
constexpr std::array<uint64_t, PQLB_CDIGEST_BUCKETS_64> kSlotValue = buildSlotValues();

bool validWidth(int bits) { return bits == 32 || bits == 64; }
int bucketsOf(int valueBits) { return valueBits == 64 ? PQLB_CDIGEST_BUCKETS_64 : PQLB_CDIGEST_BUCKETS_32; }
uint32_t storageFor(int valueBits, int countBits) {
  return static_cast<uint32_t>(bucketsOf(valueBits) * (countBits / 8));
}

uint64_t bucketAt(const pqlb_cdigest_t* d, int i) {
  return d->max_count_bit == 64 ? static_cast<const uint64_t*>(d->buckets)[i]
                                : static_cast<const uint32_t*>(d->buckets)[i];
}

// Adds n to bucket i, holding at the largest count the width allows; the bucket's new count.
uint64_t addToBucket(pqlb_cdigest_t* d, int i, uint64_t n) {
  if (d->max_count_bit == 64) {
    uint64_t& b = static_cast<uint64_t*>(d->buckets)[i];
    b = n > UINT64_MAX - b ? UINT64_MAX : b + n;
    return b;
  }
  uint32_t& b = static_cast<uint32_t*>(d->buckets)[i];
  b = n > UINT32_MAX - b ? UINT32_MAX : static_cast<uint32_t>(b + n);
  return b;
}

void clearStatistics(pqlb_cdigest_t* d) {
  d->min_idx = kEmptyMinIdx;
  d->max_idx = 0;
  d->count = 0;
  d->min = DBL_MAX;
  d->max = 0;
  d->avg = 0;
  d->max_count = 0;
}

// Bytes per packed bucket count: the bit length of max_count (at least 1) in whole bytes.
int countBytes(uint64_t maxCount) { return std::max(1, (static_cast<int>(std::bit_width(maxCount)) + 7) / 8); }

uint64_t addSaturating(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

void takeStatistics(pqlb_cdigest_t* dest, uint64_t count, double min, double max, double sum) {
  dest->count = addSaturating(dest->count, count);
  dest->min = std::min(dest->min, min);
  dest->max = std::max(dest->max, max);
  dest->avg += sum;
}

void recomputeMaxCount(pqlb_cdigest_t* d) {
  d->max_count = 0;
  for (int i = d->min_idx; i <= d->max_idx && i < bucketsOf(d->max_value_bit); ++i)
    d->max_count = std::max(d->max_count, bucketAt(d, i));
}

template <typename T>
T readAt(const unsigned char* p, size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

template <typename T>
void writeAt(unsigned char* p, size_t offset, T v) {
  std::memcpy(p + offset, &v, sizeof v);
}

// What a packed digest holds.
struct PackedView {
  int lz = 0, end = 0, bytes = 1;  // bucket range [lz, end) and bytes per count
  int valueBits = 32, countBits = 32, version = 1, flags = 0, maxBit = 8;
  uint64_t count = 0;
  double min = 0, max = 0, sum = 0;
  const unsigned char* buckets = nullptr;

  explicit PackedView(const unsigned char* p) {
    const auto word = readAt<uint32_t>(p, 0);
    valueBits = static_cast<int8_t>(p[4]) == 64 ? 64 : 32;
    countBits = static_cast<int8_t>(p[5]) == 64 ? 64 : 32;
    version = p[6];
    flags = p[3];
    maxBit = static_cast<int>((word >> 22) & 0x3F);
    bytes = maxBit == 0 ? 8 : std::max(1, maxBit / 8);
    count = readAt<uint64_t>(p, 16);
    min = readAt<double>(p, 24);
    max = readAt<double>(p, 32);
    sum = readAt<double>(p, 40);
    lz = static_cast<int>(word & 0x7FF);
    end = bucketsOf(valueBits) - static_cast<int>((word >> 11) & 0x7FF);
    if (count == 0 || lz >= end) lz = end = 0;  // an empty digest carries no buckets
    buckets = p + PQLB_CDIGEST_HEADER_BYTES;
  }

  uint64_t bucket(int i) const {
    uint64_t v = 0;
    const unsigned char* b = buckets + static_cast<size_t>(i - lz) * static_cast<size_t>(bytes);
    for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | b[k];
    return v;
  }
};

double quantileOf(uint64_t count, int lz, int end, double idx, auto bucket) {
  if (count == 0 || lz >= end) return std::numeric_limits<double>::quiet_NaN();
  const double t = std::floor(static_cast<double>(count) * idx);
  const uint64_t target = t > 0 ? static_cast<uint64_t>(std::min(t, 1.8e19)) : 0;
  uint64_t running = 0;
  for (int i = lz; i < end; ++i) {
    running += bucket(i);
    if (running >= target) return static_cast<double>(kSlotValue[static_cast<size_t>(i)]);
  }
  return static_cast<double>(kSlotValue[static_cast<size_t>(end - 1)]);
}

// One walk of the buckets for several ascending quantiles; a value above the
// digest's max is held at max, and the quantiles after it wait for the next bucket.
int quantilesOf(uint64_t count, double max, int lz, int end, const double* idx, int n, double* out, auto bucket) {
  n = std::min(n, PQLB_CDIGEST_MAX_QUANTILES);
  if (!idx || !out || n <= 0) return 0;
  uint64_t targets[PQLB_CDIGEST_MAX_QUANTILES];
  for (int k = 0; k < n; ++k) {
    const double t = std::floor(static_cast<double>(count) * idx[k]);
    targets[k] = t > 0 ? static_cast<uint64_t>(std::min(t, 1.8e19)) : 0;
  }
  int assigned = 0;
  double last = 0;
  uint64_t running = 0;
  for (int i = lz; i < end && assigned < n; ++i) {
    running += bucket(i);
    while (assigned < n && running >= targets[assigned]) {
      double v = static_cast<double>(kSlotValue[static_cast<size_t>(i)]);
      const bool held = v > max;
      if (held) v = max;
      out[assigned++] = last = v;
      if (held) break;
    }
  }
  if (assigned == 0) return 0;
  for (int k = assigned; k < n; ++k) out[k] = last;
  return n;
}

// "%d:%ld," per non-empty bucket with its running total while 20 characters remain.
void appendBuckets(char* buffer, int max_buf_len, int lz, int end, auto bucket) {
  size_t used = std::strlen(buffer);
  const auto cap = static_cast<size_t>(max_buf_len);
  long total = 0;
  for (int i = lz; i < end; ++i) {
    const uint64_t b = bucket(i);
    if (b == 0) continue;
    if (cap - used <= 20) {
      if (cap - used > 3) std::memcpy(buffer + used, "...", 4);
      return;
    }
    total += static_cast<long>(b);
    int n = std::snprintf(buffer + used, cap - used, "%d:%ld,", i, total);
    if (n > 0) used = std::min(cap - 1, used + static_cast<size_t>(n));
  }
}

}  // namespace

void pqlb_cdigest_init_lib() {
  // The bucket tables are built at compile time; nothing is left to do at run time.
}

int pqlb_cdigest_bucket_of(uint64_t v) {
  if (v < 64) return static_cast<int>(v);
  const int p = static_cast<int>(std::bit_width(v)) - 1;
  return 64 + 32 * (p - 6) + static_cast<int>((v >> (p - 5)) & 31);
}

uint64_t pqlb_cdigest_slot_value(int bucket) {
  return bucket >= 0 && bucket < PQLB_CDIGEST_BUCKETS_64 ? kSlotValue[static_cast<size_t>(bucket)] : 0;
}

pqlb_cdigest_t* pqlb_new_cdigest(int8_t value_max_bit, int8_t count_max_bit) {
  if (!validWidth(value_max_bit) || !validWidth(count_max_bit)) return nullptr;
  const uint32_t storage = storageFor(value_max_bit, count_max_bit);
  auto* d = static_cast<pqlb_cdigest_t*>(std::calloc(1, sizeof(pqlb_cdigest_t) + storage));
  if (!d) return nullptr;
  d->storage_bytes = storage;
  d->buckets = reinterpret_cast<char*>(d) + sizeof(pqlb_cdigest_t);
  return pqlb_init_cdigest(d, value_max_bit, count_max_bit);
}

pqlb_cdigest_t* pqlb_init_cdigest(pqlb_cdigest_t* d, int8_t value_max_bit, int8_t count_max_bit) {
  if (!d || !d->buckets || !validWidth(value_max_bit) || !validWidth(count_max_bit)) return nullptr;
  if (storageFor(value_max_bit, count_max_bit) > d->storage_bytes) return nullptr;
  d->max_value_bit = value_max_bit;
  d->max_count_bit = count_max_bit;
  d->version = 1;
  d->flags = 0;
  std::memset(d->buckets, 0, d->storage_bytes);
  clearStatistics(d);
  return d;
}

void pqlb_free_cdigest(pqlb_cdigest_t* digest) { std::free(digest); }

void pqlb_cdigest_update(pqlb_cdigest_t* d, double value) {
  if (!d || std::isnan(value)) return;
  const int top = bucketsOf(d->max_value_bit) - 1;
  const double limit = std::ldexp(1.0, d->max_value_bit);
  int idx = 0;
  if (value >= limit)
    idx = top;
  else if (value >= 1.0)
    idx = std::min(top, pqlb_cdigest_bucket_of(static_cast<uint64_t>(value)));
  const uint64_t now = addToBucket(d, idx, 1);
  d->max_count = std::max(d->max_count, now);
  takeStatistics(d, 1, value, value, value);
  d->min_idx = static_cast<int16_t>(std::min<int>(d->min_idx, idx));
  d->max_idx = static_cast<int16_t>(std::max<int>(d->max_idx, idx));
}

void pqlb_cdigest_reset(pqlb_cdigest_t* d) {
  if (!d) return;
  if (d->count != 0 && d->min_idx <= d->max_idx) {
    const size_t width = static_cast<size_t>(d->max_count_bit / 8);
    std::memset(static_cast<char*>(d->buckets) + width * static_cast<size_t>(d->min_idx), 0,
                width * static_cast<size_t>(d->max_idx - d->min_idx + 1));
  }
  clearStatistics(d);
}

int32_t pqlb_cdigest_packed_size(const pqlb_cdigest_t* d) {
  if (!d) return -1;
  if (d->count == 0 || d->min_idx > d->max_idx) return PQLB_CDIGEST_HEADER_BYTES;
  return PQLB_CDIGEST_HEADER_BYTES + countBytes(d->max_count) * (d->max_idx - d->min_idx + 1);
}

int32_t pqlb_cdigest_pack(pqlb_cdigest_t* d, pqlb_cdigest_packed dest, size_t out_max_sz) {
  const int32_t size = pqlb_cdigest_packed_size(d);
  if (size < 0 || !dest || out_max_sz < static_cast<size_t>(size)) return -1;
  const int w = countBytes(d->max_count);
  const int top = bucketsOf(d->max_value_bit) - 1;
  const uint32_t maxBit = w == 8 ? 0 : static_cast<uint32_t>(8 * w);
  const uint32_t word = (static_cast<uint32_t>(d->min_idx) & 0x7FF) |
                        ((static_cast<uint32_t>(top - d->max_idx) & 0x7FF) << 11) | ((maxBit & 0x3F) << 22);
  std::memset(dest, 0, PQLB_CDIGEST_HEADER_BYTES);
  writeAt<uint32_t>(dest, 0, word);
  dest[4] = static_cast<unsigned char>(d->max_value_bit);
  dest[5] = static_cast<unsigned char>(d->max_count_bit);
  dest[6] = static_cast<unsigned char>(d->version);
  writeAt<uint64_t>(dest, 16, d->count);
  writeAt<double>(dest, 24, d->min);
  writeAt<double>(dest, 32, d->max);
  writeAt<double>(dest, 40, d->avg);
  unsigned char* out = dest + PQLB_CDIGEST_HEADER_BYTES;
  if (size > PQLB_CDIGEST_HEADER_BYTES) {
    for (int i = d->min_idx; i <= d->max_idx; ++i) {
      uint64_t b = bucketAt(d, i);
      for (int k = 0; k < w; ++k, b >>= 8) *out++ = static_cast<unsigned char>(b & 0xFF);
    }
  }
  return size;
}

pqlb_cdigest_t* pqlb_cdigest_unpacked_merge_single(pqlb_cdigest_t* src, pqlb_cdigest_t* dest) {
  if (!src || !dest) return nullptr;
  if (dest->max_count_bit < src->max_count_bit || dest->max_value_bit < src->max_value_bit) return nullptr;
  takeStatistics(dest, src->count, src->min, src->max, src->avg);
  if (src->count != 0 && src->min_idx <= src->max_idx) {
    for (int i = src->min_idx; i <= src->max_idx; ++i) addToBucket(dest, i, bucketAt(src, i));
    dest->min_idx = std::min(dest->min_idx, src->min_idx);
    dest->max_idx = std::max(dest->max_idx, src->max_idx);
  }
  recomputeMaxCount(dest);
  return dest;
}

pqlb_cdigest_t* pqlb_cdigest_unpacked_merge(pqlb_cdigest_t** digest_arr, int num_digests,
                                            pqlb_cdigest_t* out_digest) {
  if (!digest_arr || !out_digest) return nullptr;
  for (int i = 0; i < num_digests; ++i)
    if (!pqlb_cdigest_unpacked_merge_single(digest_arr[i], out_digest)) return nullptr;
  return out_digest;
}

pqlb_cdigest_t* pqlb_cdigest_unpacked_merge_packed(pqlb_cdigest_t* dest, pqlb_cdigest_packed src) {
  if (!dest || !src) return nullptr;
  const PackedView p(src);
  if (dest->max_value_bit < p.valueBits) return nullptr;
  takeStatistics(dest, p.count, p.min, p.max, p.sum);
  if (p.lz < p.end) {
    for (int i = p.lz; i < p.end; ++i) addToBucket(dest, i, p.bucket(i));
    dest->min_idx = static_cast<int16_t>(std::min<int>(dest->min_idx, p.lz));
    dest->max_idx = static_cast<int16_t>(std::max<int>(dest->max_idx, p.end - 1));
  }
  recomputeMaxCount(dest);
  return dest;
}

double pqlb_cdigest_get_quantile(pqlb_cdigest_packed digest, double idx) {
  if (!digest) return std::numeric_limits<double>::quiet_NaN();
  const PackedView p(digest);
  return quantileOf(p.count, p.lz, p.end, idx, [&p](int i) { return p.bucket(i); });
}

int pqlb_cdigest_get_quantile_many(pqlb_cdigest_packed digest, double* idx_arr, int idx_arr_sz, double* out_arr) {
  if (!digest || !out_arr) return 0;
  const PackedView p(digest);
  if (p.count == 0) {
    for (int k = 0; k < std::min(idx_arr_sz, PQLB_CDIGEST_MAX_QUANTILES); ++k)
      out_arr[k] = std::numeric_limits<double>::quiet_NaN();
    return 0;
  }
  return quantilesOf(p.count, p.max, p.lz, p.end, idx_arr, idx_arr_sz, out_arr, [&p](int i) { return p.bucket(i); });
}

int pqlb_cdigest_unpacked_get_quantile_many(pqlb_cdigest_t* d, double* idx_arr, int idx_arr_sz, double* out_arr) {
  if (!d || d->count == 0 || d->min_idx > d->max_idx) return 0;
  return quantilesOf(d->count, d->max, d->min_idx, d->max_idx + 1, idx_arr, idx_arr_sz, out_arr,
                     [d](int i) { return bucketAt(d, i); });
}

pqlb_cdigest_t* pqlb_cdigest_unpack(pqlb_cdigest_packed pdigest) {
  if (!pdigest) return nullptr;
  const PackedView p(pdigest);
  pqlb_cdigest_t* d = pqlb_new_cdigest(static_cast<int8_t>(p.valueBits), static_cast<int8_t>(p.countBits));
  if (d && !pqlb_cdigest_unpacked_merge_packed(d, pdigest)) {
    pqlb_free_cdigest(d);
    return nullptr;
  }
  return d;
}

int32_t pqlb_cdigest_packed_merge(pqlb_cdigest_packed* digest_arr, int num_digests, pqlb_cdigest_packed dest,
                                  size_t out_max_sz) {
  if (!digest_arr || !dest) return -1;
  pqlb_cdigest_t* merged = pqlb_new_cdigest(64, 64);
  if (!merged) return -1;
  for (int i = 0; i < num_digests; ++i) pqlb_cdigest_unpacked_merge_packed(merged, digest_arr[i]);
  const int32_t len = pqlb_cdigest_pack(merged, dest, out_max_sz);
  pqlb_free_cdigest(merged);
  return len;
}

const char* pqlb_cdigest_digest_str(pqlb_cdigest_t* d) {
  thread_local char text[kTextSize];
  if (!d) return "";
  std::snprintf(text, sizeof text,
                "digest - %p, version - %x, flags - %x, max_value_bit - %d, max_count_bit - %d, lz - %hd, tz - %hd, "
                "count - %ld, min - %.3f, max %.3f, avg - %.3f, size - %ld",
                static_cast<void*>(d), static_cast<unsigned>(d->version), static_cast<unsigned>(d->flags),
                d->max_value_bit, d->max_count_bit, d->min_idx, d->max_idx, static_cast<long>(d->count), d->min,
                d->max, d->count ? d->avg / static_cast<double>(d->count) : 0.0,
                static_cast<long>(sizeof(pqlb_cdigest_t) + d->storage_bytes));
  return text;
}

const char* pqlb_cdigest_pdigest_str(pqlb_cdigest_packed pdigest) {
  thread_local char text[kTextSize];
  if (!pdigest) return "";
  const PackedView p(pdigest);
  const int size = PQLB_CDIGEST_HEADER_BYTES + (p.end - p.lz) * p.bytes;
  const auto word = readAt<uint32_t>(pdigest, 0);
  std::snprintf(text, sizeof text,
                "digest - %p, version - %x, flags - %x, max_value_bit - %d, max_count_bit - %d,lz - %hd, tz - %hd, "
                "count - %ld, min - %.3f, max - %.3f, avg - %.3f, size - %d, max_bit - %d",
                static_cast<void*>(pdigest), static_cast<unsigned>(p.version), static_cast<unsigned>(p.flags),
                p.valueBits, p.countBits, static_cast<short>(word & 0x7FF), static_cast<short>((word >> 11) & 0x7FF),
                static_cast<long>(p.count), p.min, p.max, p.count ? p.sum / static_cast<double>(p.count) : 0.0, size,
                p.maxBit);
  return text;
}

char* pqlb_cdigest_digest_str_with_buckets(pqlb_cdigest_t* d, char* buffer, int max_buf_len) {
  if (!d || !buffer || max_buf_len <= 0) return buffer;
  std::snprintf(buffer, static_cast<size_t>(max_buf_len), "%s, buckets: ", pqlb_cdigest_digest_str(d));
  if (d->count != 0) appendBuckets(buffer, max_buf_len, d->min_idx, d->max_idx + 1, [d](int i) { return bucketAt(d, i); });
  return buffer;
}

char* pqlb_cdigest_pdigest_str_with_buckets(pqlb_cdigest_packed pdigest, char* buffer, int max_buf_len) {
  if (!pdigest || !buffer || max_buf_len <= 0) return buffer;
  std::snprintf(buffer, static_cast<size_t>(max_buf_len), "%s, buckets: ", pqlb_cdigest_pdigest_str(pdigest));
  const PackedView p(pdigest);
  appendBuckets(buffer, max_buf_len, p.lz, p.end, [&p](int i) { return p.bucket(i); });
  return buffer;
}
