/*
 * Publishes a batch of writes without waiting for each, then gathers which were stored. The
 * acknowledgement callback finds a message's write by its pointer and sets that write's flag under
 * the mutex. The context is opened on first use and kept, and the flags are shared, so calls must
 * not overlap.
 */
#include "ledger/bucket_pipelined.h"

#include <nats/nats.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "ledger/bucket_io.h"
#include "util/natsUtil.h"

namespace bucket_store {
namespace {

jsCtx* pipelineJs = nullptr;
std::mutex pipelineMutex;
std::unordered_map<natsMsg*, size_t> pipelineIndex;  // a message in flight: its write
std::vector<char> pipelineStored;                     // per write: answered as stored

void OnPipelinedAck(jsCtx*, natsMsg* msg, jsPubAck*, jsPubAckErr* error, void*) {
  {
    std::lock_guard<std::mutex> lock(pipelineMutex);
    // A message no longer in the map changes no flag and is only destroyed.
    if (auto it = pipelineIndex.find(msg); it != pipelineIndex.end()) {
      pipelineStored[it->second] = error == nullptr ? 1 : 0;
      pipelineIndex.erase(it);
    }
  }
  natsMsg_Destroy(msg);
}

}  // namespace

bool WritePipelined(const std::vector<Pipelined>& writes, std::vector<char>* stored,
                    std::string* err) {
  if (pipelineJs == nullptr && !OpenJetStream(&pipelineJs, OnPipelinedAck, err)) return false;
  {
    std::lock_guard<std::mutex> lock(pipelineMutex);
    pipelineStored.assign(writes.size(), 0);
  }
  int64_t waitMs = std::chrono::milliseconds(kOutageBound).count();
  for (size_t i = 0; i < writes.size(); ++i) {
    natsMsg* msg = nullptr;
    std::string subject = Subject(writes[i].key);
    if (natsMsg_Create(&msg, subject.c_str(), nullptr, writes[i].value.data(),
                       static_cast<int>(writes[i].value.size())) != NATS_OK) {
      // The flag stays 0, so the caller sees this write as not stored.
      continue;
    }
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = waitMs;
    options.ExpectNoMessage = writes[i].create;
    natsMsg* sent = msg;
    {
      // Registered before publishing, because the answer may arrive on another thread before the
      // publish call returns.
      std::lock_guard<std::mutex> lock(pipelineMutex);
      pipelineIndex[sent] = i;
    }
    if (js_PublishMsgAsync(pipelineJs, &msg, &options) != NATS_OK) {
      std::lock_guard<std::mutex> lock(pipelineMutex);
      pipelineIndex.erase(sent);
      natsMsg_Destroy(msg);
    }
  }
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MaxWait = waitMs;
  if (js_PublishAsyncComplete(pipelineJs, &options) != NATS_OK) {
    // Taking the pending list moves the unanswered messages out of the context, and destroying it
    // frees them.
    natsMsgList pending;
    if (js_PublishAsyncGetPendingList(&pending, pipelineJs) == NATS_OK) {
      natsMsgList_Destroy(&pending);  // unanswered: done again, waiting
    }
  }
  std::lock_guard<std::mutex> lock(pipelineMutex);
  // Drops leftover pointers, as a later message could reuse an address and match an old index.
  pipelineIndex.clear();
  *stored = pipelineStored;
  return true;
}

}  // namespace bucket_store
