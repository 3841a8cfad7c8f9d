// The compact log-linear digest: a histogram whose buckets are exact for
// values below 64 and, above, split every power of two into 32 linear
// sub-buckets. An update is one bucket increment; digests merge by adding
// buckets; the packed form (the payload of the percentile record 121) holds
// only the used bucket range, each count in the fewest whole bytes that hold
// the largest one.
#pragma once

#include <cstddef>
#include <cstdint>

struct pqlb_cdigest_t {
  int8_t max_value_bit;  // 32 or 64
  int8_t max_count_bit;  // 32 or 64
  int8_t version;
  uint8_t flags;
  int16_t min_idx;  // 32,767 when empty
  int16_t max_idx;  // 0 when empty
  uint64_t count;
  double min;  // the largest double when empty
  double max;
  double avg;  // the sum of the values
  uint64_t max_count;
  uint32_t storage_bytes;  // bytes of bucket storage behind `buckets`
  void* buckets;           // one counter per bucket, of max_count_bit bits
};

// A packed digest: a byte buffer as pqlb_cdigest_pack writes it.
using pqlb_cdigest_packed = unsigned char*;

constexpr int PQLB_CDIGEST_HEADER_BYTES = 48;
constexpr int PQLB_CDIGEST_BUCKETS_32 = 896;
constexpr int PQLB_CDIGEST_BUCKETS_64 = 1920;
constexpr int PQLB_CDIGEST_MAX_QUANTILES = 5;

void pqlb_cdigest_init_lib();
// The bucket of a value and the value a bucket stands for.
int pqlb_cdigest_bucket_of(uint64_t value);
uint64_t pqlb_cdigest_slot_value(int bucket);

// Widths 32 or 64 each; null for other widths or when memory is short.
pqlb_cdigest_t* pqlb_new_cdigest(int8_t value_max_bit, int8_t count_max_bit);
// Empties a digest made by pqlb_new_cdigest and gives it these widths; null
// when its bucket storage is too small for them.
pqlb_cdigest_t* pqlb_init_cdigest(pqlb_cdigest_t* digest, int8_t value_max_bit, int8_t count_max_bit);
void pqlb_free_cdigest(pqlb_cdigest_t* digest);
// Adds one value; values beyond the value width count in the top bucket,
// negative ones in bucket 0, and a NaN is refused.
void pqlb_cdigest_update(pqlb_cdigest_t* digest, double value);
void pqlb_cdigest_reset(pqlb_cdigest_t* digest);
// Length of the packed form of the digest.
int32_t pqlb_cdigest_packed_size(const pqlb_cdigest_t* digest);
// Length written, or -1 (nothing written) when out_max_sz is short.
int32_t pqlb_cdigest_pack(pqlb_cdigest_t* digest, pqlb_cdigest_packed dest, size_t out_max_sz);
// dest, or null when dest is narrower than src in either width.
pqlb_cdigest_t* pqlb_cdigest_unpacked_merge_single(pqlb_cdigest_t* src, pqlb_cdigest_t* dest);
pqlb_cdigest_t* pqlb_cdigest_unpacked_merge(pqlb_cdigest_t** digest_arr, int num_digests, pqlb_cdigest_t* out_digest);
// dest_digest, or null when it is narrower than the packed value width.
pqlb_cdigest_t* pqlb_cdigest_unpacked_merge_packed(pqlb_cdigest_t* dest_digest, pqlb_cdigest_packed src_pdigest);
double pqlb_cdigest_get_quantile(pqlb_cdigest_packed digest, double idx);
// Up to five quantiles in ascending order; the number set (0 when none).
int pqlb_cdigest_get_quantile_many(pqlb_cdigest_packed digest, double* idx_arr, int idx_arr_sz, double* out_arr);
int pqlb_cdigest_unpacked_get_quantile_many(pqlb_cdigest_t* digest, double* idx_arr, int idx_arr_sz,
                                            double* out_arr);
// A new digest holding the packed one (null when memory is short).
pqlb_cdigest_t* pqlb_cdigest_unpack(pqlb_cdigest_packed pdigest);
// Merges packed digests into one packed digest in dest; its length, or -1.
int32_t pqlb_cdigest_packed_merge(pqlb_cdigest_packed* digest_arr, int num_digests, pqlb_cdigest_packed dest,
                                  size_t out_max_sz);

// Text forms for logs: a 512-character buffer per function and thread.
const char* pqlb_cdigest_digest_str(pqlb_cdigest_t* digest);
const char* pqlb_cdigest_pdigest_str(pqlb_cdigest_packed pdigest);
char* pqlb_cdigest_digest_str_with_buckets(pqlb_cdigest_t* digest, char* buffer, int max_buf_len);
char* pqlb_cdigest_pdigest_str_with_buckets(pqlb_cdigest_packed pdigest, char* buffer, int max_buf_len);
