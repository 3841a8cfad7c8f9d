#include "QXDigestFeed.h"

#include "QXDigest.h"
#include "base/libkycore/kylb_t_digest_quantile.h"
#include "cdigest/pqlb_cdigest.h"

namespace {

bool feedsDigests(int mode) { return mode == QX_DIGEST_MODE_TDIGEST || mode == QX_DIGEST_MODE_CDIGEST; }

// Makes the digest of the mode when it is missing; false when it cannot be made.
bool ensureDigest(int mode, td_histogram_t** t, pqlb_cdigest_t** c, const QXDigestSettings_t& s) {
  if (mode == QX_DIGEST_MODE_TDIGEST) {
    if (!*t) kylb_t_digest_init(t, s.delta.load(std::memory_order_relaxed), s.k.load(std::memory_order_relaxed));
    return *t != nullptr;
  }
  if (!*c) *c = pqlb_new_cdigest(32, 32);
  return *c != nullptr;
}

void addValue(int mode, td_histogram_t* t, pqlb_cdigest_t* c, long long duration) {
  if (mode == QX_DIGEST_MODE_TDIGEST)
    kylb_t_digest_insert(&t, static_cast<double>(duration), 1);
  else
    pqlb_cdigest_update(c, static_cast<double>(duration));
}

void moveBuffered(QXDigestFeed* f, int mode, td_histogram_t* t, pqlb_cdigest_t* c) {
  for (int i = 0; i < f->pending; ++i) addValue(mode, t, c, f->durations[i]);
  f->pending = 0;
}

}  // namespace

void qxDigestFeedAdd(QXDigestFeed* f, long long duration, const QXDigestSettings_t& s) {
  const int mode = s.is_enabled.load(std::memory_order_relaxed);
  if (!f || !feedsDigests(mode)) return;
  if (duration < 0) duration = 0;
  if (f->pending < QX_DIGEST_FEED_BUFFER) {
    f->durations[f->pending++] = duration;
    return;
  }
  if (!ensureDigest(mode, &f->tSpill, &f->cSpill, s)) return;  // no memory: the value is lost
  moveBuffered(f, mode, f->tSpill, f->cSpill);
  addValue(mode, f->tSpill, f->cSpill, duration);
}

void qxDigestFeedFold(QXDigestFeed* f, const QXDigestSlot& slot, const QXDigestSettings_t& s) {
  if (!f) return;
  const int mode = s.is_enabled.load(std::memory_order_relaxed);
  if (f->pending > 0 && feedsDigests(mode) && ensureDigest(mode, slot.tdigest, slot.cdigest, s)) {
    moveBuffered(f, mode, *slot.tdigest, *slot.cdigest);
    *(mode == QX_DIGEST_MODE_TDIGEST ? slot.tdigestDataExist : slot.cdigestDataExist) = 1;
  }
  f->pending = 0;  // a mode switched off meanwhile feeds nothing
  // Spills of either kind go to the digest of their kind, whatever the mode is now.
  if (f->tSpill && td_total_count(f->tSpill) > 0 &&
      ensureDigest(QX_DIGEST_MODE_TDIGEST, slot.tdigest, slot.cdigest, s)) {
    kylb_t_digest_merge(slot.tdigest, f->tSpill);
    *slot.tdigestDataExist = 1;
  }
  if (f->cSpill && f->cSpill->count > 0 && ensureDigest(QX_DIGEST_MODE_CDIGEST, slot.tdigest, slot.cdigest, s)) {
    pqlb_cdigest_unpacked_merge_single(f->cSpill, *slot.cdigest);
    *slot.cdigestDataExist = 1;
  }
  td_reset(f->tSpill);
  pqlb_cdigest_reset(f->cSpill);
}

void qxDigestFeedRelease(QXDigestFeed* f) {
  if (!f) return;
  td_free(f->tSpill);
  pqlb_free_cdigest(f->cSpill);
  f->tSpill = nullptr;
  f->cSpill = nullptr;
  f->pending = 0;
}
