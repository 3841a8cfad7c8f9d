#include "base/libkycore/kylb_t_digest_quantile.h"

#include <limits>

void kylb_t_digest_init(td_histogram_t** p_key, double delta, unsigned K) {
  if (p_key) *p_key = td_new(delta, K);
}

bool kylb_t_digest_insert(td_histogram_t** p_key, double mean, int count) {
  return p_key && *p_key && td_add(*p_key, mean, count);
}

void kylb_t_digest_merge(td_histogram_t** p_key1, td_histogram_t* p_key2) {
  if (p_key1) td_merge(*p_key1, p_key2);
}

double kylb_t_digest_getquantile(td_histogram_t* p_key, double quantile) { return td_value_at(p_key, quantile); }

void kylb_t_digest_destroy(td_histogram_t* p_key) { td_free(p_key); }

char* kylb_t_digest_serialize(td_histogram_t* p_key, int mode, char** buf, int* bufmalloclen, int* tdgsz) {
  return td_serialize(p_key, mode, buf, bufmalloclen, tdgsz);
}

int kylb_t_digest_get_ncentroids(td_histogram_t* p_key) { return td_centroid_count(p_key); }

int kylb_t_digest_get_data_count(td_histogram_t* p_key) {
  const double total = td_total_count(p_key);
  return total >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(total);
}

td_histogram_t* kylb_t_digest_deserialize(const char* buf, size_t len, unsigned K) {
  return td_deserialize(buf, len, K);
}

int kylb_t_digest_debug(const char* buf, size_t len) { return td_debug(buf, len); }

int kylb_t_digest_debug_ex(const char* buf, size_t len, char* out_buf, size_t out_size) {
  return td_debug_dump_output_in_buf(buf, len, out_buf, out_size);
}
