// The merging t-digest: a sorted list of centroids (mean, count) whose sizes
// a scale function bounds, so that the tails stay precise. Values are added
// into free slots and merged in one pass when the slots run out; the digest
// serializes to the payload of the percentile record 96.
//
// The slot count is fixed at creation (6 x compression + 10), but a digest
// made by td_new takes memory for its slots only as values arrive (doubling
// from 64 up to the slot count), so a digest of a few values stays small.
// Merges fall at the same points whatever memory holds the slots, so a
// digest serializes to the same bytes however it was made.
#pragma once

#include <cstddef>

struct td_node_t {
  double mean;
  double count;
};

struct td_histogram_t {
  double delta;
  unsigned K;
  double compression;  // K / delta, or K when delta is 0
  int cap;             // slot count
  int merged_nodes;    // merged centroids at the front of nodes, sorted by mean
  int unmerged_nodes;  // centroids added since the last merge, after the merged ones
  double merged_count;
  double unmerged_count;
  int allocated;       // slots that nodes holds (cap when the caller's buffer holds them)
  bool owns_nodes;     // nodes is a heap block of the digest's own
  td_node_t* nodes;
};

// Serialization modes: full-width means and counts, or single-precision
// differences and varint counts.
constexpr int TD_SERIALIZE_FULL = 1;
constexpr int TD_SERIALIZE_COMPACT = 2;
constexpr int TD_HEADER_BYTES = 16;

td_histogram_t* td_new(double delta, unsigned K);
// An empty digest inside the caller's buffer, with as many slots as fit after
// the header; null for a null buffer or one too small for a slot.
td_histogram_t* td_init(double delta, unsigned K, size_t buf_size, char* buf);
void td_free(td_histogram_t* h);
// Adds one centroid; a mean or count that is not finite, or a count of 0 or
// less, is refused (returns false): it would break the order of the merge.
bool td_add(td_histogram_t* h, double mean, double count);
void td_merge(td_histogram_t* into, td_histogram_t* from);
void td_reset(td_histogram_t* h);
double td_total_count(td_histogram_t* h);
int td_centroid_count(td_histogram_t* h);
double td_value_at(td_histogram_t* h, double q);
double td_quantile_of(td_histogram_t* h, double val);
// Slots needed for a digest of these settings (0 when none can be made).
int td_required_slots(double delta, unsigned K);
// Bytes td_init needs for a digest of these settings.
size_t td_required_buf_size(double delta, unsigned K);

// Writes the serialized form into *buf, growing it (malloc/realloc) when
// *bufmalloclen is short; *tdgsz receives the length. Null and nothing
// written for a null buffer or digest or a mode other than 1 or 2.
char* td_serialize(td_histogram_t* p_key, int mode, char** buf, int* bufmalloclen, int* tdgsz);
// A new digest rebuilt from `len` bytes of a serialized form; K 0 means 100.
// Null for a null buffer or a form that is cut short; an unknown mode gives
// an empty digest.
td_histogram_t* td_deserialize(const char* buf, size_t len, unsigned K);
// Debug text of a serialized form, to standard output or into out_buf (of
// out_size bytes); -1 for a null or short form.
int td_debug(const char* buf, size_t len);
int td_debug_dump_output_in_buf(const char* buf, size_t len, char* out_buf, size_t out_size);
