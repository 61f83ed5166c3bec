/*
 * Carries the operator's new and edited records into the registries. Each new record is built on
 * the heap, handed to its registry's insert, and copied back into `stored`. Each edit goes through
 * the registry's own update call. The lock taken is the database's for applications, devices and
 * downlinks, and the gateway registry's for gateways.
 */
#include "records/RecordStore.h"

namespace quorvex {

namespace {
using Guard = RecursiveLock;
}  // namespace

// Each insert hands the record to its registry; the kept record is read
// back under the lock that its removal takes, before anyone can free it.
DbStatus StoreNewApplication(CDbManager& db, CAppList& apps, const CApplication& record, CApplication& stored) {
  auto created = std::make_unique<CApplication>(record);
  Guard lock(db.Mutex());
  // The raw pointer must be taken before the move, because `created` is empty afterwards; `stored`
  // then shows the record with whatever key the insert gave it.
  const CApplication* kept = created.get();
  const DbStatus result = apps.InsertApplication(std::move(created));
  stored = *kept;
  return result;
}

DbStatus StoreNewDevice(CDbManager& db, CDeviceManager& devices, const CDeviceRow& record, CDeviceRow& stored) {
  auto created = std::make_unique<CDevice>();
  // Only the CDeviceRow part of the new CDevice is assigned, so its fields beyond the row keep the
  // values make_unique gave them.
  static_cast<CDeviceRow&>(*created) = record;
  Guard lock(db.Mutex());
  const CDevice* kept = created.get();
  const DbStatus result = devices.InsertDevice(std::move(created));
  stored = *kept;
  return result;
}

DbStatus StoreNewGateway(CGateManager& gateways, const CGatewayRow& record, CGatewayRow& stored) {
  auto created = std::make_unique<CGateway>();
  static_cast<CGatewayRow&>(*created) = record;
  Guard lock(gateways.Mutex());
  const CGateway* kept = created.get();
  const DbStatus result = gateways.InsertGateway(std::move(created));
  stored = *kept;
  return result;
}

DbStatus StoreNewDownlink(CDbManager& db, CDLinkList& downlinks, const CDLink& record, CDLink& stored) {
  auto created = std::make_unique<CDLink>(record);
  Guard lock(db.Mutex());
  const CDLink* kept = created.get();
  const DbStatus result = downlinks.InsertDownlink(std::move(created), true);
  stored = *kept;
  return result;
}

// No lock is taken here and `db` is unused; any locking comes from ReplaceApplication itself.
DbStatus StoreEditedApplication(CDbManager&, CAppList& apps, const CApplication& changed) {
  return apps.ReplaceApplication(changed);
}

DbStatus StoreEditedDevice(CDbManager& db, CDeviceManager& devices, const CApplication& app, const CDeviceRow& changed) {
  Guard lock(db.Mutex());
  const DbStatus result = devices.UpdateOperatorFields(&changed, app.ACTIVATION == 1);
  // The listed record is replaced by the row as read back, not by `changed`, so counters the radio
  // threads stored since the form was filled survive; when no row is found the listed record stays
  // as it was.
  std::unique_ptr<CDevice> stored = devices.GetDeviceByPkey(changed.PKEY);
  if (stored) devices.ReplaceListed(*stored);
  return result;
}

DbStatus StoreEditedGateway(CGateManager& gateways, const CGatewayRow& changed) {
  return gateways.UpdateGatewayActive(changed);
}

}  // namespace quorvex
