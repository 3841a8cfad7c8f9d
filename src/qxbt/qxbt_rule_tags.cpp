#include "qxbt/qxbt_rule_tags.h"

#include <cstring>
#include <new>

#include "bt/QXBTMonitor.h"
#include "bt/QXBTTags.h"
#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_rule_parser.h"
#include "qxlb_mt_log.h"

namespace {

constexpr int kWords = QX_BT_AGG_ARRAY_KEYWORD_MAX / 64;

}  // namespace

std::shared_ptr<QXBTRuleTags> qxbt_rule_tags_of(const char* field) {
  if (!field || !field[0] || std::strcmp(field, "-") == 0 || !qxbt_keeps_bt_tags()) return nullptr;
  auto tags = std::make_shared<QXBTRuleTags>();
  tags->list = field;
  tags->givenTo.reset(new std::atomic<uint64_t>[kWords]());
  return tags;
}

bool qxbt_rule_tags_given(const QXBTRuleTags* tags, int btId) {
  if (!tags || btId <= QX_BT_OTHERS_ID || btId >= QX_BT_AGG_ARRAY_KEYWORD_MAX) return true;
  return (tags->givenTo[btId / 64].load(std::memory_order_relaxed) & (uint64_t{1} << (btId % 64))) != 0;
}

void qxbt_give_rule_tags(QXBTRuleTags* tags, int btId) {
  // Read first: once every BT has the list, a switch writes nothing shared.
  if (qxbt_rule_tags_given(tags, btId)) return;
  const uint64_t bit = uint64_t{1} << (btId % 64);
  if (tags->givenTo[btId / 64].fetch_or(bit, std::memory_order_relaxed) & bit) return;
  QX_BT_LOG(1, "Info", "Tags of a data rule given to BT id %d", btId);
  qxReplaceBTTagLists({QXBTTagList{btId, tags->list}});
}
