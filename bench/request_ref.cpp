// Reference for warnings: COUNT bare requests on "AddWarning" with a payload
// of SIZE bytes, each waiting for its reply, over a default connection.
//   request_ref URL COUNT SIZE
#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  natsConnection* conn = nullptr;
  if (natsConnection_ConnectTo(&conn, argv[1]) != NATS_OK) return 2;
  int count = atoi(argv[2]);
  std::string payload(static_cast<size_t>(atoi(argv[3])), 'x');
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, conn, "AddWarning", payload.data(),
                               static_cast<int>(payload.size()), 3000) != NATS_OK) {
      ++failed;
    }
    natsMsg_Destroy(reply);
  }
  fprintf(stderr, "%d requests, %d failed\n", count, failed);
  return failed ? 1 : 0;
}
