// Binding the bucket store: the buckets looked at, writing nothing, for
// what they hold and what their limits would lose; made when absent and
// marked as this program's; and --check's look at them.

#include <unistd.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "basics/basics.h"
#include "cli/cli.h"
#include "config/config.h"
#include "ledger/bucket_io.h"
#include "ledger/bucket_store.h"
#include "ledger/store.h"
#include "signals/signals.h"
#include "util/natsUtil.h"

namespace bucket_store {
namespace {

// The format mark of the companion `marks`, on `bus`, copied out of its
// entry before the entry goes (a mark read again may find the key gone);
// nothing when the key holds none.
natsStatus ReadMark(natsConnection* bus, kvStore* marks, std::optional<std::string>* mark) {
  mark->reset();
  kvEntry* raw = nullptr;
  natsStatus s = Retrying([&] { return kvStore_Get(&raw, marks, "format"); }, bus);
  Entry e(raw, &kvEntry_Destroy);
  if (s == NATS_OK) mark->emplace(ValueText(raw));
  return s == NATS_NOT_FOUND ? NATS_OK : s;
}

// Whether writes against a revision hold on `bucket`, whose stream is
// `info`; false, with the shortfall in *shortfall, when not: on more than
// one replica, a stream that forgets message IDs sooner than a write may
// still be on its way lets two of them through (WriteAgainstRevision).
bool WindowHolds(const std::string& bucket, const jsStreamInfo* info, std::string* shortfall) {
  int64_t window = info->Config->Duplicates;
  if (info->Config->Replicas <= 1 || window >= kStaleNanos) return true;
  *shortfall = "bucket " + bucket + " has " + std::to_string(info->Config->Replicas) +
               " replicas and a duplicate window of " + std::to_string(window / 1'000'000) +
               " ms: two runs could take the same record; it needs " +
               std::to_string(kStaleNanos / 1'000'000'000) + " s or more (nats stream edit KV_" +
               bucket + " --dupe-window 2m)";
  return false;
}

using StreamInfo = std::unique_ptr<jsStreamInfo, decltype(&jsStreamInfo_Destroy)>;

// The stream of `bucket` as the server has it now (its limits, its
// description, how many messages it holds) in `info`, left empty when
// there is none; `context` is of `bus`. NATS_NO_SERVER_SUPPORT when
// JetStream is off.
natsStatus LookUp(natsConnection* bus, jsCtx* context, const std::string& bucket,
                  StreamInfo* info) {
  std::string stream = "KV_" + bucket;
  jsStreamInfo* raw = nullptr;
  natsStatus s = Retrying(
      [&] {
        jsErrCode code = static_cast<jsErrCode>(0);
        natsStatus r = js_GetStreamInfo(&raw, context, stream.c_str(), nullptr, &code);
        // Nothing answers the JetStream API: it is off, which is an answer.
        return r == NATS_NO_RESPONDERS && code == JSNotEnabledErr ? NATS_NO_SERVER_SUPPORT : r;
      },
      bus);
  info->reset(raw);
  return s == NATS_NOT_FOUND ? NATS_OK : s;
}

std::string Age(int64_t nanos) {
  if (nanos % kNanosPerDay == 0) return std::to_string(nanos / kNanosPerDay) + " days";
  return std::to_string(nanos / 1'000'000'000) + " s";
}

// Whether a bucket it found has what the ledger needs; false, with what is
// wrong and the command that mends it in *shortfall, when not.
// No limit may evict an entry (a kept warning, a claim, the format mark),
// the main bucket must keep entries catchUpDays + 2 days and the companion
// for good, and an entry as large as `bus` carries must fit.
bool Suffices(natsConnection* bus, const std::string& bucket, const jsStreamInfo* info,
              bool companion, int64_t days, std::string* shortfall) {
  if (info == nullptr || info->Config == nullptr) return true;
  const jsStreamConfig& c = *info->Config;
  std::vector<std::pair<std::string, std::string>> wrong;  // what, the mend
  if (c.Discard == js_DiscardOld && c.MaxMsgs > 0) {
    wrong.push_back({"it evicts its oldest entries past max_msgs " + std::to_string(c.MaxMsgs) +
                         " (discard old)",
                     "--max-msgs=-1"});
  }
  if (c.Discard == js_DiscardOld && c.MaxBytes > 0) {
    wrong.push_back({"it evicts its oldest entries past max_bytes " +
                         std::to_string(c.MaxBytes) + " (discard old)",
                     "--max-bytes=-1"});
  }
  int64_t keep = days + 2;
  if (companion && c.MaxAge != 0) {
    wrong.push_back({"its entries expire after " + Age(c.MaxAge) + " (max_age), and the last pass "
                     "and format mark must not expire",
                     "--max-age=0"});
  } else if (!companion && c.MaxAge != 0 && c.MaxAge < keep * kNanosPerDay) {
    wrong.push_back({"its entries expire after " + Age(c.MaxAge) +
                         " (max_age), before catchUpDays + 2 = " + std::to_string(keep) + " days",
                     "--max-age=" + std::to_string(keep) + "d"});
  }
  int64_t room = natsConnection_GetMaxPayload(bus);
  if (c.MaxMsgSize > 0 && c.MaxMsgSize < room) {
    wrong.push_back({"it takes no entry over " + std::to_string(c.MaxMsgSize) +
                         " bytes (max_msg_size), less than a record may fill: the bus's "
                         "max_payload of " + std::to_string(room) + " bytes",
                     "--max-msg-size=-1"});
  }
  if (wrong.empty()) return true;
  std::string text = "bucket " + bucket + " cannot keep the ledger: ", mend;
  for (size_t i = 0; i < wrong.size(); ++i) {
    text += (i ? "; " : "") + wrong[i].first;
    mend += " " + wrong[i].second;
  }
  *shortfall = text + "; mend it with: nats stream edit KV_" + bucket + mend;
  return false;
}

// Whether a bucket and companion that bear no format mark are what a run
// cut while it created them leaves (1.2.0 marked the pair last, and only
// the run that made the bucket made the companion): both empty, and
// described as this program's or not at all. Anything else is another
// program's.
bool Unfinished(const jsStreamInfo* main, const jsStreamInfo* companion) {
  for (const jsStreamInfo* info : {main, companion}) {
    if (info == nullptr) continue;
    if (info->State.Msgs != 0) return false;
    const char* description = info->Config ? info->Config->Description : nullptr;
    if (description != nullptr && *description != '\0' && kFormat != description) return false;
  }
  return true;
}

// The buckets of a ledger as a run finds them.
struct Found {
  StreamInfo main{nullptr, &jsStreamInfo_Destroy};
  StreamInfo companion{nullptr, &jsStreamInfo_Destroy};
  kvStore* marks = nullptr;  // the companion, bound when it exists
  bool marked = false;       // its format mark is there
  bool foreign = false;      // of another program: left as it is
  bool directReads = true;   // the main bucket answers direct reads
  // Why they cannot be had: the operation and the reason (a failure), or
  // a shortfall alone.
  std::string what, why, shortfall;
};

// Looks at `bucket` and its companion on `bus` (`context` is of it),
// writing nothing. The main bucket is looked at before the mark, so that a
// run marking the pair and writing into it meanwhile is never taken for
// another program.
Found Survey(natsConnection* bus, jsCtx* context, const std::string& bucket,
             int64_t days = catchUpDays) {
  Found f;
  std::string companion = bucket + "_pass";
  const std::pair<const std::string*, StreamInfo*> looks[] = {{&bucket, &f.main},
                                                               {&companion, &f.companion}};
  for (auto [look, info] : looks) {
    natsStatus s = LookUp(bus, context, *look, info);
    if (s != NATS_OK) {
      std::tie(f.what, f.why) = Stop("bind " + *look, s);
      return f;
    }
  }
  std::optional<std::string> format;
  if (f.companion) {
    natsStatus s =
        Retrying([&] { return js_KeyValue(&f.marks, context, companion.c_str()); }, bus);
    if (s == NATS_OK) s = ReadMark(bus, f.marks, &format);
    if (s != NATS_OK && s != NATS_NOT_FOUND) {
      std::tie(f.what, f.why) = Stop("get " + companion + " format", s);
      return f;
    }
  }
  f.marked = format && *format == kFormat;
  f.foreign = format ? !f.marked : !Unfinished(f.main.get(), f.companion.get());
  if (f.foreign) return f;
  std::string lacks[3];
  bool holds[3] = {Suffices(bus, bucket, f.main.get(), false, days, &lacks[0]),
                   Suffices(bus, companion, f.companion.get(), true, days, &lacks[1]),
                   !f.main || WindowHolds(bucket, f.main.get(), &lacks[2])};
  for (int i = 0; i < 3; ++i) {
    if (!holds[i]) f.shortfall += (f.shortfall.empty() ? "" : "; ") + lacks[i];
  }
  if (f.main) f.directReads = f.main->Config->AllowDirect;
  return f;
}

// Creates `bucket`, marked in its description as this program's in the
// same operation, so that a run cut right after leaves it recognisable.
// On a single server JetStream refuses more than one replica, and its
// reason is said. Nothing, with the stop's message in *err, on failure.
kvStore* Create(const std::string& bucket, int64_t ttlNanos, bool companion, std::string* err) {
  std::string description(kFormat);
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = bucket.c_str();
  config.Description = description.c_str();
  config.History = 1;
  config.TTL = ttlNanos;  // nanoseconds, as the stream's MaxAge
  config.Replicas = replicas;
  kvStore* kv = nullptr;
  // Made again with the same settings, it is the same: a creation whose
  // answer was lost is simply repeated.
  natsStatus s = Retrying([&] { return js_CreateKeyValue(&kv, js, &config); });
  if (s == NATS_OK) return kv;
  // Taken before the look below clears it: the server's reason.
  auto [what, why] = Stop("create " + bucket + " with " + std::to_string(replicas) + " replicas", s);
  // Another run made it, otherwise, between the look and the creation.
  StreamInfo info(nullptr, &jsStreamInfo_Destroy);
  if (LookUp(Nats, js, bucket, &info) == NATS_OK && info) {
    if (std::string shortfall;
        !Suffices(Nats, bucket, info.get(), companion, catchUpDays, &shortfall)) {
      *err = "ledger " + shortfall;
      return nullptr;
    }
    s = Retrying([&] { return js_KeyValue(&kv, js, bucket.c_str()); });
    if (s == NATS_OK) return kv;
    *err = Unanswered("bind " + bucket, s);
    return nullptr;
  }
  *err = Failure(what, why);
  return nullptr;
}

// ledger.replicas; nothing, with the stop's message in `problem`, when it
// is no whole number from 1 to 5.
std::optional<int> ReplicasSetting(std::string* problem) {
  YAML::Node node = GetNode("ledger.replicas");
  if (!node.IsDefined() || node.IsNull()) return 1;
  std::optional<int64_t> value = WholeNumberSetting(node, 1, 5);
  if (!value) {
    *problem = "ledger.replicas must be a whole number from 1 to 5, not \"" + WrittenValue(node) + "\"";
    return std::nullopt;
  }
  return static_cast<int>(*value);
}

// For buckets of which one or both do not exist yet: whether the run can
// create them with `count` replicas; if not, false with why in *err.
// Whether the bus is a cluster is read from the stream of the one that
// exists (a single server gives no cluster), else from the INFO line of
// the server of `bus`.
bool CanCreate(natsConnection* bus, const std::string& bucket, const Found& found, int count,
               std::string* err) {
  if (count == 1) return true;
  const jsStreamInfo* info = found.main ? found.main.get() : found.companion.get();
  bool clustered = false;
  std::string problem;
  if (info != nullptr) {
    clustered = info->Cluster != nullptr;
  } else if (!ServerInCluster(bus, &clustered, &problem)) {
    *err = "bucket " + bucket + ": cannot tell whether the bus is a cluster (" + problem + ")";
    return false;
  }
  if (!clustered) {
    *err = "bucket " + bucket + " cannot be created with " + std::to_string(count) +
           " replicas: the bus is a single server, not a cluster";
    return false;
  }
  return true;
}

// Whether the run can go on with buckets found so; if not, false with why
// in *err: the look failed, they are another program's, or their limits
// would lose entries.
bool FoundUsable(const Found& found, std::string* err) {
  if (!found.what.empty()) {
    *err = Failure(found.what, found.why);
  } else if (found.foreign) {
    *err = "ledger bucket " + name + " holds no equipwatch ledger; it is left as it is";
  } else if (!found.shortfall.empty()) {
    *err = "ledger " + found.shortfall;
  } else {
    return true;
  }
  return false;
}

// For a dry run or a report: binds the buckets if they exist, creating and
// writing nothing; without them the run counts as without a ledger. The
// server's clock is not measured (that takes a write): claims are aged by
// this host's clock.
bool BindToRead(bool* bound, std::string* err) {
  Found found = Survey(Nats, js, name);
  bool usable = true;
  if (!found.what.empty() || found.foreign) {
    usable = FoundUsable(found, err);
  } else if (Mode == RunMode::kDryRun) {
    // What would stop the run stops its rehearsal (a report only reads).
    std::string shortfall = found.shortfall;
    if (shortfall.empty() && !found.main && !CanCreate(Nats, name, found, replicas, &shortfall)) {
      usable = false;
    }
    if (!shortfall.empty()) {
      *err = "ledger " + shortfall;
      usable = false;
    }
  }
  if (!usable) {
    kvStore_Destroy(found.marks);
    return false;
  }
  // None yet, or one a cut run left unfinished that the next run
  // finishes: the run counts as without a ledger.
  if (!found.main || !found.marked) {
    kvStore_Destroy(found.marks);
    return true;
  }
  pass = found.marks;
  direct = found.directReads;
  natsStatus s = Retrying([&] { return js_KeyValue(&warnings, js, name.c_str()); });
  if (s != NATS_OK) {
    *err = Unanswered("bind " + name, s);
    return false;
  }
  BindWatched();
  serverOffsetNanos = WallNanos() - MonotonicNanos();
  bucket_store::bound = true;
  *bound = true;
  return true;
}

// Notes the server's clock against the monotonic one: the time at which the
// server stored an entry of this run, less half the round trip.
bool MeasureServerClock(std::string* err) {
  std::string key = "t." + runId;
  int64_t before = MonotonicNanos();
  if (!TryPut(warnings, key, runId, err)) return false;
  int64_t after = MonotonicNanos();
  Entry e(nullptr, &kvEntry_Destroy);
  if (!TryGet(warnings, key, &e, err)) return false;
  // A replica that answers direct reads may not hold the write yet.
  for (int attempt = 0; !e && attempt < 100; ++attempt) {
    nats_Sleep(20);
    if (!TryGet(warnings, key, &e, err)) return false;
  }
  if (!e) {
    *err = Failure("read " + key, Detail(NATS_NOT_FOUND));
    return false;
  }
  serverOffsetNanos = kvEntry_Created(e.get()) - (before + after) / 2;
  kvStore_Delete(warnings, key.c_str());
  return true;
}

// Marks the pair as a ledger, last: the format entry created only if
// absent. One made meanwhile by another run finishing the same pair is
// looked at as any other; one gone again by then is made anew.
bool Mark(std::string* err) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    natsStatus s = Retrying([&] {
      return kvStore_Create(nullptr, pass, "format", kFormat.data(), static_cast<int>(kFormat.size()));
    });
    if (s == NATS_OK) return true;
    if (s != NATS_ERR || !Answered(s)) {
      *err = Unanswered("mark " + name + "_pass", s);
      return false;
    }
    std::optional<std::string> mark;
    if (s = ReadMark(Nats, pass, &mark); s != NATS_OK) {
      *err = Unanswered("get format", s);
      return false;
    }
    if (!mark) continue;
    if (*mark == kFormat) return true;
    break;
  }
  *err = "ledger bucket " + name + " holds no equipwatch ledger; it is left as it is";
  return false;
}

}  // namespace
}  // namespace bucket_store

using namespace bucket_store;

bool PrepareBucket(const std::string& bucket, int64_t days, std::string* err) {
  name = bucket;
  catchUpDays = days;
  std::optional<int> count = ReplicasSetting(err);
  if (!count) return false;
  replicas = *count;
  return true;
}

bool BucketPrepared() { return !name.empty(); }

bool BucketUsable(natsConnection* bus, const std::string& bucket, int64_t days,
                  std::string* err) {
  std::optional<int> count = ReplicasSetting(err);
  if (!count) return false;
  jsCtx* context = nullptr;
  natsStatus s = natsConnection_JetStream(&context, bus, nullptr);
  if (s != NATS_OK) {
    *err = "JetStream: " + Detail(s);
    return false;
  }
  Found found = Survey(bus, context, bucket, days);
  std::string problem;
  if (!found.what.empty()) {
    problem = "bucket " + bucket + ": " + found.why;
  } else if (found.foreign) {
    problem = "bucket " + bucket + " holds no equipwatch ledger";
  } else if (!found.shortfall.empty()) {
    problem = found.shortfall;
  } else if (!found.main) {
    CanCreate(bus, bucket, found, *count, &problem);  // else the first run creates it
  }
  kvStore_Destroy(found.marks);
  jsCtx_Destroy(context);
  *err = problem;
  return problem.empty();
}

bool BindBucket(bool* bound, std::string* err) {
  *bound = false;
  char hostname[256] = {};
  gethostname(hostname, sizeof hostname - 1);
  host = hostname;
  std::random_device random;
  char id[24];
  snprintf(id, sizeof id, "r%08x%08x", random(), random());
  runId = id;
  if (!OpenJetStream(&js, OnAck, err)) return false;
  if (LedgerReadOnly()) return BindToRead(bound, err);
  Found found = Survey(Nats, js, name);
  if (!FoundUsable(found, err)) return false;
  // What a first run, or one cut while it made them, did not make is made
  // now: the bucket, its companion, and last the mark that makes them a
  // ledger.
  pass = found.marks;
  if (!found.main) {
    if (!(warnings = Create(name, (catchUpDays + 2) * kNanosPerDay, false, err))) return false;
  } else {
    natsStatus s = Retrying([&] { return js_KeyValue(&warnings, js, name.c_str()); });
    if (s != NATS_OK) {
      *err = Unanswered("bind " + name, s);
      return false;
    }
  }
  if (!pass && !(pass = Create(name + "_pass", 0, true, err))) return false;
  if (!found.marked && !Mark(err)) return false;
  direct = found.directReads;
  bucket_store::bound = true;
  BindWatched();
  if (!MeasureServerClock(err)) return false;
  AddSafePointHook(WaitForDelivered);
  *bound = true;
  return true;
}
