#pragma once

// What the bucket store's binding (bucket_bind.cpp) takes of its
// operations. Private to the module.

#include <nats/nats.h>

namespace bucket_store {

// The answer to a delivered claim published without waiting (see
// BucketOps::delivered): one that failed is written again before the pass
// completes. The store's context's handler.
void OnAck(jsCtx*, natsMsg* msg, jsPubAck*, jsPubAckErr* error, void*);

// When a signal stops the run at a safe point: the delivered claims
// published without waiting are waited for, briefly, so that the warning
// answered last is not sent again by the next run.
void WaitForDelivered();

}  // namespace bucket_store
