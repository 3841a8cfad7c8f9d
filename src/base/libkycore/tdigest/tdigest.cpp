#include "base/libkycore/tdigest/tdigest.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr int kFirstAllocation = 64;
constexpr double kLargestCompression = (std::numeric_limits<int>::max() - 10) / 6.0;
constexpr double kNoMean = -999.0;

double compressionOf(double delta, unsigned K) { return delta != 0.0 ? K / delta : static_cast<double>(K); }

// 6 x floor(compression) + 10; 10 for a compression of 0, less, or not a number.
int slotsFor(double compression) {
  if (!(compression >= 0.0)) return 10;
  if (compression > kLargestCompression) return 0;
  return 6 * static_cast<int>(std::floor(compression)) + 10;
}

void setUp(td_histogram_t* h, double delta, unsigned K, int cap) {
  h->delta = delta;
  h->K = K;
  h->compression = compressionOf(delta, K);
  h->cap = cap;
  h->merged_nodes = h->unmerged_nodes = 0;
  h->merged_count = h->unmerged_count = 0.0;
}

int usedSlots(const td_histogram_t* h) { return h->merged_nodes + h->unmerged_nodes; }

bool grow(td_histogram_t* h) {
  if (!h->owns_nodes || h->allocated >= h->cap) return false;
  int wanted = h->allocated == 0 ? kFirstAllocation : (h->allocated > h->cap / 2 ? h->cap : 2 * h->allocated);
  wanted = std::min(wanted, h->cap);
  auto* nodes = static_cast<td_node_t*>(std::realloc(h->nodes, sizeof(td_node_t) * static_cast<size_t>(wanted)));
  if (!nodes) return false;
  h->nodes = nodes;
  h->allocated = wanted;
  return true;
}

void merge(td_histogram_t* h) {
  if (h->unmerged_nodes == 0) return;
  const int n = usedSlots(h);
  td_node_t* nodes = h->nodes;
  std::sort(nodes, nodes + n, [](const td_node_t& a, const td_node_t& b) { return a.mean < b.mean; });
  const double total = h->merged_count + h->unmerged_count;
  const double normalizer = h->compression / (kTwoPi * total * std::log(total));
  int cur = 0;
  double soFar = 0.0;
  for (int i = 1; i < n; ++i) {
    const double proposed = nodes[cur].count + nodes[i].count;
    const double z = proposed * normalizer;
    const double q0 = soFar / total;
    const double q2 = (soFar + proposed) / total;
    if (z <= q0 * (1 - q0) && z <= q2 * (1 - q2)) {
      nodes[cur].count += nodes[i].count;
      nodes[cur].mean += (nodes[i].mean - nodes[cur].mean) * nodes[i].count / nodes[cur].count;
    } else {
      soFar += nodes[cur].count;
      ++cur;
      nodes[cur] = nodes[i];
    }
    if (cur != i) nodes[i] = td_node_t{0.0, 0.0};
  }
  h->merged_nodes = cur + 1;
  h->merged_count = total;
  h->unmerged_nodes = 0;
  h->unmerged_count = 0.0;
}

// No slot is free even after a merge (a digest in a very small buffer): the
// value joins the centroid nearest to it instead.
bool foldIntoNearest(td_histogram_t* h, double mean, double count) {
  td_node_t* nodes = h->nodes;
  const int n = h->merged_nodes;
  if (n == 0) return false;  // no slot could be allocated at all
  td_node_t* at = std::lower_bound(nodes, nodes + n, mean, [](const td_node_t& a, double m) { return a.mean < m; });
  if (at == nodes + n || (at != nodes && mean - (at - 1)->mean < at->mean - mean)) --at;
  at->count += count;
  if (at->count > 0) at->mean += (mean - at->mean) * count / at->count;
  h->merged_count += count;
  return true;
}

double interpolate(double x, double a, double b, double va, double vb) {
  if (b == a) return vb;
  return vb * (x - a) / (b - a) + va * (b - x) / (b - a);
}

// ---- The serialized form ----

template <typename T>
void put(char*& p, T v) {
  std::memcpy(p, &v, sizeof v);
  p += sizeof v;
}

template <typename T>
T get(const char*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

uint32_t truncatedCount(double count) {
  if (!(count > 0)) return 0;
  if (count >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(count);
}

void putVarint(char*& p, uint32_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
}

// False when the varint runs past `end` or past five bytes.
bool getVarint(const char*& p, const char* end, uint32_t* v) {
  uint64_t value = 0;
  for (int shift = 0; shift < 35 && p < end; shift += 7) {
    const auto byte = static_cast<unsigned char>(*p++);
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) {
      *v = static_cast<uint32_t>(value);
      return true;
    }
  }
  return false;
}

struct Centroid {
  double mean;
  uint32_t count;
};

// Reads a serialized form centroid by centroid. False when it is cut short.
struct SerializedReader {
  uint32_t mode = 0;
  double compression = 0;
  uint32_t n = 0;
  const char* means = nullptr;
  const char* counts = nullptr;
  const char* end = nullptr;
  double previous = 0.0;

  bool open(const char* buf, size_t len) {
    if (!buf || len < TD_HEADER_BYTES) return false;
    const char* p = buf;
    end = buf + len;
    mode = get<uint32_t>(p);
    compression = get<double>(p);
    n = get<uint32_t>(p);
    means = p;
    const size_t room = len - TD_HEADER_BYTES;
    if (mode == TD_SERIALIZE_FULL) {
      if (n > room / 12) return false;
      counts = means + 8 * static_cast<size_t>(n);
    } else if (mode == TD_SERIALIZE_COMPACT) {
      if (n > room / 5) return false;  // four bytes of difference and at least one of count
      counts = means + 4 * static_cast<size_t>(n);
    } else {
      n = 0;
    }
    return true;
  }

  bool next(Centroid* c) {
    if (mode == TD_SERIALIZE_FULL) {
      c->mean = get<double>(means);
      c->count = get<uint32_t>(counts);
      return true;
    }
    previous += static_cast<double>(get<float>(means));
    c->mean = previous;
    return getVarint(counts, end, &c->count);
  }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// The debug text of a serialized form, one piece at a time.
template <typename Write>
int debugText(const char* buf, size_t len, const char* totalLabel, Write write) {
  SerializedReader r;
  if (!r.open(buf, len)) return -1;
  write("Mode = %d, ", static_cast<int>(r.mode));
  write("Compression = %f, ", r.compression);
  write("Num Centroids = %d\n", static_cast<int>(r.n));
  write("Centroid# |    Mean    |  Count\n");
  write("==========|============|========\n");
  long long total = 0;
  bool havePrinted = false, inRun = false;
  Centroid last{0, 0};
  for (uint32_t i = 0; i < r.n; ++i) {
    Centroid c{};
    if (!r.next(&c)) return -1;
    total += c.count;
    if (havePrinted && c.mean == last.mean && c.count == last.count) {
      if (!inRun) write("***\n");
      inRun = true;
      continue;
    }
    write("%9d | %10f | %4d\n", static_cast<int>(i), c.mean, static_cast<int>(c.count));
    last = c;
    havePrinted = true;
    inRun = false;
  }
  write(totalLabel, static_cast<int>(total));
  return 0;
}

}  // namespace

int td_required_slots(double delta, unsigned K) { return slotsFor(compressionOf(delta, K)); }

size_t td_required_buf_size(double delta, unsigned K) {
  return alignof(td_histogram_t) + sizeof(td_histogram_t) +
         sizeof(td_node_t) * static_cast<size_t>(td_required_slots(delta, K));
}

td_histogram_t* td_new(double delta, unsigned K) {
  const int cap = slotsFor(compressionOf(delta, K));
  if (cap <= 0) return nullptr;
  auto* h = static_cast<td_histogram_t*>(std::calloc(1, sizeof(td_histogram_t)));
  if (!h) return nullptr;
  setUp(h, delta, K, cap);
  h->owns_nodes = true;
  return h;
}

td_histogram_t* td_init(double delta, unsigned K, size_t buf_size, char* buf) {
  if (!buf) return nullptr;
  std::memset(buf, 0, buf_size);
  void* start = buf;
  size_t room = buf_size;
  if (!std::align(alignof(td_histogram_t), sizeof(td_histogram_t), start, room)) return nullptr;
  const size_t slots = (room - sizeof(td_histogram_t)) / sizeof(td_node_t);
  if (slots == 0) return nullptr;
  auto* h = new (start) td_histogram_t{};
  setUp(h, delta, K, static_cast<int>(std::min<size_t>(slots, std::numeric_limits<int>::max())));
  h->nodes = reinterpret_cast<td_node_t*>(static_cast<char*>(start) + sizeof(td_histogram_t));
  h->allocated = h->cap;
  h->owns_nodes = false;
  return h;
}

void td_free(td_histogram_t* h) {
  if (!h) return;
  if (h->owns_nodes) {
    std::free(h->nodes);
    std::free(h);
  }
}

bool td_add(td_histogram_t* h, double mean, double count) {
  if (!h || !std::isfinite(mean) || !std::isfinite(count) || count < 0) return false;
  if (usedSlots(h) >= h->cap) merge(h);
  if (usedSlots(h) >= h->allocated && !grow(h)) merge(h);
  if (usedSlots(h) >= h->allocated) return foldIntoNearest(h, mean, count);
  h->nodes[usedSlots(h)] = td_node_t{mean, count};
  ++h->unmerged_nodes;
  h->unmerged_count += count;
  return true;
}

void td_merge(td_histogram_t* into, td_histogram_t* from) {
  if (!into || !from || into == from) return;
  merge(into);
  merge(from);
  for (int i = 0; i < from->merged_nodes; ++i) td_add(into, from->nodes[i].mean, from->nodes[i].count);
}

void td_reset(td_histogram_t* h) {
  if (!h) return;
  h->merged_nodes = h->unmerged_nodes = 0;
  h->merged_count = h->unmerged_count = 0.0;
}

double td_total_count(td_histogram_t* h) { return h ? h->merged_count + h->unmerged_count : 0.0; }

int td_centroid_count(td_histogram_t* h) { return h ? usedSlots(h) : 0; }

double td_value_at(td_histogram_t* h, double q) {
  if (!h) return 0.0;
  merge(h);
  const int n = h->merged_nodes;
  const td_node_t* nodes = h->nodes;
  if (n == 0) return 0.0;
  if (n == 1) return nodes[0].mean;
  if (n == 2) {
    const double d = nodes[1].mean - nodes[0].mean;
    return q <= 0.75 ? nodes[0].mean + (4 * q - 1) * d / 2 : nodes[1].mean + (4 * q - 3) * d / 2;
  }
  const double total = h->merged_count;
  const double x = (total - 1) * q;
  double before = 0.0;  // counts of the centroids before i
  double prevCentre = 0.0, prevMean = kNoMean, secondCentre = 0.0;
  for (int i = 0; i < n; ++i) {
    const double centre = (nodes[i].count - 1) / 2 + std::trunc(before);
    if (centre >= x) {
      if (i > 0) return interpolate(x, prevCentre, centre, prevMean, nodes[i].mean);
      if (centre == 0) return nodes[0].mean;
      const double nextCentre = (nodes[1].count - 1) / 2 + std::trunc(nodes[0].count);
      const double atZero = interpolate(0.0, centre, nextCentre, nodes[0].mean, nodes[1].mean);
      return interpolate(x, 0.0, centre, atZero, nodes[0].mean);
    }
    secondCentre = prevCentre;
    prevCentre = centre;
    prevMean = nodes[i].mean;
    before += nodes[i].count;
  }
  // Even the last centre lies below x: extrapolate along the last two centroids.
  const double atEnd = interpolate(total - 1, secondCentre, prevCentre, nodes[n - 2].mean, nodes[n - 1].mean);
  return interpolate(x, prevCentre, total - 1, nodes[n - 1].mean, atEnd);
}

double td_quantile_of(td_histogram_t* h, double val) {
  if (!h) return std::numeric_limits<double>::quiet_NaN();
  merge(h);
  const int n = h->merged_nodes;
  const td_node_t* nodes = h->nodes;
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  double k = 0.0;
  int i = 0;
  while (i < n && nodes[i].mean < val) k += nodes[i++].count;
  if (i == n) return 1.0;
  if (nodes[i].mean == val) {
    double c = 0.0;
    for (int j = i; j < n && nodes[j].mean == val; ++j) c += nodes[j].count;
    return (c / 2 + k) / h->merged_count;
  }
  if (i == 0) return 0.0;
  const td_node_t& p = nodes[i - 1];
  const td_node_t& t = nodes[i];
  return ((k - p.count / 2) + (val - p.mean) * (t.count / 2 + p.count / 2) / (t.mean - p.mean)) / h->merged_count;
}

char* td_serialize(td_histogram_t* p_key, int mode, char** buf, int* bufmalloclen, int* tdgsz) {
  if (!p_key || !buf || !bufmalloclen || !tdgsz) return nullptr;
  if (mode != TD_SERIALIZE_FULL && mode != TD_SERIALIZE_COMPACT) return nullptr;
  merge(p_key);
  const auto n = static_cast<size_t>(p_key->merged_nodes);
  const size_t needed = TD_HEADER_BYTES + (mode == TD_SERIALIZE_FULL ? 12 * n : 9 * n);
  if (needed > static_cast<size_t>(std::numeric_limits<int>::max())) return nullptr;
  if (!*buf || *bufmalloclen < static_cast<int>(needed)) {
    auto* grown = static_cast<char*>(std::realloc(*buf, needed));
    if (!grown) return nullptr;
    *buf = grown;
    *bufmalloclen = static_cast<int>(needed);
  }
  char* p = *buf;
  put<uint32_t>(p, static_cast<uint32_t>(mode));
  put<double>(p, p_key->delta != 0.0 ? 1.0 / p_key->delta : 100.0);
  put<uint32_t>(p, static_cast<uint32_t>(n));
  const td_node_t* nodes = p_key->nodes;
  if (mode == TD_SERIALIZE_FULL) {
    for (size_t i = 0; i < n; ++i) put<double>(p, nodes[i].mean);
    for (size_t i = 0; i < n; ++i) put<uint32_t>(p, truncatedCount(nodes[i].count));
  } else {
    double previous = 0.0;
    for (size_t i = 0; i < n; ++i) {
      put<float>(p, static_cast<float>(nodes[i].mean - previous));
      previous = nodes[i].mean;
    }
    for (size_t i = 0; i < n; ++i) putVarint(p, truncatedCount(nodes[i].count));
  }
  *tdgsz = static_cast<int>(p - *buf);
  return *buf;
}

td_histogram_t* td_deserialize(const char* buf, size_t len, unsigned K) {
  SerializedReader r;
  if (!r.open(buf, len)) return nullptr;
  const double delta = r.compression != 0.0 ? 1.0 / r.compression : 0.01;
  td_histogram_t* h = td_new(delta, K == 0 ? 100 : K);
  if (!h) return nullptr;
  for (uint32_t i = 0; i < r.n; ++i) {
    Centroid c{};
    if (!r.next(&c)) {
      td_free(h);
      return nullptr;
    }
    td_add(h, c.mean, c.count);
  }
  return h;
}

int td_debug(const char* buf, size_t len) {
  return debugText(buf, len, "Total data count = %d\n", [](const char* fmt, auto... args) {
    std::printf(fmt, args...);
  });
}

int td_debug_dump_output_in_buf(const char* buf, size_t len, char* out_buf, size_t out_size) {
  if (!out_buf || out_size == 0) return -1;
  size_t used = 0;
  out_buf[0] = 0;
  return debugText(buf, len, "Total Data Count = %d\n", [&](const char* fmt, auto... args) {
    if (used + 1 >= out_size) return;
    int n = std::snprintf(out_buf + used, out_size - used, fmt, args...);
    if (n > 0) used = std::min(out_size - 1, used + static_cast<size_t>(n));
  });
}
#pragma GCC diagnostic pop
