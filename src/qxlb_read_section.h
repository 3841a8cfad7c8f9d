// Reader sections for data that a writer replaces as a whole while other
// threads read it without a lock: a reader marks the section in which it uses
// the published pointer; the writer publishes the replacement, then waits
// until every section that may have seen the old pointer has ended, and only
// then releases the old data. Readers touch only their own counter.
#pragma once

// Marks one reader section on the calling thread (sections may nest).
class QXReadSection {
 public:
  QXReadSection();
  ~QXReadSection();
  QXReadSection(const QXReadSection&) = delete;
  QXReadSection& operator=(const QXReadSection&) = delete;

 private:
  int parity_;
  int stripe_;
};

// Called by a writer after it published a replacement (sequentially consistent store): returns once
// no reader section that began before the call is still open. Never call it inside a reader section.
void qxWaitForReaders();
