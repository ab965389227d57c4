// TLS to the database and the bus, the bus's ways of authenticating, and
// secrets kept in files, on real servers with certificates made here.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <regex>
#include <string>

#include "harness.h"

namespace {

// An nkey user made here (Debian 12 has no nkey tool): an Ed25519 pair by
// openssl, the public key and the seed encoded as NATS encodes them, a
// prefix, the key, a CRC-16 (XMODEM, little-endian) and base32 without
// padding.
struct NKey {
  // Both are the base32 text that goes into settings and seed files, not raw key bytes.
  std::string publicKey, seed;
};

// Turns bytes into base32 digits, five bits at a time from the top. The single byte 0xA0 is
// 10100000: its first five bits are 20, giving U, and the remaining 000 is filled up to 00000,
// giving A, so the result is "UA".
std::string Base32(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  // Taken as unsigned: a byte of 0x80 or more held in a signed char would be sign-extended and
  // overwrite the bits still waiting in buffer.
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    // At most 4 bits wait when a byte comes in, so there are never more than 12 to serve. Bits
    // already written stay in buffer above them; the mask with 31 hides them, and later shifts
    // push them out.
    while (bits >= 5) {
      out += kDigits[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Leftover bits are moved to the top of one last digit and filled with zeros. A public key is 1
  // + 32 + 2 bytes, 280 bits, and needs no such digit; a seed is 2 + 32 + 2 bytes, 288 bits, and
  // ends with one that carries 3 bits.
  if (bits > 0) out += kDigits[(buffer << (5 - bits)) & 31];
  return out;
}

// Appends the checksum of raw to raw and encodes the whole. The argument is a copy, so the
// caller's bytes stay as they were, and the prefix must already be in front because the checksum
// covers it too.
std::string WithCrc(std::string raw) {
  uint16_t crc = 0;
  for (unsigned char b : raw) {
    crc ^= static_cast<uint16_t>(b << 8);
    // One bit a turn, the highest first: when it is set, the shift pushes it out and the
    // polynomial is mixed in. Both branches end as 16 bits, so nothing above them is carried into
    // the next turn.
    for (int i = 0; i < 8; ++i) crc = crc & 0x8000 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
  }
  // The low byte goes first: a checksum of 0x1234 is appended as 34 12. This must come after the
  // loop, which would otherwise run over the checksum's own bytes.
  raw += static_cast<char>(crc & 0xff);
  raw += static_cast<char>(crc >> 8);
  return Base32(raw);
}

// Makes a fresh pair on each call. The JobDir serves only as a scratch directory with a shell, and
// the key files are read back before it goes away at the end of the function.
NKey MakeNKey() {
  JobDir shell;
  // With set -e the first openssl command to fail ends the script, so the status below covers all
  // three and not just the last.
  RunResult r = shell.RunScript(
      "set -e; openssl genpkey -algorithm ed25519 -out k.pem; "
      "openssl pkey -in k.pem -outform DER -out private.der; "
      "openssl pkey -in k.pem -pubout -outform DER -out public.der");
  // A throw, since the function has to return a key: going on would take the last 32 bytes of
  // files that may not have been written.
  if (r.status != 0) throw std::runtime_error("openssl: " + r.err);
  // Both DER forms end in the 32 bytes of the key.
  std::string privateDer = ReadFile(shell.File("private.der"));
  std::string publicDer = ReadFile(shell.File("public.der"));
  // The prefixes sit in the upper five bits because base32 takes five bits a digit, so each one
  // alone fixes the first letter: 20 gives U for a user, 18 gives S for a seed.
  constexpr unsigned char kUser = 20 << 3, kSeed = 18 << 3;
  NKey key;
  key.publicKey = WithCrc(std::string(1, static_cast<char>(kUser)) + publicDer.substr(publicDer.size() - 32));
  std::string seed;
  // A seed carries two prefixes packed into two bytes: its own five bits, then the user's eight.
  // Here that is 144 | 5 = 149 and then 0, in bits 10010 10100 and zeros, which reads as "SU" at
  // the start of the text.
  seed += static_cast<char>(kSeed | (kUser >> 5));
  seed += static_cast<char>((kUser & 31) << 3);
  key.seed = WithCrc(seed + privateDer.substr(privateDer.size() - 32));
  return key;
}

// No secret in anything a run writes.
void ExpectNoSecret(const JobDir& job, const RunResult& r, const std::string& secret) {
  // The secret must not be empty, because an empty string is found in any text and the check would
  // fail.
  EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(job.File("log.txt")).find(secret), std::string::npos);
  // Callers set metrics.path to run.prom beforehand, so this name has to stay the same as the one
  // in their settings.
  EXPECT_EQ(ReadFile(job.File("run.prom")).find(secret), std::string::npos);
}

// Gives each test a new database of demo devices on the shared MariaDB server, so what one test's
// runs do to its data cannot reach another, and the certificates that are made once and shared.
class CredentialsTest : public testing::Test {
 protected:
  MariaDb& db_ = SharedDb();
  // Filled by a method that uses db_, so db_ has to be declared above it: members are initialised
  // in the order of their declaration.
  std::string dbname_ = NewDemoDb();
  Certificates& certs_ = SharedCertificates();

  // The name comes back only after the devices are loaded, so a job can be pointed at the database
  // at once.
  std::string NewDemoDb() {
    std::string name = db_.NewDeviceDb();
    LoadDemoDevices(db_, name);
    return name;
  }
};

// The bus with a token, a user and password, and mutual TLS: the job
// connects with the right credentials, is refused with wrong or none, and
// no secret reaches its output, log or metrics.
TEST_F(CredentialsTest, BusAuthentication) {
  // Two servers, because each knows one way of authenticating. Neither needs JetStream here, as no
  // case keeps its ledger in a bucket.
  NatsServer tokenServer(0, {}, false, "authorization { token: \"t0ken-s3cret\" }\n");
  NatsServer userServer(0, {}, false,
                        "authorization { user: ew, password: \"pa55-s3cret\" }\n");
  // The settings lines go under nats: and so carry two spaces of indent. The files are written
  // into the job's directory under the relative names the settings use. The secret is the text to
  // look for afterwards; in the wrong cases it is the wrong value, which must not leak either.
  const struct {
    const char* name;
    const NatsServer* server;
    std::string settings;
    std::map<std::string, std::string> files;
    int status;
    std::string secret;
  } cases[] = {
      {"token", &tokenServer, "  token: t0ken-s3cret\n", {}, 0, "t0ken-s3cret"},
      {"token from a file", &tokenServer, "  tokenFile: token.txt\n", {{"token.txt", "t0ken-s3cret\n"}}, 0,
       "t0ken-s3cret"},
      {"a wrong token", &tokenServer, "  token: wr0ng-t0ken\n", {}, 2, "wr0ng-t0ken"},
      {"no token", &tokenServer, "", {}, 2, "t0ken-s3cret"},
      {"user and password", &userServer, "  user: ew\n  password: pa55-s3cret\n", {}, 0, "pa55-s3cret"},
      {"user and password file", &userServer, "  user: ew\n  passwordFile: pw\n", {{"pw", "pa55-s3cret\n"}}, 0,
       "pa55-s3cret"},
      {"a wrong password", &userServer, "  user: ew\n  password: wr0ng-pa55\n", {}, 2, "wr0ng-pa55"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job(db_, dbname_, c.server->Url());
    std::string config = ReadFile(job.File("config.yaml"));
    // Puts the extra lines right after the section's heading, so they become its first keys. The
    // replacement is a regex format string in which $ has a meaning of its own, so settings passed
    // this way must not contain one.
    config = std::regex_replace(config, std::regex("nats:\n"), "nats:\n" + c.settings);
    WriteFile(job.File("config.yaml"), config + "metrics:\n  path: run.prom\n");
    // The file's text ends in a newline while the server's token has none, so a run that ends with
    // 0 shows the newline is not taken as part of the secret.
    for (const auto& [name, text] : c.files) WriteFile(job.File(name), text);
    RunResult r = job.Run();
    // No warning service listens on these servers, so 0 stands for a connection made and a run
    // finished, not for warnings delivered.
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 2) {
      // The message is the same for a wrong token, a missing one and a wrong password: the run's
      // standard error does not tell which it was.
      EXPECT_EQ(r.err, "nats 连接失败！\n");
    } else {
      EXPECT_NE(r.out.find("nats OK！"), std::string::npos);
    }
    ExpectNoSecret(job, r, c.secret);
  }
}

// Lets the server know the first key alone. The second is just as well formed, so its refusal
// comes from the server's list of users and not from a key that could not be read.
TEST_F(CredentialsTest, BusNKey) {
  NKey user = MakeNKey(), other = MakeNKey();
  // Tests the encoding above before it is relied on: if the prefixes were packed wrongly, the
  // failure would show here instead of as a puzzling refusal by the server.
  ASSERT_EQ(user.publicKey[0], 'U');
  ASSERT_EQ(user.seed.substr(0, 2), "SU");
  NatsServer server(0, {}, false, "authorization { users: [ { nkey: \"" + user.publicKey + "\" } ] }\n");
  // The loop runs over addresses, so comparing with &user tells which pair this is, for the trace
  // and for the expected status.
  for (const NKey* key : {&user, &other}) {
    SCOPED_TRACE(key == &user ? "the user's key" : "another key");
    JobDir job(db_, dbname_, server.Url());
    std::string config = ReadFile(job.File("config.yaml"));
    WriteFile(job.File("config.yaml"),
              std::regex_replace(config, std::regex("nats:\n"),
                                 "nats:\n  nkey: " + key->publicKey + "\n  nkeySeedFile: user.nk\n") +
                  "metrics:\n  path: run.prom\n");
    // The public key stands in the settings, but the seed is given only by file, and the seed is
    // what must not show up in the output.
    WriteFile(job.File("user.nk"), key->seed + "\n");
    RunResult r = job.Run();
    EXPECT_EQ(r.status, key == &user ? 0 : 2) << r.out << r.err;
    ExpectNoSecret(job, r, key->seed);
  }
}

// The README's authorization block, as shipped: the job with the file
// ledger and with the bucket ledger, the service as the one subscriber.
TEST_F(CredentialsTest, BusAuthorizationAsShipped) {
  // Reads the file from the source tree, so an edit to the shipped block is tested as it stands;
  // only the two password placeholders are filled in. Renaming a placeholder there means changing
  // it here too.
  std::string conf = ReadFile(std::string(TEST_SOURCE_DIR) + "/share/nats-authorization.conf");
  conf = std::regex_replace(conf, std::regex("REPLACE-service-password"), "svc-pw");
  conf = std::regex_replace(conf, std::regex("REPLACE-equipwatch-password"), "ew-pw");
  // JetStream is on for the second round, whose ledger is a bucket on this same server.
  NatsServer server(0, {}, true, conf);
  WarningService service("warning-service:svc-pw@" + server.Url());
  // Both ledgers start empty, so each round sends the full set of demo warnings, the second one as
  // well, although the service has already had them from the first.
  for (const char* ledger : {"  path: ledger.db\n", "  bucket: equipwatch\n"}) {
    SCOPED_TRACE(ledger);
    JobDir job(db_, dbname_, server.Url());
    std::string config = ReadFile(job.File("config.yaml"));
    WriteFile(job.File("config.yaml"),
              std::regex_replace(config, std::regex("nats:\n"), "nats:\n  user: equipwatch\n  password: ew-pw\n") +
                  "ledger:\n" + ledger);
    RunResult r = job.Run();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Count(r.out, "AddWarning : ok"), static_cast<int>(kDemoWarnings)) << r.out;
    // The next day: the outbox read, the last pass moved, nothing again.
    RunResult next = job.Run(60, ClockAhead(1));
    EXPECT_EQ(next.status, 0) << next.out << next.err;
  }
  // A client with the job's credentials cannot take the service's place.
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, ("nats://equipwatch:ew-pw@" + server.Url()).c_str()), NATS_OK);
  natsSubscription* sub = nullptr;
  natsConnection_SubscribeSync(&sub, nc, "AddWarning");
  natsConnection_FlushTimeout(nc, 2000);
  natsMsg* msg = nullptr;
  EXPECT_NE(natsSubscription_NextMsg(&msg, sub, 500), NATS_OK);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
}

// A JWT chain as NATS accounts issue them, made here: operator, account
// and user nkeys by openssl, the three JWTs signed in turn (python3 for
// the JSON and base64), a server that trusts the operator, and the user's
// credentials file; and a user of an account the server does not know.
const char* kMakeJwtChain = R"PY(
import base64, json, subprocess, sys, os, struct
def crc16(data):
    crc=0
    for b in data:
        crc ^= b<<8
        for _ in range(8):
            crc = ((crc<<1)^0x1021) if crc & 0x8000 else crc<<1
            crc &= 0xffff
    return crc
def b32(raw): return base64.b32encode(raw).decode().rstrip('=')
def enc(prefix, raw):
    d=bytes([prefix])+raw
    return b32(d+struct.pack('<H',crc16(d)))
def encseed(prefix, raw):
    d=bytes([(18<<3)|(prefix>>5), (prefix&31)<<3])+raw
    return b32(d+struct.pack('<H',crc16(d)))
def key(name):
    subprocess.run(['openssl','genpkey','-algorithm','ed25519','-out',name+'.pem'],check=True)
    priv=subprocess.run(['openssl','pkey','-in',name+'.pem','-outform','DER'],capture_output=True,check=True).stdout[-32:]
    pub=subprocess.run(['openssl','pkey','-in',name+'.pem','-pubout','-outform','DER'],capture_output=True,check=True).stdout[-32:]
    return priv,pub
def b64u(b): return base64.urlsafe_b64encode(b).decode().rstrip('=')
def jwt(claims, signer):
    h=b64u(json.dumps({"typ":"JWT","alg":"ed25519-nkey"}).encode())
    c=b64u(json.dumps(claims).encode())
    msg=(h+'.'+c).encode()
    open('msg','wb').write(msg)
    sig=subprocess.run(['openssl','pkeyutl','-sign','-inkey',signer+'.pem','-rawin','-in','msg'],capture_output=True,check=True).stdout
    return h+'.'+c+'.'+b64u(sig)
O,A,U=14<<3,0,20<<3
op_priv,op_pub=key('op'); ac_priv,ac_pub=key('acc'); us_priv,us_pub=key('user')
opk=enc(O,op_pub); ack=enc(A,ac_pub); usk=enc(U,us_pub)
op=jwt({"jti":"OPJTI","iat":1700000000,"iss":opk,"name":"op","sub":opk,"nats":{"type":"operator","version":2}},'op')
lim={"subs":-1,"data":-1,"payload":-1,"imports":-1,"exports":-1,"wildcards":True,"conn":-1,"leaf":-1}
ac=jwt({"jti":"ACJTI","iat":1700000000,"iss":opk,"name":"acc","sub":ack,"nats":{"limits":lim,"default_permissions":{"pub":{},"sub":{}},"type":"account","version":2}},'op')
us=jwt({"jti":"USJTI","iat":1700000000,"iss":ack,"name":"u","sub":usk,"nats":{"pub":{},"sub":{},"subs":-1,"data":-1,"payload":-1,"type":"user","version":2}},'acc')
st_priv,st_pub=key('stray'); ot_priv,ot_pub=key('other')
otk=enc(U,ot_pub)
other=jwt({"jti":"OTJTI","iat":1700000000,"iss":enc(A,st_pub),"name":"o","sub":otk,"nats":{"pub":{},"sub":{},"subs":-1,"data":-1,"payload":-1,"type":"user","version":2}},'stray')
def creds(token, seed):
    return "-----BEGIN NATS USER JWT-----\n%s\n------END NATS USER JWT------\n\n-----BEGIN USER NKEY SEED-----\n%s\n------END USER NKEY SEED------\n"%(token,seed)
open('other.creds','w').write(creds(other, encseed(U,ot_priv)))
open('op.jwt','w').write(op)
open('server.conf','w').write('operator: "%s"\nresolver: MEMORY\nresolver_preload: {\n  %s: "%s"\n}\n'%(os.path.abspath('op.jwt'),ack,ac))
open('user.creds','w').write(creds(us, encseed(U,us_priv)))
open('user.seed','w').write(encseed(U,us_priv))
)PY";

// Runs the script to make the chain, starts a server that trusts its operator, and tries both
// credentials files. The one from the unknown account is signed correctly by that account, so what
// the server lacks is the account itself.
TEST_F(CredentialsTest, BusCredentialsFile) {
  // Declared before the server and so destroyed after it: the server's configuration names op.jwt
  // in this directory by its absolute path.
  TempDir keys;
  WriteFile(keys.File("make.py"), kMakeJwtChain);
  JobDir shell;
  // The script writes its files into the current directory, hence the cd. The path stands in
  // single quotes and must not contain one itself.
  RunResult made = shell.RunScript("cd '" + keys.path() + "' && python3 make.py");
  // Stops here if the script failed, because the server below needs the configuration it writes.
  ASSERT_EQ(made.status, 0) << made.err;
  NatsServer server(0, {}, false, ReadFile(keys.File("server.conf")));
  std::string seed = ReadFile(keys.File("user.seed"));
  for (const char* creds : {"user.creds", "other.creds"}) {
    SCOPED_TRACE(creds);
    JobDir job(db_, dbname_, server.Url());
    std::string config = ReadFile(job.File("config.yaml"));
    // The credentials file stays in the keys directory and is named by its full path, unlike the
    // token and seed files of the tests above, which lie beside config.yaml.
    WriteFile(job.File("config.yaml"),
              std::regex_replace(config, std::regex("nats:\n"),
                                 "nats:\n  credentialsFile: " + keys.File(creds) + "\n") +
                  "metrics:\n  path: run.prom\n");
    RunResult r = job.Run();
    EXPECT_EQ(r.status, std::string(creds) == "user.creds" ? 0 : 2) << r.out << r.err;
    ExpectNoSecret(job, r, seed);
    ExpectNoSecret(job, r, "eyJ");  // the start of every JWT
  }
}

// The server's verify setting makes the check mutual: the client must present a certificate that
// the test CA signed, while the job checks the server's. A case can therefore fail on either side,
// and both the run and --check must come to the same status.
TEST_F(CredentialsTest, BusTls) {
  NatsServer server(0, {}, true,
                    "tls {\n  cert_file: \"" + certs_.File("server.pem") + "\"\n  key_file: \"" +
                        certs_.File("server.key") + "\"\n  ca_file: \"" + certs_.File("ca.pem") +
                        "\"\n  verify: true\n}\n");
  // The tls lines have four spaces because they go under nats: and then tls:. In the cases of
  // another CA and of the system's CAs the client's certificate is good, so it is the job that
  // turns the server's certificate down.
  const struct {
    const char* name;
    std::string tls;
    int status;
    // The default lets a case leave this out, so that the bucket case alone has to name it.
    std::string extra = "";  // more settings
  } cases[] = {
      {"the CA and a client certificate", "    ca: " + certs_.File("ca.pem") + "\n    cert: " +
                                              certs_.File("client.pem") + "\n    key: " + certs_.File("client.key") + "\n",
       0},
      // The bucket ledger over the same connection.
      {"the CA, a client certificate and a bucket", "    ca: " + certs_.File("ca.pem") + "\n    cert: " +
                                                        certs_.File("client.pem") + "\n    key: " +
                                                        certs_.File("client.key") + "\n",
       0, "ledger:\n  bucket: overtls\n"},
      {"no client certificate", "    ca: " + certs_.File("ca.pem") + "\n", 2},
      {"another CA", "    ca: " + certs_.File("other.pem") + "\n    cert: " + certs_.File("client.pem") +
                         "\n    key: " + certs_.File("client.key") + "\n",
       2},
      {"the system's CAs", "    cert: " + certs_.File("client.pem") + "\n    key: " + certs_.File("client.key") + "\n",
       2},
      {"no TLS", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job(db_, dbname_, server.Url());
    // The "no TLS" case leaves the tls key out altogether instead of writing it with nothing
    // below.
    if (!c.tls.empty()) {
      std::string config = ReadFile(job.File("config.yaml"));
      WriteFile(job.File("config.yaml"), std::regex_replace(config, std::regex("nats:\n"), "nats:\n  tls:\n" + c.tls));
    }
    job.AddSettings(c.extra);
    RunResult r = job.Run();
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 0) {
      EXPECT_NE(r.out.find("nats OK！"), std::string::npos);
    }
    // --check tells a certificate that does not verify by the library's words.
    RunResult check = job.Run(60, {}, {"--check"});
    EXPECT_EQ(check.status, c.status) << check.out;
    if (c.status == 2) {
      // The newline in front ties "bus:" to the start of a line. The text stops at the bracket
      // because the library's reason after it differs from case to case.
      EXPECT_NE(check.out.find("\nbus: nats 连接失败！ ("), std::string::npos) << check.out;
    }
  }
}

// The database over TLS, to a user that must use it, in each mode.
TEST_F(CredentialsTest, DatabaseTls) {
  // A server of its own, started with a certificate: the shared one offers no TLS.
  MariaDb db({"--ssl-ca=" + certs_.File("ca.pem"), "--ssl-cert=" + certs_.File("server.pem"),
              "--ssl-key=" + certs_.File("server.key")});
  std::string name = db.NewDeviceDb();
  LoadDemoDevices(db, name);
  // REQUIRE SSL turns a plaintext connection away at login, so a run that ends with 0 must have
  // used TLS. The user is also given nothing but SELECT, so the run gets by with reading the
  // devices.
  db.Exec("CREATE USER 'tls'@'%' IDENTIFIED BY 'tls-s3cret' REQUIRE SSL; GRANT SELECT ON " + name +
          ".* TO 'tls'@'%'");
  NatsServer nats;
  WarningService service(nats.Url());
  const struct {
    const char* name;
    std::string host;
    std::string tls;
    int status;
  } cases[] = {
      {"no TLS settings: refused", "127.0.0.1", "", 2},
      {"off: refused", "127.0.0.1", "    mode: off\n", 2},
      {"required", "127.0.0.1", "    mode: required\n", 0},
      {"required with a client certificate", "127.0.0.1",
       "    mode: required\n    cert: " + certs_.File("client.pem") + "\n    key: " + certs_.File("client.key") + "\n",
       0},
      {"required with another CA", "127.0.0.1", "    mode: required\n    ca: " + certs_.File("other.pem") + "\n", 2},
      {"verify-ca", "127.0.0.1", "    mode: verify-ca\n    ca: " + certs_.File("ca.pem") + "\n", 0},
      {"verify-ca, a host the certificate does not name", "localhost",
       "    mode: verify-ca\n    ca: " + certs_.File("ca.pem") + "\n", 0},
      {"verify-ca with another CA", "127.0.0.1", "    mode: verify-ca\n    ca: " + certs_.File("other.pem") + "\n", 2},
      {"verify-ca with the system's CAs", "127.0.0.1", "    mode: verify-ca\n", 2},
      {"verify-identity", "127.0.0.1", "    mode: verify-identity\n    ca: " + certs_.File("ca.pem") + "\n", 0},
      {"verify-identity, a host the certificate does not name", "localhost",
       "    mode: verify-identity\n    ca: " + certs_.File("ca.pem") + "\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job(db, name, nats.Url());
    std::string config = ReadFile(job.File("config.yaml"));
    config = std::regex_replace(config, std::regex("username: ew"), "username: tls");
    // The password line is replaced and not added to: a password and a passwordFile together would
    // stop the run on its settings before it reached the database.
    config = std::regex_replace(config, std::regex("password: secret"), "passwordFile: db-password");
    config = std::regex_replace(config, std::regex("host: 127.0.0.1"), "host: " + c.host);
    if (!c.tls.empty()) config = std::regex_replace(config, std::regex("datasource:\n"), "datasource:\n  tls:\n" + c.tls);
    WriteFile(job.File("config.yaml"), config + "metrics:\n  path: run.prom\n");
    WriteFile(job.File("db-password"), "tls-s3cret\n");
    RunResult r = job.Run();
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 2) {
      // Every refusal gives this one line, whether the login, the CA or the host name was at
      // fault; the cause is left to --check below.
      EXPECT_EQ(r.err, "数据库连接失败，请检查！\n");
    }
    ExpectNoSecret(job, r, "tls-s3cret");
    // --check gives the library's reason.
    if (c.status == 2) {
      // Run only where the connection fails, since a connection that works has no reason to show.
      RunResult check = job.Run(60, {}, {"--check"});
      EXPECT_NE(check.out.find("database: 数据库连接失败，请检查！ ("), std::string::npos) << check.out;
      // The reason in brackets comes from the library, a text the program does not word itself, so
      // the password is looked for here once more.
      EXPECT_EQ(check.out.find("tls-s3cret"), std::string::npos);
    }
  }
}

// Settings that cannot both hold, and files that cannot be read: a fatal
// stop naming them, before anything connects.
TEST_F(CredentialsTest, SettingsThatCannotBeUsed) {
  // Up and reachable, so that a stop can only come from the settings and not from a bus that is
  // away.
  NatsServer nats;
  const struct {
    const char* name;
    // Lines are added to a working configuration that already holds datasource.password. That is
    // why the first case adds only a passwordFile to get its conflict.
    std::string datasource, bus;  // added under datasource: and nats:
    std::string want;             // standard error
  } cases[] = {
      {"a password and its file", "  passwordFile: pw\n", "",
       "datasource.password and datasource.passwordFile are both set: give the value or its file\n"},
      {"a missing file", "", "  tokenFile: no-such-file\n",
       "nats.tokenFile: cannot read no-such-file: No such file or directory\n"},
      {"a missing CA", "  tls:\n    mode: verify-ca\n    ca: no-ca.pem\n", "",
       "datasource.tls.ca: cannot read no-ca.pem: No such file or directory\n"},
      {"two ways to the bus", "", "  token: t\n  user: u\n  password: p\n",
       "nats: nats.user and nats.token are both set: the bus takes one way of authenticating\n"},
      {"a user without a password", "", "  user: u\n",
       "nats: nats.user needs nats.password or nats.passwordFile, and they need it\n"},
      {"a mode that is none", "  tls:\n    mode: verify\n", "",
       "datasource.tls.mode must be off, required, verify-ca or verify-identity, not \"verify\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job(db_, dbname_, nats.Url());
    std::string config = ReadFile(job.File("config.yaml"));
    config = std::regex_replace(config, std::regex("datasource:\n"), "datasource:\n" + c.datasource);
    config = std::regex_replace(config, std::regex("nats:\n"), "nats:\n" + c.bus);
    WriteFile(job.File("config.yaml"), config);
    // Written in every case, so that the first one stops on the conflict and not on a missing
    // file.
    WriteFile(job.File("pw"), "secret\n");
    RunResult r = job.Run();
    EXPECT_EQ(r.status, 2);
    // Compared whole, so a second complaint or a different wording fails the test. The empty
    // standard output below shows that the run did not get as far as its "nats OK！" line.
    EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(r.out, "");
  }
  // Credentials in the address beside a key of their own.
  JobDir job(db_, dbname_, "u:p@" + nats.Url());
  std::string config = ReadFile(job.File("config.yaml"));
  // The address was given to JobDir with a user and password in it, so adding a token is enough to
  // make two ways of authenticating.
  WriteFile(job.File("config.yaml"), std::regex_replace(config, std::regex("nats:\n"), "nats:\n  token: t\n"));
  RunResult r = job.Run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "nats: credentials in nats.url and nats.token are both set: the bus takes one way of authenticating\n");
}

}  // namespace

namespace {

// A setting that asks for TLS never falls back to plaintext: against a
// database and a bus that offer none, every mode but off stops the run
// before the pass, and --check names the reason.
TEST_F(CredentialsTest, TlsAskedOfServersWithoutIt) {
  // Neither this server nor the shared database offers TLS, which is the state the cases need.
  NatsServer& nats = SharedNats();
  WarningService service(nats.Url());
  // A CA file that exists and can be read, so those cases get past the settings and fail on the
  // connection itself.
  const std::string ca = certs_.File("ca.pem");
  // The two TLS columns are never both filled, so a failure belongs to one server. The reason is
  // kept per case because verify-identity is refused in other words than the other modes.
  const struct {
    const char* name;
    std::string datasourceTls, natsTls;  // under datasource.tls: and nats.tls:
    int status;
    std::string reason;  // in --check's line
  } cases[] = {
      {"no setting", "", "", 0, ""},
      {"off", "    mode: off\n", "", 0, ""},
      {"required", "    mode: required\n", "", 2, "database: 数据库连接失败，请检查！ (the server offers no TLS)"},
      {"required with a CA", "    mode: required\n    ca: " + ca + "\n", "", 2,
       "database: 数据库连接失败，请检查！ (the server offers no TLS)"},
      {"verify-ca", "    mode: verify-ca\n", "", 2, "database: 数据库连接失败，请检查！ (the server offers no TLS)"},
      {"verify-ca with a CA", "    mode: verify-ca\n    ca: " + ca + "\n", "", 2,
       "database: 数据库连接失败，请检查！ (the server offers no TLS)"},
      {"verify-identity", "    mode: verify-identity\n    ca: " + ca + "\n", "", 2,
       "database: 数据库连接失败，请检查！ (TLS/SSL error: SSL is required, but the server does not support it)"},
      {"the bus", "", "    ca: " + ca + "\n", 2, "Secure Connection not available)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job(db_, dbname_, nats.Url());
    std::string config = ReadFile(job.File("config.yaml"));
    if (!c.datasourceTls.empty()) {
      config = std::regex_replace(config, std::regex("datasource:\n"), "datasource:\n  tls:\n" + c.datasourceTls);
    }
    if (!c.natsTls.empty()) config = std::regex_replace(config, std::regex("nats:\n"), "nats:\n  tls:\n" + c.natsTls);
    WriteFile(job.File("config.yaml"), config);
    RunResult r = job.Run();
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 0) {
      // Counts the warning lines whatever their outcome: with no TLS asked for, the pass goes
      // through all the demo devices in plaintext.
      EXPECT_EQ(Count(r.out, "AddWarning : "), static_cast<int>(kDemoWarnings)) << r.out;
    } else {
      // Not a single warning line, so the run stopped before its pass instead of going on over
      // plaintext.
      EXPECT_EQ(r.out.find("AddWarning"), std::string::npos) << r.out;
      // Which message is due follows from the side that asked for TLS: an empty natsTls means it
      // was the database.
      EXPECT_EQ(r.err, c.natsTls.empty() ? "数据库连接失败，请检查！\n" : "nats 连接失败！\n");
    }
    RunResult check = job.Run(60, {}, {"--check"});
    EXPECT_EQ(check.status, c.status) << check.out;
    // The two cases that connect have no reason to look for.
    if (!c.reason.empty()) {
      EXPECT_NE(check.out.find(c.reason), std::string::npos) << check.out;
    }
  }
}

}  // namespace

namespace {

// A file that a setting names is read only up to a bound: a sparse file of
// 3 GB stops the run at once, naming the setting, in the run and in --check.
TEST_F(CredentialsTest, FilesPastTheBound) {
  NatsServer& nats = SharedNats();
  // The key is the setting's full name, which the message must begin with; the other two hold the
  // lines that set it to the oversized file.
  const struct {
    const char* key;
    std::string datasource, bus;  // added under datasource: and nats:
  } cases[] = {
      {"datasource.passwordFile", "  passwordFile: big\n", ""},
      {"nats.tokenFile", "", "  tokenFile: big\n"},
      {"nats.passwordFile", "", "  user: u\n  passwordFile: big\n"},
      {"datasource.tls.ca", "  tls:\n    mode: verify-ca\n    ca: big\n", ""},
      {"nats.tls.ca", "", "  tls:\n    ca: big\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    JobDir job(db_, dbname_, nats.Url());
    std::string config = ReadFile(job.File("config.yaml"));
    // The template's password has to go before a passwordFile is added, or the run would stop on
    // the two being set together and never open the file. The bus cases keep it, as their
    // datasource is left alone.
    config = std::regex_replace(config, std::regex("password: secret\n"), c.datasource.empty() ? "password: secret\n" : "");
    config = std::regex_replace(config, std::regex("datasource:\n"), "datasource:\n" + c.datasource);
    config = std::regex_replace(config, std::regex("nats:\n"), "nats:\n" + c.bus);
    WriteFile(job.File("config.yaml"), config);
    WriteFile(job.File("big"), "");
    // Truncating upwards gives the file its length without writing data, so it takes up almost no
    // disk space. The int64_t matters: 3 << 30 is 3,221,225,472, more than a 32-bit int can hold.
    ASSERT_EQ(truncate(job.File("big").c_str(), int64_t{3} << 30), 0);
    // One text for both runs: the run writes it to standard error as it is, --check to standard
    // output after "settings: ". The file is named as the setting has it, "big", not by its full
    // path.
    std::string want = std::string(c.key) + ": cannot read big: larger than 1 MiB";
    RunResult r = job.Run(10);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, want + "\n");
    RunResult check = job.Run(10, {}, {"--check"});
    EXPECT_EQ(check.status, 2);
    EXPECT_EQ(check.out, "settings: " + want + "\n");
  }
}

}  // namespace

namespace {

// A bus user that may not publish on AddWarning, or not subscribe to its
// reply inbox: the first request shows the server's refusal, the rest fail
// at once (or are kept, with the ledger), log.txt says it once, and the
// bucket and --check say what they can see.
TEST_F(CredentialsTest, BusUserRefusedItsSubjects) {
  // Each user lacks one thing. nopub may not publish the warning, nosub may not listen for the
  // reply, and nokv may publish AddWarning but nothing else, which shuts it out of the JetStream
  // requests a bucket needs. JetStream is on so that nokv's failure is one of permission.
  NatsServer server(0, {}, true,
                    "authorization {\n  users: [\n"
                    "    { user: service, password: svc, permissions: { subscribe: \"AddWarning\" } }\n"
                    "    { user: nopub, password: pw, permissions: { publish: { deny: \"AddWarning\" } } }\n"
                    "    { user: nosub, password: pw, permissions: { subscribe: { deny: \"_INBOX.>\" } } }\n"
                    "    { user: nokv, password: pw, permissions: { publish: \"AddWarning\" } }\n"
                    "  ]\n}\n");
  WarningService service("service:svc@" + server.Url());
  // nopub comes twice, without a ledger and with a file ledger, because refused warnings are lost
  // in the first case and kept in the second.
  const struct {
    const char* user;
    std::string ledger;  // settings under ledger:
    std::string refusal, check;  // the console's refusal, --check's bus or ledger line
  } cases[] = {
      {"nopub", "", "Permissions Violation for Publish to \"AddWarning\"", "bus: ok"},
      {"nopub", "  path: ledger.db\n", "Permissions Violation for Publish to \"AddWarning\"", "bus: ok"},
      {"nosub", "", "Permissions Violation for Subscription to \"_INBOX.",
       "bus: reply inbox: Permissions Violation for Subscription to \"_INBOX."},
      {"nokv", "  bucket: equipwatch\n", "Permissions Violation for Publish to \"$JS.API.",
       "ledger: bucket equipwatch: Permissions Violation for Publish to \"$JS.API."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.ledger);
    JobDir job(db_, dbname_, server.Url());
    std::string config = ReadFile(job.File("config.yaml"));
    config = std::regex_replace(config, std::regex("nats:\n"), "nats:\n  user: " + std::string(c.user) + "\n  password: pw\n");
    // The ledger heading is written only when there is something to put under it.
    WriteFile(job.File("config.yaml"),
              config + "metrics:\n  path: run.prom\n" + (c.ledger.empty() ? "" : "ledger:\n" + c.ledger));
    // The service lives through all the cases and its records add up, so each case counts from
    // here.
    size_t received = service.Records().size();
    // Timed because the point is that a refusal is remembered: if each warning waited for its own
    // reply, the run would last many times longer than with a single wait.
    auto start = std::chrono::steady_clock::now();
    RunResult r = job.Run();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string log = ReadFile(job.File("log.txt"));
    if (c.ledger.find("bucket") != std::string::npos) {
      // The bucket cannot be bound: the run stops before its pass.
      EXPECT_EQ(r.status, 2);
      // rfind from position 0 asks whether the text starts with this, leaving the rest of the
      // server's message open.
      EXPECT_EQ(r.err.rfind("ledger bucket equipwatch: bind equipwatch: " + c.refusal, 0), 0u) << r.err;
    } else {
      // Warnings that the bus refuses do not fail the run: it still ends with 0, and the refusal
      // shows in its lines, its log and its metrics.
      EXPECT_EQ(r.status, 0) << r.err;
      // Every warning's line shows the refusal; only the first waited.
      EXPECT_EQ(Count(r.out, "天" + c.refusal), static_cast<int>(kDemoWarnings)) << r.out;
      EXPECT_EQ(Count(r.out, "Timeout"), 0) << r.out;
      EXPECT_LT(seconds, 10) << r.out;
      // Once for the whole run, not once per warning, and the next check makes sure that nothing
      // else was logged.
      EXPECT_EQ(Count(log, "the bus refused the warning requests: " + c.refusal), 1) << log;
      EXPECT_EQ(Lines(log).size(), 1u) << log;
      // Counted as refused by the bus, not as unanswered.
      std::string metrics = ReadFile(job.File("run.prom"));
      EXPECT_NE(metrics.find("reason=\"refused\"} 9\n"), std::string::npos) << metrics;
    }
    // Only the user who may publish but not hear the reply reaches the
    // service, with the first warning alone.
    EXPECT_EQ(service.Records().size(), received + (std::string(c.user) == "nosub" ? 1 : 0));
    // The file ledger's case goes on in the same job directory, so the later run finds the records
    // in ledger.db. Changing the user to nokv is enough, since that user may publish AddWarning
    // and a file ledger asks nothing of JetStream.
    if (!c.ledger.empty() && c.ledger.find("path") != std::string::npos) {
      // Kept: a run of a user that may publish sends them.
      WriteFile(job.File("config.yaml"), std::regex_replace(ReadFile(job.File("config.yaml")),
                                                            std::regex("user: nopub"), "user: nokv"));
      RunResult later = job.Run();
      EXPECT_EQ(later.status, 0) << later.err;
      EXPECT_EQ(Count(later.out, "AddWarning : ok"), static_cast<int>(kDemoWarnings)) << later.out;
      // The first run delivered nothing, so this total means that each kept warning arrived once.
      EXPECT_EQ(service.Records().size(), received + kDemoWarnings);
      continue;
    }
    RunResult check = job.Run(60, {}, {"--check"});
    // For nopub the line is "bus: ok" although its warnings are refused, as that refusal comes
    // only when a warning is published. The inbox and the bucket are tried by the check itself, so
    // those refusals do show.
    EXPECT_NE(check.out.find("\n" + c.check), std::string::npos) << check.out;
  }
}

}  // namespace
