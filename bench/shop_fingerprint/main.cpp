// The intake fingerprint of one order with five lines in the demonstration data's style (encoding and
// hashing) beside the reference: bare OpenSSL SHA-256 of the same bytes, prebuilt, with the digest
// fetched once. Each figure is the best of 15 interleaved trials, so that a busy machine disturbs both
// alike. Prints the time per order of each and the ratio fingerprint ÷ reference; the goal is a ratio
// under 3.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "server/internal/integrations/shop/fingerprint.h"

namespace {

namespace shop = veltrano::shop;

shop::Order fiveLines() {
  shop::Order o;
  o.PharmacyID = 4711;
  o.Number = "ZD-100042";
  o.Customer.FirstName = "Demo";
  o.Customer.LastName = "Patientin Müller [TEST]";
  o.Prescription = "received";
  for (int i = 0; i < 5; ++i) {
    shop::Line l;
    l.Name = "Demo Blüte Auswahl 0" + std::to_string(i) + " [TEST]";
    l.Slug = "bluete-" + std::to_string(i);
    l.PZN = std::to_string(10000000 + i);
    l.Kind = i % 2 == 0 ? veltrano::inventory::Kind::kFlower : veltrano::inventory::Kind::kExtract;
    l.THC = std::to_string(18 + i);
    l.CBD = "<1";
    l.Amount = veltrano::analytics::NewNum(5 + 2.5 * i);
    o.Lines.push_back(l);
  }
  return o;
}

template <class F>
double nsPer(int rounds, F&& work) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t sink = 0;
  for (int i = 0; i < rounds; ++i) sink += work();
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (sink == 0) std::fprintf(stderr, "shop_fingerprint: nothing was hashed\n");
  return ns / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  const int rounds = tiny ? 1 : 20000;
  const int trials = tiny ? 1 : 15;
  const shop::Order order = fiveLines();
  const std::string bytes = shop::intakeFingerprintBytes(order);
  if (bytes.empty() || shop::intakeFingerprint(order).size() != 64) {
    std::fprintf(stderr, "shop_fingerprint: the order has no fingerprint\n");
    return 1;
  }
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free);
  if (md == nullptr) {
    std::fprintf(stderr, "shop_fingerprint: SHA-256 is not available\n");
    return 1;
  }
  auto reference = [&] {
    std::array<unsigned char, 32> digest{};
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, md.get(), nullptr);
    return static_cast<std::size_t>(n + digest[0]);
  };
  auto fingerprint = [&] { return shop::intakeFingerprint(order).size(); };
  // Warm both paths once.
  (void)reference();
  (void)fingerprint();
  double ref = 0;
  double fp = 0;
  for (int t = 0; t < trials; ++t) {
    const double r = nsPer(rounds, reference);
    const double f = nsPer(rounds, fingerprint);
    ref = t == 0 ? r : std::min(ref, r);
    fp = t == 0 ? f : std::min(fp, f);
  }
  std::printf("intake fingerprint, one order of 5 lines (%zu bytes encoded)\n", bytes.size());
  std::printf("%-36s %14s\n", "path", "ns per order");
  std::printf("%-36s %14.0f\n", "intakeFingerprint (encode + hash)", fp);
  std::printf("%-36s %14.0f\n", "bare SHA-256 of the bytes (reference)", ref);
  std::printf("ratio fingerprint / reference: %.2f (goal: under 3)\n", fp / ref);
  return 0;
}
