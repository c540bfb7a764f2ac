/*
 * Checks how numbers are laid out in byte buffers. Fixed-width fields are stored lowest byte first
 * at any offset and loaded back. Base-128 numbers are written, measured and read again, and a
 * reader that returns 0 has refused its input.
 */
#include "core/base/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

using namespace kuvcore;

TEST(Record, LittleEndianFieldsAtUnalignedOffsets) {
  // The fields adjoin at offsets 1, 3, 7 and 15, so a store that is too wide would damage its
  // neighbour.
  uint8_t buf[32] = {};
  rec::StoreU16(buf, 1, 0x1234);
  rec::StoreU32(buf, 3, 0xA1B2C3D4u);
  rec::StoreU64(buf, 7, 0x0102030405060708ull);
  rec::StoreDouble(buf, 15, -0.0);
  EXPECT_EQ(buf[1], 0x34);
  EXPECT_EQ(buf[2], 0x12);
  EXPECT_EQ(buf[3], 0xD4);
  EXPECT_EQ(buf[6], 0xA1);
  EXPECT_EQ(buf[7], 0x08);
  EXPECT_EQ(buf[14], 0x01);
  EXPECT_EQ(buf[22], 0x80);  // sign bit of -0.0 in the last byte
  EXPECT_EQ(rec::LoadU16(buf, 1), 0x1234);
  EXPECT_EQ(rec::LoadU32(buf, 3), 0xA1B2C3D4u);
  EXPECT_EQ(rec::LoadU64(buf, 7), 0x0102030405060708ull);
  EXPECT_TRUE(std::signbit(rec::LoadDouble(buf, 15)));
  rec::StoreI64(buf, 0, -2);
  EXPECT_EQ(rec::LoadI64(buf, 0), -2);
}

TEST(Record, Base128Vectors) {
  // Seven bits per byte, highest group first, with the top bit set on all but the last: 0x80 is 1
  // * 128 + 0, hence 81 00.
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0, {0x00}},
      {0x7F, {0x7F}},
      {0x80, {0x81, 0x00}},
      {0x3FFF, {0xFF, 0x7F}},
      {0x4000, {0x81, 0x80, 0x00}},
      {0x1FFFFF, {0xFF, 0xFF, 0x7F}},
      {0x200000, {0x81, 0x80, 0x80, 0x00}},
      {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
      {UINT64_MAX, {0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    uint8_t out[rec::kMaxBase128Bytes];
    unsigned n = rec::PutBase128(out, c.value);
    ASSERT_EQ(n, c.bytes.size()) << c.value;
    EXPECT_EQ(n, rec::Base128Size(c.value));
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.value;
    uint64_t back = 1;
    EXPECT_EQ(rec::GetBase128(out, n, &back), n);
    EXPECT_EQ(back, c.value);
    // Cut short: never read past what is available.
    if (n > 1) {
      EXPECT_EQ(rec::GetBase128(out, n - 1, &back), 0u);
    }
  }
}

TEST(Record, Base128RefusesOverflow) {
  // Nine bytes carry 63 bits, leaving one for the first. 0x81 there is the limit, and 0x82 would
  // need bit 64.
  const uint8_t too_big[] = {0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  uint64_t v;
  EXPECT_EQ(rec::GetBase128(too_big, sizeof too_big, &v), 0u);
}
