// Feeding the percentile digests one value per finished transaction. The host
// thread does constant work in its own counter record: the duration goes into
// a small buffer, which spills into the record's own digest when full. The
// fold on the auto-sensor thread moves both into the aggregate's digests, so
// a digest counts exactly the transactions of its monitor rows.
#pragma once

struct td_histogram_t;
struct pqlb_cdigest_t;
struct QXDigestSettings_t;

constexpr int QX_DIGEST_FEED_BUFFER = 32;

struct QXDigestFeed {
  int pending;
  long long durations[QX_DIGEST_FEED_BUFFER];
  td_histogram_t* tSpill;  // made at the first spill in mode 1, reused
  pqlb_cdigest_t* cSpill;  // made at the first spill in mode 2, reused
};

// The digests an aggregate holds and the flags of values not yet written.
struct QXDigestSlot {
  td_histogram_t** tdigest;
  char* tdigestDataExist;
  pqlb_cdigest_t** cdigest;
  char* cdigestDataExist;
};

// Host thread, under the record's kind lock: one transaction's duration.
void qxDigestFeedAdd(QXDigestFeed* feed, long long duration, const QXDigestSettings_t& settings);
// Auto-sensor thread, under the same lock: everything fed so far goes into the slot's digests.
void qxDigestFeedFold(QXDigestFeed* feed, const QXDigestSlot& slot, const QXDigestSettings_t& settings);
// Releases the spill digests.
void qxDigestFeedRelease(QXDigestFeed* feed);
