// A warning service for tests and demos: answers requests on "AddWarning",
// writes each record it receives as one JSON line, and replies.
//
//   warning-service --server nats://127.0.0.1:4222 [--out FILE] [--raw FILE]
//                   [--reply TEXT | --empty | --silent] [--delay MS]
//                   [--ready FILE]
//
// --raw writes the received bytes of each record as one line of hex; --silent
// never replies; --delay waits MS milliseconds before replying; --ready
// creates FILE once the subscription is in place. Ends on SIGINT or SIGTERM.

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "util/natsUtil.h"

namespace {

// A signal handler may portably write only a few kinds of object, and this is one; `volatile`
// makes the main loop read it afresh on each pass.
volatile std::sig_atomic_t stopping = 0;

void Stop(int) { stopping = 1; }

// Control characters are escaped, so a line break inside a field can't split a record over two
// lines. Bytes from 0x80 up pass through as they are, which keeps UTF-8 text readable; reading
// them as unsigned stops them from counting as below 0x20.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Uses UTC whatever the local zone, with nine fraction digits: 0 s and 5 ns give
// 1970-01-01T00:00:00.000000005Z.
std::string Rfc3339(const timespec& t) {
  struct tm utc;
  time_t seconds = t.tv_sec;
  gmtime_r(&seconds, &utc);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  // `n` excludes the terminating zero, so the fraction overwrites it and continues the same
  // string.
  snprintf(buf + n, sizeof buf - n, ".%09ldZ", static_cast<long>(t.tv_nsec));
  return buf;
}

// The tests compare this output as text, so a change to key order or spacing must also be made in
// their expected JSON.
std::string Json(const T_Warning& w) {
  std::string admin = "null";
  // An absent list prints as `null`, an empty one as `[]`, and 3 and 7 as `[3,7]`.
  if (w.T_ToAdmin) {
    admin = "[";
    for (size_t i = 0; i < w.T_ToAdmin->size(); ++i) {
      admin += (i ? "," : "") + std::to_string((*w.T_ToAdmin)[i]);
    }
    admin += "]";
  }
  return "{\"T_tp\":" + std::to_string(w.T_tp) +
         ",\"T_sn\":" + JsonString(w.T_sn) +
         ",\"T_D_name\":" + JsonString(w.T_D_name) +
         ",\"T_id\":" + std::to_string(w.T_id) +
         ",\"T_DS_name\":" + JsonString(w.T_DS_name) +
         ",\"T_Remark\":" + JsonString(w.T_Remark) +
         ",\"T_Ut\":\"" + Rfc3339(w.T_Ut) + "\",\"T_ToAdmin\":" + admin +
         ",\"T_State\":" + std::to_string(w.T_State) + "}\n";
}

std::string Hex(const char* data, int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < size; ++i) {
    // A negative `char` would give a negative index into the digits, hence the conversion before
    // shifting.
    unsigned char c = static_cast<unsigned char>(data[i]);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out + "\n";
}

// A null file means the output was not asked for, as with `raw` when `--raw` is absent. Flushing
// each time lets a reader see the record while the service is still running.
void Append(FILE* f, const std::string& text) {
  if (f == nullptr) return;
  fwrite(text.data(), 1, text.size(), f);
  fflush(f);
}

[[noreturn]] void Usage() {
  fprintf(stderr,
          "usage: warning-service --server URL [--out FILE] [--raw FILE] "
          "[--reply TEXT | --empty | --silent] [--delay MS] [--ready FILE]\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, outPath, rawPath, readyPath, reply = "ok";
  bool silent = false;
  long delayMs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances the loop's own `i`, so the option's value is not parsed as an option next. A
    // missing value ends in `Usage`.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (arg == "--server") server = value();
    else if (arg == "--out") outPath = value();
    else if (arg == "--raw") rawPath = value();
    else if (arg == "--ready") readyPath = value();
    else if (arg == "--reply") reply = value();
    else if (arg == "--empty") reply.clear();
    else if (arg == "--silent") silent = true;
    else if (arg == "--delay") delayMs = std::stol(value());
    else Usage();
  }
  if (server.empty()) Usage();

  // Append mode keeps the lines of earlier runs.
  FILE* out = outPath.empty() ? stdout : fopen(outPath.c_str(), "a");
  FILE* raw = rawPath.empty() ? nullptr : fopen(rawPath.c_str(), "a");
  if (out == nullptr || (!rawPath.empty() && raw == nullptr)) {
    perror("warning-service: open output");
    return 2;
  }

  natsOptions* opts = nullptr;
  natsConnection* conn = nullptr;
  natsSubscription* sub = nullptr;
  // Each step runs only if the one before succeeded, so `s` keeps the first failure for the
  // message below.
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, server.c_str());
  // Replies go out at once instead of waiting for the background flush.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  if (s == NATS_OK) s = natsConnection_Connect(&conn, opts);
  if (s == NATS_OK) s = natsConnection_SubscribeSync(&sub, conn, kWarningSubject);
  // Waits for the server's answer, so the subscription is known there before the ready file tells
  // others to start sending.
  if (s == NATS_OK) s = natsConnection_Flush(conn);
  if (s != NATS_OK) {
    fprintf(stderr, "warning-service: %s\n", natsStatus_GetText(s));
    return 2;
  }
  // Handlers go in before the ready file appears, so whoever waits for that file can stop the
  // service through the normal cleanup.
  signal(SIGINT, Stop);
  signal(SIGTERM, Stop);
  if (!readyPath.empty()) fclose(fopen(readyPath.c_str(), "w"));

  while (!stopping) {
    natsMsg* msg = nullptr;
    // The 100 ms limit is what lets an idle loop notice `stopping`; a time-out is therefore normal
    // and leaves no message to free.
    s = natsSubscription_NextMsg(&msg, sub, 100);
    if (s == NATS_TIMEOUT) continue;
    if (s != NATS_OK) break;
    // The data belongs to `msg` and is valid only until `natsMsg_Destroy`.
    const char* data = natsMsg_GetData(msg);
    int size = natsMsg_GetDataLength(msg);
    T_Warning warning;
    if (DecodeWarning(data, static_cast<size_t>(size), &warning)) {
      Append(out, Json(warning));
    } else {
      Append(out, "{\"error\":\"undecodable record\",\"bytes\":" +
                      std::to_string(size) + "}\n");
    }
    // Both outputs are written before the reply, so a client that has its answer can already find
    // the record. Undecodable messages are logged and answered too.
    Append(raw, Hex(data, size));
    // A message published without a reply subject is recorded but gets no answer.
    if (!silent && natsMsg_GetReply(msg) != nullptr) {
      if (delayMs > 0) {
        // This blocks the whole loop: later messages queue up, and two requests sent together with
        // a delay of 4000 are answered after about 4 and 8 seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      }
      natsConnection_Publish(conn, natsMsg_GetReply(msg), reply.data(),
                             static_cast<int>(reply.size()));
    }
    natsMsg_Destroy(msg);
  }
  // Released in reverse order of creation, the subscription before the connection it belongs to.
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(conn);
  natsOptions_Destroy(opts);
  return 0;
}
