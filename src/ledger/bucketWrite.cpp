// The bucket ledger's write against a revision (bucketWrite.h).

#include "ledger/bucketWrite.h"

#include <cstring>
#include <limits>

#include "basics/basics.h"

// The key's subject with two guards. The expected revision alone does not
// hold on a clustered stream before nats-server 2.9.21: its leader checks
// it before proposing the write, so two writes against one revision that
// reach it together both pass and both are stored. The message ID
// <key>@<revision> is checked where each write is applied, in the order of
// the stream's log on every replica: of all writes against one revision,
// the first applied is stored and the others are answered as duplicates,
// whichever node they came by. The ID is remembered for the stream's
// duplicate window; a write against a revision older than that finds the
// key moved on, at the leader. Revision 0 (a key never written, or gone)
// is checked where it is applied too.
natsStatus WriteAgainstRevision(jsCtx* js, const std::string& bucket, const std::string& key,
                                std::string_view value, uint64_t revision, bool* written,
                                uint64_t* stored) {
  *written = false;
  std::string subject = "$KV." + bucket + "." + key, id = key + "@" + std::to_string(revision),
              expected = std::to_string(revision);
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, value.data(),
                                static_cast<int>(value.size()));
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str());
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Expected-Last-Subject-Sequence", expected.c_str());
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (s == NATS_OK) s = js_PublishMsg(&ack, js, msg, nullptr, &code);
  uint64_t last = 0;
  if (s == NATS_OK) {
    // A duplicate's answer names the write stored first.
    *written = !ack->Duplicate;
    last = ack->Sequence;
  } else if (s == NATS_ERR && code == JSStreamWrongLastSequenceErr) {
    s = NATS_OK;  // the key moved on: another write came first
    // "wrong last sequence: <the key's revision>"
    const char* error = nats_GetLastError(nullptr);
    const char* digits = error ? strstr(error, "sequence: ") : nullptr;
    std::string_view rest = digits ? std::string_view(digits + 10) : std::string_view();
    rest = rest.substr(0, rest.find_first_not_of("0123456789"));
    if (auto n = ParseWholeNumber(rest, 0, std::numeric_limits<int64_t>::max())) last = *n;
  }
  if (stored != nullptr) *stored = last;
  jsPubAck_Destroy(ack);
  natsMsg_Destroy(msg);
  return s;
}
