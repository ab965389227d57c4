/*
 * Compares what EncodeWarning and DecodeWarning do with MessagePack bytes written out by hand.
 * Sample() supplies one fixed record; the tests check it whole, then change a single field to
 * values on both sides of a size boundary. Field cuts that value out by the keys around it, so the
 * tests rely on the order of the fields in the record as well as on their bytes. Expected bytes
 * come from Bytes, and Hex turns them into text that can be read when a comparison fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/natsUtil.h"

namespace {

// Takes ints because values above 0x7f in a braced list of char would be a narrowing error.
// Appending one char at a time keeps zero bytes, which a string built from a C literal would end
// at.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: as a signed char, 0xa4 would be negative and c >> 4 would index
  // before the digits. Here it gives 10 and 4, so "a4 ".
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

// T_DS_name and T_ToAdmin are left unset, and kSampleRecord expects them as an empty string and
// nil. A value changed here has to be changed in those bytes too.
T_Warning Sample() {
  T_Warning w;
  w.T_tp = 1014;
  w.T_sn = "SN-7";
  w.T_D_name = "Probe";
  w.T_id = -1;
  // Four ASCII bytes, eight characters of three bytes, "1" and one more three-byte character make
  // 32, one byte more than a fixstr can hold, so the text needs the str 8 header.
  w.T_Remark = "SN-7设备使用时间超过1年";
  // The seconds fit in 32 bits, so the upper half of the 64-bit timestamp is just the nanoseconds
  // times four: 123456789 is 0x075bcd15, which becomes 0x1d6f3454, and the lower half is
  // 0x6b28f1a7.
  w.T_Ut = {1797845415, 123456789};
  w.T_State = 3;
  return w;
}

// The record as the job sends it, field by field.
const std::string kSampleRecord = Bytes({
    0x89,                                            // fixmap, 9 entries
    0xa4, 'T', '_', 't', 'p',                        // "T_tp"
    0xcd, 0x03, 0xf6,                                // uint 16: 1014
    0xa4, 'T', '_', 's', 'n',                        // "T_sn"
    0xa4, 'S', 'N', '-', '7',                        // fixstr "SN-7"
    0xa8, 'T', '_', 'D', '_', 'n', 'a', 'm', 'e',    // "T_D_name"
    0xa5, 'P', 'r', 'o', 'b', 'e',                   // fixstr "Probe"
    0xa4, 'T', '_', 'i', 'd',                        // "T_id"
    0xff,                                            // negative fixint -1
    0xa9, 'T', '_', 'D', 'S', '_', 'n', 'a', 'm', 'e',  // "T_DS_name"
    0xa0,                                            // empty fixstr
    0xa8, 'T', '_', 'R', 'e', 'm', 'a', 'r', 'k',    // "T_Remark"
    0xd9, 0x20,                                      // str 8, 32 bytes:
    'S', 'N', '-', '7',                              //   "SN-7"
    0xe8, 0xae, 0xbe, 0xe5, 0xa4, 0x87,              //   设备
    0xe4, 0xbd, 0xbf, 0xe7, 0x94, 0xa8,              //   使用
    0xe6, 0x97, 0xb6, 0xe9, 0x97, 0xb4,              //   时间
    0xe8, 0xb6, 0x85, 0xe8, 0xbf, 0x87,              //   超过
    '1', 0xe5, 0xb9, 0xb4,                           //   1年
    0xa4, 'T', '_', 'U', 't',                        // "T_Ut"
    0xd7, 0xff,                                      // fixext 8, timestamp
    0x1d, 0x6f, 0x34, 0x54, 0x6b, 0x28, 0xf1, 0xa7,  // ns << 34 | seconds
    0xa9, 'T', '_', 'T', 'o', 'A', 'd', 'm', 'i', 'n',  // "T_ToAdmin"
    0xc0,                                            // nil: absent
    0xa7, 'T', '_', 'S', 't', 'a', 't', 'e',         // "T_State"
    0x03,                                            // positive fixint 3
});

TEST(EncodingTest, RecordIsByteExact) {
  EXPECT_EQ(Hex(EncodeWarning(Sample())), Hex(kSampleRecord));
}

TEST(EncodingTest, DecodesWhatItEncodes) {
  T_Warning in = Sample();
  // The sample has no list, so one is set to take the decoder through an array. Its numbers need
  // three widths: 1 is a single byte, -70000 needs 32 bits and 1LL << 40 needs 64.
  in.T_ToAdmin = std::vector<int64_t>{1, -70000, 1LL << 40};
  std::string bytes = EncodeWarning(in);
  T_Warning out;
  ASSERT_TRUE(DecodeWarning(bytes.data(), bytes.size(), &out));
  EXPECT_EQ(out.T_tp, in.T_tp);
  EXPECT_EQ(out.T_sn, in.T_sn);
  EXPECT_EQ(out.T_D_name, in.T_D_name);
  EXPECT_EQ(out.T_id, in.T_id);
  EXPECT_EQ(out.T_DS_name, in.T_DS_name);
  EXPECT_EQ(out.T_Remark, in.T_Remark);
  EXPECT_EQ(out.T_Ut.tv_sec, in.T_Ut.tv_sec);
  EXPECT_EQ(out.T_Ut.tv_nsec, in.T_Ut.tv_nsec);
  EXPECT_EQ(out.T_ToAdmin, in.T_ToAdmin);
  EXPECT_EQ(out.T_State, in.T_State);
}

// Everything before T_tp's value: the map header and the key.
const std::string kHead = Bytes({0x89, 0xa4, 'T', '_', 't', 'p'});

// The encoding of one value, cut out of a whole record: the bytes between
// the key before it and the key after it.
std::string Field(const std::string& record, const std::string& key, const std::string& next) {
  // Takes the first match, so the key's text must not occur earlier in the record. Callers give
  // `next` with its length byte, such as 0xa8 before T_D_name; without it that byte would be
  // counted as the end of the value.
  size_t at = record.find(key) + key.size();
  return record.substr(at, record.find(next, at) - at);
}

// The values come in pairs around the limits of each form: 127 is its own byte while 128 needs a
// 0xcc prefix, and -32 is one byte while -33 needs 0xd0.
TEST(EncodingTest, IntegersTakeTheShortestForm) {
  const struct {
    int64_t value;
    std::string bytes;
  } cases[] = {
      {0, Bytes({0x00})},
      {127, Bytes({0x7f})},
      {128, Bytes({0xcc, 0x80})},
      {255, Bytes({0xcc, 0xff})},
      {256, Bytes({0xcd, 0x01, 0x00})},
      {1003, Bytes({0xcd, 0x03, 0xeb})},
      {65535, Bytes({0xcd, 0xff, 0xff})},
      {65536, Bytes({0xce, 0x00, 0x01, 0x00, 0x00})},
      {4294967296, Bytes({0xcf, 0, 0, 0, 1, 0, 0, 0, 0})},
      {-1, Bytes({0xff})},
      {-32, Bytes({0xe0})},
      {-33, Bytes({0xd0, 0xdf})},
      {-128, Bytes({0xd0, 0x80})},
      {-129, Bytes({0xd1, 0xff, 0x7f})},
      {-32769, Bytes({0xd2, 0xff, 0xff, 0x7f, 0xff})},
      {INT64_MIN, Bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    T_Warning w = Sample();
    w.T_tp = c.value;
    std::string record = EncodeWarning(w);
    EXPECT_EQ(Hex(record.substr(kHead.size(), c.bytes.size())), Hex(c.bytes));
    // The next key must start right where the expected bytes end. Without this check a longer
    // encoding that merely begins with them would pass.
    EXPECT_EQ(record.substr(kHead.size() + c.bytes.size(), 5), Bytes({0xa4, 'T', '_', 's', 'n'}));
  }
}

// The limits are 31 bytes for a fixstr, 255 for str 8 and 65535 for str 16. For 70000 the length
// is 0x00011170, written high byte first after 0xdb.
TEST(EncodingTest, TextsTakeTheFormOfTheirByteLength) {
  const struct {
    const char* name;
    size_t length;
    std::string header;
  } cases[] = {
      {"empty", 0, Bytes({0xa0})},
      {"31 bytes", 31, Bytes({0xbf})},
      {"32 bytes", 32, Bytes({0xd9, 0x20})},
      {"40 bytes", 40, Bytes({0xd9, 0x28})},
      {"255 bytes", 255, Bytes({0xd9, 0xff})},
      {"256 bytes", 256, Bytes({0xda, 0x01, 0x00})},
      {"65535 bytes", 65535, Bytes({0xda, 0xff, 0xff})},
      {"65536 bytes", 65536, Bytes({0xdb, 0x00, 0x01, 0x00, 0x00})},
      {"70000 bytes", 70000, Bytes({0xdb, 0x00, 0x01, 0x11, 0x70})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    T_Warning w = Sample();
    w.T_sn = std::string(c.length, 'x');
    std::string value = Field(EncodeWarning(w), "T_sn", "\xa8T_D_name");
    EXPECT_EQ(Hex(value.substr(0, c.header.size())), Hex(c.header));
    // Only the header is compared byte by byte; the total size shows that the whole text follows
    // it, 5 + 70000 bytes in the longest case.
    EXPECT_EQ(value.size(), c.header.size() + c.length);
  }
  T_Warning w = Sample();
  w.T_D_name = "温度计";  // three characters, nine bytes
  EXPECT_EQ(Hex(Field(EncodeWarning(w), "T_D_name", "\xa4T_id")),
            Hex(Bytes({0xa9, 0xe6, 0xb8, 0xa9, 0xe5, 0xba, 0xa6, 0xe8, 0xae, 0xa1})));
}

// Zero nanoseconds and seconds below 2^32 take 4 bytes of data, other times with seconds from 0 to
// below 2^34 take 8, and the rest, negative seconds included, take 12. One nanosecond at second 0
// is 1 << 34, hence the lone 4 in the upper half.
TEST(EncodingTest, TimestampsTakeTheShortestForm) {
  const struct {
    const char* name;
    int64_t seconds;
    long nanos;
    std::string bytes;
  } cases[] = {
      {"epoch", 0, 0, Bytes({0xd6, 0xff, 0, 0, 0, 0})},
      {"one second after the epoch", 1, 0, Bytes({0xd6, 0xff, 0, 0, 0, 1})},
      {"last 32-bit second", 4294967295, 0, Bytes({0xd6, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"seconds at 2^32", 4294967296, 0, Bytes({0xd7, 0xff, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"one nanosecond", 0, 1, Bytes({0xd7, 0xff, 0, 0, 0, 4, 0, 0, 0, 0})},
      {"last 34-bit second with nanoseconds", 17179869183, 1,
       Bytes({0xd7, 0xff, 0, 0, 0, 7, 0xff, 0xff, 0xff, 0xff})},
      {"seconds at 2^34", 17179869184, 0,
       Bytes({0xc7, 0x0c, 0xff, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0})},
      {"one second before the epoch", -1, 0,
       Bytes({0xc7, 0x0c, 0xff, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"before the epoch with nanoseconds", -1, 500000000,
       Bytes({0xc7, 0x0c, 0xff, 0x1d, 0xcd, 0x65, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
              0xff})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    T_Warning w = Sample();
    w.T_Ut = {c.seconds, c.nanos};
    std::string record = EncodeWarning(w);
    EXPECT_EQ(Hex(Field(record, "T_Ut", "\xa9T_ToAdmin")), Hex(c.bytes));
    T_Warning back;
    ASSERT_TRUE(DecodeWarning(record.data(), record.size(), &back));
    EXPECT_EQ(back.T_Ut.tv_sec, c.seconds);
    EXPECT_EQ(back.T_Ut.tv_nsec, c.nanos);
  }
}

// An absent list and an empty one must stay distinct, 0xc0 against 0x90. A one-byte array header
// counts up to 15, so sixteen entries move to 0xdc with a 16-bit count.
TEST(EncodingTest, ListsAreArraysOrNil) {
  const struct {
    const char* name;
    std::optional<std::vector<int64_t>> list;
    std::string bytes;
  } cases[] = {
      {"absent", std::nullopt, Bytes({0xc0})},
      {"empty", std::vector<int64_t>{}, Bytes({0x90})},
      {"two", std::vector<int64_t>{1, -1}, Bytes({0x92, 0x01, 0xff})},
      {"sixteen", std::vector<int64_t>(16, 5),
       Bytes({0xdc, 0x00, 0x10, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    T_Warning w = Sample();
    w.T_ToAdmin = c.list;
    EXPECT_EQ(Hex(Field(EncodeWarning(w), "T_ToAdmin", "\xa7T_State")), Hex(c.bytes));
  }
}

// Besides malformed headers this covers near misses: a map with too few entries, the sample
// without its last byte, and the sample with one byte after it. A record must therefore fill its
// input exactly.
TEST(EncodingTest, RejectsWhatIsNoRecord) {
  const std::string cases[] = {
      "",
      Bytes({0x80}),
      Bytes({0x91, 0x01}),
      kSampleRecord.substr(0, kSampleRecord.size() - 1),
      Bytes({0x81, 0xa4, 'T', '_', 't', 'p', 0x01}),
      // Counts that promise more than arrived must not be allocated for.
      Bytes({0xdf, 0xff, 0xff, 0xff, 0xff}),
      Bytes({0x89, 0xa4, 'T', '_', 't', 'p', 0xdd, 0xff, 0xff, 0xff, 0xff}),
      kSampleRecord + Bytes({0x00}),
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(Hex(bytes));
    T_Warning w;
    EXPECT_FALSE(DecodeWarning(bytes.data(), bytes.size(), &w));
  }
}

}  // namespace
