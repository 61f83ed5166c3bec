// The DevNonces of accepted joins on a real database file: kept per device
// across a restart, the newest kDevNoncesKept of each device kept, cleared on
// request, and filed once however often they are recorded.
#include <gtest/gtest.h>

#include "persistence/DbFixture.h"
#include "persistence/DeviceManager.h"

namespace quorvex {
namespace {

using test::DbTest;
using test::RawDb;

// FindDevNonce answers kOk when the device has that nonce on file and kNoRow when it has not;
// these names make the cases read as found or not found.
constexpr DbStatus::Code kFound = DbStatus::Code::kOk;
constexpr DbStatus::Code kNotFound = DbStatus::Code::kNoRow;

// Members of the DbTest base are built first, so `devices` binds to a manager that SetUp has
// already opened on a fresh file.
class DevNonceTest : public DbTest {
 protected:
  CDeviceManager devices{db};
};

TEST_F(DevNonceTest, NoncesAreKeptPerDeviceAcrossARestart) {
  ASSERT_EQ(devices.RecordDevNonce(1, 0xCC85), DbStatus::Code::kOk);
  ASSERT_EQ(devices.RecordDevNonce(2, 0x0001), DbStatus::Code::kOk);
  // Closing the first manager means the second one can only see what reached the file.
  db.Close();

  CDbManager reopened;
  reopened.Open(dir.Path().string());
  ASSERT_TRUE(reopened.IsOpen());
  EXPECT_TRUE(reopened.OpenStatus().ok());
  CDeviceManager after(reopened);
  const struct {
    int32_t device;
    uint16_t nonce;
    DbStatus::Code found;
  } cases[] = {{1, 0xCC85, kFound}, {2, 0x0001, kFound}, {1, 0x0001, kNotFound}, {2, 0xCC85, kNotFound},
               {3, 0xCC85, kNotFound}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.device << " " << c.nonce);
    EXPECT_EQ(after.FindDevNonce(c.device, c.nonce), c.found);
  }
}

TEST_F(DevNonceTest, OnlyTheNewestOfADeviceAreKeptAndEachOnce) {
  constexpr int kKept = CDeviceManager::kDevNoncesKept;
  // The raw connection opened at 666 sees the rows only because the batch commits at 665.
  db.BeginBatch();
  // Nonces 0 through kKept+1 make kKept+2 rows for device 1, two over the limit, so 0 and 1 are
  // dropped as the oldest.
  for (int n = 0; n < kKept + 2; ++n) ASSERT_EQ(devices.RecordDevNonce(1, static_cast<uint16_t>(n)), DbStatus::Code::kOk);
  ASSERT_EQ(devices.RecordDevNonce(1, static_cast<uint16_t>(kKept + 1)), DbStatus::Code::kOk);  // again: still one row
  ASSERT_EQ(devices.RecordDevNonce(2, 0), DbStatus::Code::kOk);
  db.CommitBatch();
  RawDb raw(DbPath());
  EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM NONCETBL WHERE DEVPKEY=1"), std::to_string(kKept));
  EXPECT_EQ(devices.FindDevNonce(1, 0), kNotFound);  // the oldest two are forgotten
  EXPECT_EQ(devices.FindDevNonce(1, 1), kNotFound);
  EXPECT_EQ(devices.FindDevNonce(1, 2), kFound);
  EXPECT_EQ(devices.FindDevNonce(1, static_cast<uint16_t>(kKept + 1)), kFound);
  EXPECT_EQ(devices.FindDevNonce(2, 0), kFound);  // another device's are its own
}

TEST_F(DevNonceTest, ClearingForgetsOneDevicesNonces) {
  ASSERT_EQ(devices.RecordDevNonce(1, 7), DbStatus::Code::kOk);
  ASSERT_EQ(devices.RecordDevNonce(2, 7), DbStatus::Code::kOk);
  ASSERT_EQ(devices.ClearDevNonces(1), DbStatus::Code::kOk);
  EXPECT_EQ(devices.FindDevNonce(1, 7), kNotFound);
  EXPECT_EQ(devices.FindDevNonce(2, 7), kFound);
}

TEST_F(DevNonceTest, WithTheDatabaseClosedTheLookupFails) {
  db.Close();
  // A closed connection answers kFailed rather than kNoRow, so a caller can tell a missing nonce
  // from an unusable database.
  EXPECT_EQ(devices.FindDevNonce(1, 7), DbStatus::Code::kFailed);
  EXPECT_EQ(devices.RecordDevNonce(1, 7), DbStatus::Code::kFailed);
}

}  // namespace
}  // namespace quorvex
