// The handle API of the t-digest that the monitors use: each counter keeps a
// td_histogram_t* and these calls create, fill, query and serialize it.
#pragma once

#include <cstddef>

#include "base/libkycore/tdigest/tdigest.h"

void kylb_t_digest_init(td_histogram_t** p_key, double delta, unsigned K);
// False when the handle holds no digest or the value was refused.
bool kylb_t_digest_insert(td_histogram_t** p_key, double mean, int count);
void kylb_t_digest_merge(td_histogram_t** p_key1, td_histogram_t* p_key2);
double kylb_t_digest_getquantile(td_histogram_t* p_key, double quantile);
void kylb_t_digest_destroy(td_histogram_t* p_key);
char* kylb_t_digest_serialize(td_histogram_t* p_key, int mode, char** buf, int* bufmalloclen, int* tdgsz);
int kylb_t_digest_get_ncentroids(td_histogram_t* p_key);
int kylb_t_digest_get_data_count(td_histogram_t* p_key);
td_histogram_t* kylb_t_digest_deserialize(const char* buf, size_t len, unsigned K);
int kylb_t_digest_debug(const char* buf, size_t len);
int kylb_t_digest_debug_ex(const char* buf, size_t len, char* out_buf, size_t out_size);
