// CDLinkList: the downlink request queue's owner (the application member
// m_LoRaDlinkList). Its list holds the requests of the device shown to the
// operator; the scheduler and the HTTP forwarder use its operations with
// lists of their own; every operation answers a DbStatus, whichever list
// receives the records.
//
// Every operation takes the database lock and holds it until its list has
// been updated.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "persistence/DLink.h"
#include "persistence/DbManager.h"
#include "persistence/DbStatus.h"

namespace quorvex {

class CDbStatement;

using DLinkRecords = std::vector<std::unique_ptr<CDLink>>;

class CDLinkList {
  // Tests look at the list in place (tests/support/RegistryPeek.h).
  friend struct RegistryPeek;

 public:
  explicit CDLinkList(CDbManager& db) : m_DbMgr(db) {}
  CDLinkList(const CDLinkList&) = delete;
  CDLinkList& operator=(const CDLinkList&) = delete;

  // Replaces the contents of `target` (m_List when null) with the requests
  // of device `devPkey` in PKEY order: all of them, or only the pending ones
  // (TXDONE 0). Ok, or Failed when the statement failed; the target is then
  // left as it was.
  DbStatus LoadDownlinks(int32_t devPkey, bool pendingOnly, DLinkRecords* target = nullptr);
  // Replaces the contents of `target` (m_List when null) with the oldest
  // pending "RX 2" request of any device whose key is above `afterPkey`, or
  // with nothing when there is none. Ok, or Failed (target left as it was).
  DbStatus GetNextRx2Downlink(DLinkRecords* target = nullptr, int32_t afterPkey = 0);
  // Stores a new request; on success PKEY becomes its key. With `keep` the
  // record is then appended to m_List, otherwise freed; either way, whatever
  // the outcome, the caller no longer owns it. Ok, Failed, or Refused for a
  // null record.
  DbStatus InsertDownlink(std::unique_ptr<CDLink> record, bool keep);
  // Rewrites the row of `record->PKEY`; no list changes. Ok, Failed, or
  // Refused for a null record or PKEY 0.
  DbStatus UpdateDownlink(const CDLink* record);
  // Marks a request transmitted: TIME becomes the local time
  // "%m.%d %H.%M.%S", TXDONE kTxSent, then UpdateDownlink.
  DbStatus MarkDownlinkSent(CDLink* record);
  // Marks a request that cannot be served: TIME becomes the local time, a
  // space and `reason` (cut to fit), TXDONE kTxFailed, then UpdateDownlink.
  // It is then no longer pending.
  DbStatus MarkDownlinkFailed(CDLink* record, const std::string& reason);
  // Deletes one request's row and removes and frees the records of m_List
  // with that key, also when the statement failed. Ok or Failed.
  DbStatus DeleteDownlink(int32_t pkey);
  // Deletes every request of a device, then empties m_List in every case
  // (it holds the requests of the device shown). Ok or Failed.
  DbStatus DeleteDownlinksOfDevice(int32_t devPkey);
  // Deletes every request of every stored device of application `apKey`
  // (run it before the devices' rows are deleted), then empties m_List in
  // every case, as above. Ok or Failed.
  DbStatus DeleteDownlinksOfApplication(int32_t apKey);

  // Copies of the requests of the device shown, in PKEY order.
  std::vector<CDLink> Listed();

 private:
  CDbManager& m_DbMgr;
  // Requests of the device shown, in PKEY order.
  DLinkRecords m_List GUARDED_BY(m_DbMgr.Mutex());

  // Sets TIME to the local time followed by `suffix`, and TXDONE to `state`;
  // then UpdateDownlink.
  DbStatus MarkDownlink(CDLink* record, int32_t state, const std::string& suffix);
  // Steps a prepared SELECT to its end and replaces `target` with its rows.
  DbStatus ReplaceWithRows(CDbStatement& stmt, DLinkRecords& target);
};

}  // namespace quorvex
