/*
 * Builds the keys of claims and outbox records and converts the values stored under them. A key
 * joins a kind, a threshold and two base64url parts, then is cut to the length limit.
 * FromBase64Url reverses one encoded part, and Unpack reads what both packing functions write. No
 * mutable state is shared, so calls may come in any order.
 */
#include "ledger/bucket_keys.h"

#include <openssl/sha.h>

#include <msgpack.hpp>

namespace bucket_store {
namespace {

// Longer keys are shortened with their hash (see the keys in bucket_keys.h).
constexpr size_t kMaxKey = 2048;

std::string Base64Url(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out = "x";
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the casts to uint8_t, a byte from 0x80 up could sign-extend over its neighbours in
    // the group.
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 |
                 static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(v >> shift) & 63];
  }
  // One byte left over gives two digits and two bytes give three, without padding: "A" (0x41)
  // becomes "xQQ".
  if (size_t rest = bytes.size() - i) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    if (rest == 2) out += kDigits[(v >> 6) & 63];
  }
  return out;
}

// A key no longer than kMaxKey: keys that fit stay as they are, so that the
// entries already in a bucket are found.
std::string Bounded(std::string key) {
  if (key.size() <= kMaxKey) return key;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hash;
  for (unsigned char byte : digest) {
    hash += kHex[byte >> 4];
    hash += kHex[byte & 15];
  }
  // Keeps 2048 - 1 - 64 = 1983 bytes, so that with "=" and the 64 hex digits the result is exactly
  // kMaxKey long.
  key.resize(kMaxKey - 1 - hash.size());
  return key + "=" + hash;
}

// The kind goes in unencoded: "k", 30, "A" and an empty date give "k.30.xQQ.x".
std::string Suffix(std::string_view kind, int64_t threshold, std::string_view sn,
                   std::string_view countedFrom) {
  return std::string(kind) + "." + std::to_string(threshold) + "." + Base64Url(sn) + "." +
         Base64Url(countedFrom);
}

}  // namespace

std::string ClaimKey(std::string_view kind, int64_t threshold, std::string_view sn,
                     std::string_view countedFrom) {
  return Bounded("c." + Suffix(kind, threshold, sn, countedFrom));
}

std::string OutboxKey(std::string_view kind, int64_t threshold, std::string_view sn,
                      std::string_view countedFrom) {
  return Bounded("o." + Suffix(kind, threshold, sn, countedFrom));
}

std::string FromBase64Url(std::string_view part) {
  if (part.empty() || part[0] != 'x') return "";
  part.remove_prefix(1);
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : part) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52 : c == '-' ? 62 : c == '_' ? 63 : -1;
    if (v < 0) return "";
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // A byte is emitted as soon as 8 bits are there: "xQQ" brings 12 bits, the first 8 give 0x41
    // and the last 4 are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

std::string Pack(const std::vector<std::string>& fields) {
  msgpack::sbuffer buffer;
  msgpack::pack(buffer, fields);
  return std::string(buffer.data(), buffer.size());
}

std::string PackWithBytes(const std::vector<std::string>& fields, std::string_view bytes) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> pk(buffer);
  // The count includes the bin element, since a MessagePack array states its length before its
  // elements.
  pk.pack_array(static_cast<uint32_t>(fields.size() + 1));
  for (const std::string& field : fields) pk.pack(field);
  pk.pack_bin(static_cast<uint32_t>(bytes.size()));
  pk.pack_bin_body(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return std::string(buffer.data(), buffer.size());
}

std::vector<std::string> Unpack(const void* data, int size) {
  std::vector<std::string> fields;
  try {
    // Truncated data and elements of another type throw; the handler turns both into an empty
    // result, which looks the same as a packed empty array.
    msgpack::object_handle h = msgpack::unpack(static_cast<const char*>(data), size);
    fields = h.get().as<std::vector<std::string>>();
  } catch (const std::exception&) {
    fields.clear();
  }
  return fields;
}

}  // namespace bucket_store
