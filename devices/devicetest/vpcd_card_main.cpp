// A test card for the virtual reader of vsmartcard (vpcd): connects to it over TCP, answers with the
// card simulator's logic and signs for real with its own P-256 key.
//   vt_vpcd_card PORT CERT_OUT SIG_LOG [--slow MS]
// The certificate goes to CERT_OUT (DER); every signature it hands out is appended to SIG_LOG in hex.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devices/smartcard/simulator.h"

namespace sc = veltrano::devices::smartcard;

namespace {

bool ReadFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool Send(int fd, const std::vector<unsigned char>& data) {
  std::vector<unsigned char> msg{static_cast<unsigned char>(data.size() >> 8), static_cast<unsigned char>(data.size())};
  msg.insert(msg.end(), data.begin(), data.end());
  return ::write(fd, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size());
}

// A self-signed certificate for the key.
std::vector<unsigned char> Certificate(EVP_PKEY* key) {
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0x7E57);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Veltrano Test"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test Card"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(x), "20200101000000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(x), "20990101000000Z");
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  std::vector<unsigned char> der(static_cast<std::size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  return der;
}

// ECDSA over the digest as given (the card receives the hash itself).
std::vector<unsigned char> SignDigest(EVP_PKEY* key, const std::vector<unsigned char>& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::size_t len = 0;
  std::vector<unsigned char> sig;
  if (EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()) == 1) {
    sig.resize(len);
    if (EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) == 1) sig.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    (void)std::fprintf(stderr, "usage: vt_vpcd_card PORT CERT_OUT SIG_LOG [--slow MS]\n");
    return 2;
  }
  // No mode pulls the card in the middle of a command: vpcd (3.3) then stops taking cards until pcscd
  // restarts. The fixture pulls cards between commands.
  int slow_ms = 0;
  for (int i = 4; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--slow") == 0) slow_ms = static_cast<int>(std::strtol(argv[i + 1], nullptr, 10));
  }
  EVP_PKEY* key = EVP_EC_gen("P-256");
  const auto cert = Certificate(key);
  std::ofstream(argv[2], std::ios::binary)
      .write(reinterpret_cast<const char*>(cert.data()), static_cast<std::streamsize>(cert.size()));
  auto sim = sc::NewSimulator({.Certificate = sc::Bytes(cert.begin(), cert.end()), .Name = "vpcd test card"});
  if (!sim) return 2;
  if ((*sim)->Connect(veltrano::Context())) return 2;

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::strtol(argv[1], nullptr, 10)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("vt_vpcd_card: connect");
    return 1;
  }
  // T=1, no historical bytes.
  const std::vector<unsigned char> atr{0x3B, 0x80, 0x80, 0x01, 0x01};
  for (;;) {
    unsigned char len_bytes[2];
    if (!ReadFull(fd, len_bytes, 2)) return 0;
    const std::size_t len = static_cast<std::size_t>(len_bytes[0]) << 8 | len_bytes[1];
    std::vector<unsigned char> msg(len);
    if (!ReadFull(fd, msg.data(), len)) return 0;
    if (len == 1) {
      if (msg[0] == 4 && !Send(fd, atr)) return 0;
      if (msg[0] == 0 || msg[0] == 2) {
        // Power off or reset: the card forgets the verification, as a real one does.
        (*sim)->Close();
        (void)(*sim)->Connect(veltrano::Context());
      }
      continue;
    }
    if (slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
    auto answer = (*sim)->Exchange(veltrano::Context(), msg);
    std::vector<unsigned char> out =
        answer ? std::vector<unsigned char>(answer->begin(), answer->end()) : std::vector<unsigned char>{0x6F, 0x00};
    // A granted signature is made for real over the digest the command carried.
    if (msg.size() > 5 && msg[1] == 0x2A && out.size() >= 2 && out[out.size() - 2] == 0x90) {
      const std::vector<unsigned char> digest(msg.begin() + 5, msg.begin() + 5 + msg[4]);
      out = SignDigest(key, digest);
      std::string hex;
      for (unsigned char c : out) {
        char b[3];
        (void)std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
      }
      std::ofstream(argv[3], std::ios::app) << hex << "\n";
      out.push_back(0x90);
      out.push_back(0x00);
    }
    if (!Send(fd, out)) return 0;
  }
}
