/*
 * Exercises device pairing and revocation in the store. pair_device appends a device.paired event
 * and a devices row, and revoke_device appends device.revoked. After each call the test checks the
 * device list, the noise-key lookup and the approver lookup. Every refused call is checked to
 * leave the ledger head where it was, and the store's own signing key is refused in either hex
 * case.
 */
#include "store/devices.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "store/ledger_reads.h"
#include "store/tests/state_fixture.h"

namespace brenvik::testing {
namespace {

using DevicesTest = StateTest;

// Upper-cases only the hex letters a to f, so "0a9f" becomes "0A9F". This shows where hex case is
// kept as given and where it is ignored.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'f')
      c = static_cast<char>(c - 'a' + 'A');
  return text;
}

TEST_F(DevicesTest, PairRecordsEventAndRow) {
  SigningKey phone = key_from_byte('2');
  // The sign key is given in upper case. The device keeps it that way, while its key_id still
  // equals the one the key itself reports.
  std::string sign_pub = upper(to_hex(phone.public_key()));
  auto device = pair_device(store(), "Pixel", sign_pub, "ABCD");
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_EQ(*device, (Device{phone.key_id(), sign_pub, "ABCD", "Pixel", false}));
  EventBody event = last_event();
  EXPECT_EQ(event.kind, "device.paired");
  EXPECT_EQ(event.actor.t, "human");
  EXPECT_EQ(event.session, std::nullopt);
  // The event data lists its fields in key order and adds alg ed25519 beside the given values.
  EXPECT_EQ(data_text(event), "{\"alg\":\"ed25519\",\"key_id\":\"" + phone.key_id() +
                                  "\",\"name\":\"Pixel\",\"noise_pub\":\"ABCD\",\"sign_pub\":\"" +
                                  sign_pub + "\"}");
  // The row's paired_seq is the seq of the pairing event, here the ledger head.
  EXPECT_EQ(count("SELECT paired_seq FROM devices"), static_cast<int64_t>(head_seq()));
  EXPECT_EQ(to_json_text(device->to_value()),
            "{\"key_id\":\"" + phone.key_id() +
                "\",\"name\":\"Pixel\",\"noise_pub\":\"ABCD\",\"revoked\":false,\"sign_pub\":\"" +
                sign_pub + "\"}");
  EXPECT_EQ(*list_devices(store()), std::vector<Device>{*device});
  EXPECT_EQ(*find_device_by_noise_key(store(), "ABCD"), *device);
  // Noise keys are matched as stored text, so the lower-case form of ABCD finds nothing.
  EXPECT_EQ(*find_device_by_noise_key(store(), "abcd"), std::nullopt);
  EXPECT_EQ(*approver_public_key(store(), phone.key_id()), phone.public_key());

  // The same keys cannot be paired again, revoked or not.
  uint64_t head = head_seq();
  // A second pairing with the same sign key, or with the same noise key at 50, fails with a
  // database error and appends nothing.
  auto twice = pair_device(store(), "Again", sign_pub, "EF01");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), ErrorKind::Database);
  auto same_noise = pair_device(store(), "Other", to_hex(key_from_byte('3').public_key()), "ABCD");
  ASSERT_FALSE(same_noise);
  EXPECT_EQ(same_noise.error().kind(), ErrorKind::Database);
  EXPECT_EQ(head_seq(), head);
}

TEST_F(DevicesTest, RevokedDeviceStaysListedButNoLongerCounts) {
  SigningKey phone = key_from_byte('2');
  ASSERT_TRUE(pair_device(store(), "Pixel", to_hex(phone.public_key()), "abcd"));
  ASSERT_TRUE(revoke_device(store(), phone.key_id()));
  EventBody event = last_event();
  EXPECT_EQ(event.kind, "device.revoked");
  EXPECT_EQ(data_text(event), "{\"key_id\":\"" + phone.key_id() + "\"}");
  auto devices = list_devices(store());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_TRUE(devices->front().revoked);
  // Once revoked, the device stays listed but is found neither by its noise key nor as an
  // approver.
  EXPECT_EQ(*find_device_by_noise_key(store(), "abcd"), std::nullopt);
  EXPECT_EQ(*approver_public_key(store(), phone.key_id()), std::nullopt);
  uint64_t head = head_seq();
  auto again = revoke_device(store(), phone.key_id());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "not found: paired device " + phone.key_id());
  EXPECT_EQ(head_seq(), head);
}

TEST_F(DevicesTest, OwnKeyAndUnusableStoredKeys) {
  EXPECT_TRUE(list_devices(store())->empty());
  // The store's own key is an approver even with no device paired.
  EXPECT_EQ(*approver_public_key(store(), store().key_id()), store().signing_key().public_key());
  EXPECT_EQ(*approver_public_key(store(), "0011223344556677"), std::nullopt);
  // These rows go straight into the table with unusable sign keys: 3 characters, 62 hex characters
  // (31 bytes, short of an ed25519 key's 32), and 64 non-hex characters. Each yields no approver
  // key rather than an error.
  exec(
      "INSERT INTO devices(key_id, sign_pub, noise_pub, name, paired_seq) "
      "VALUES ('k1', 'abc', 'n1', 'x', 1), ('k2', '" +
      std::string(62, 'a') + "', 'n2', 'y', 1), ('k3', '" + std::string(64, 'g') +
      "', 'n3', 'z', 1)");
  for (const char* id : {"k1", "k2", "k3"})
    EXPECT_EQ(*approver_public_key(store(), id), std::nullopt) << id;
}

// A phone presenting this computer's own key would take over the name "this device" in the
// verified chain, and its revocation would strand every later decision made on this computer.
TEST_F(DevicesTest, ThisComputersOwnKeyCannotBePaired) {
  // The lower-case and upper-case hex of the store's own key both fail with the same error, append
  // nothing, add no row and leave the chain verifiable.
  uint64_t head = head_seq();
  for (const std::string& sign_pub : {to_hex(store().signing_key().public_key()),
                                      upper(to_hex(store().signing_key().public_key()))}) {
    auto paired = pair_device(store(), "Impostor", sign_pub, "n1");
    ASSERT_FALSE(paired) << sign_pub;
    EXPECT_EQ(paired.error().message(), "invalid state: bad signing key");
  }
  EXPECT_EQ(head_seq(), head);
  EXPECT_TRUE(list_devices(store())->empty());
  EXPECT_EQ(*approver_public_key(store(), store().key_id()), store().signing_key().public_key());
  ASSERT_TRUE(verify_ledger(store()));
}

}  // namespace
}  // namespace brenvik::testing
