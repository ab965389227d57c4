// Records built from arbitrary bytes: encode, decode, compare every field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/natsUtil.h"

namespace {

// Takes values off the front of the input and never fails: once it is used up, Int gives 0 and
// Text an empty string, so an input of any length fills a whole record.
struct Reader {
  const uint8_t* data;
  size_t size;
  int64_t Int() {
    int64_t v = 0;
    size_t n = size < sizeof v ? size : sizeof v;
    memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
  }
  std::string Text() {
    // The cast comes before the remainder, so a negative Int cannot give a negative length; n is 0
    // to 299, then cut to the bytes left.
    size_t n = static_cast<size_t>(Int()) % 300;
    if (n > size) n = size;
    std::string s(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  T_Warning w;
  w.T_tp = in.Int();
  w.T_sn = in.Text();
  w.T_D_name = in.Text();
  w.T_id = in.Int();
  w.T_DS_name = in.Text();
  w.T_Remark = in.Text();
  w.T_Ut.tv_sec = in.Int();
  // Taken unsigned, so a negative Int still gives 0 to 999,999,999.
  w.T_Ut.tv_nsec = static_cast<long>(static_cast<uint64_t>(in.Int()) % 1'000'000'000);
  // The signed remainder is -39 to 39: a negative one leaves T_ToAdmin unset, 0 makes an empty
  // list, and the comparison below keeps the two apart.
  int64_t list = in.Int() % 40;
  if (list >= 0) {
    w.T_ToAdmin.emplace();
    for (int64_t i = 0; i < list; ++i) w.T_ToAdmin->push_back(in.Int());
  }
  w.T_State = in.Int();

  std::string bytes = EncodeWarning(w);
  T_Warning back;
  if (!DecodeWarning(bytes.data(), bytes.size(), &back)) abort();
  if (back.T_tp != w.T_tp || back.T_sn != w.T_sn || back.T_D_name != w.T_D_name ||
      back.T_id != w.T_id || back.T_DS_name != w.T_DS_name || back.T_Remark != w.T_Remark ||
      back.T_Ut.tv_sec != w.T_Ut.tv_sec || back.T_Ut.tv_nsec != w.T_Ut.tv_nsec ||
      back.T_ToAdmin != w.T_ToAdmin || back.T_State != w.T_State) {
    abort();
  }
  if (EncodeWarning(back) != bytes) abort();
  // Decoding arbitrary bytes must never crash either.
  DecodeWarning(reinterpret_cast<const char*>(data), size, &back);
  return 0;
}
