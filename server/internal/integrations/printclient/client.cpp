/*
 * Sends a print job to the bench once and reports how far it got. Print claims the job's key,
 * submits within a shared time budget, marks the key accepted and then polls the job's state; Send
 * and Dispatch only reshape its result. The map of claimed keys, guarded by mu_, turns away
 * repeats while a job is in flight or shortly after acceptance. A claim must end in accept or
 * forget, since an entry in flight never expires.
 */
#include "server/internal/integrations/printclient/client.h"

#include <array>
#include <memory>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/format.h"

namespace veltrano::printclient {

namespace {

// Writes two lowercase digits per byte, high half first: 0xAF becomes "af".
std::string hexOf(const unsigned char* digest, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return hexOf(d.data(), d.size());
}

// Returns an error only when the context has ended, so a wait of zero still notices a cancelled
// caller.
Error plainSleep(const Context& ctx, time::Duration d) {
  if (d <= time::Duration::zero()) return ctx.Err();
  if (ctx.WaitFor(std::chrono::duration_cast<Clock::duration>(d))) return ctx.Err();
  return {};
}

// Joins both errors so that callers can match the deadline as well as the last reason for not
// reaching the printer.
Error deadlineExceeded(const Error& last) {
  Error deadline = errors::Errorf("%w after %s", printing::ErrPrinterDeadline, FormatDuration(kBudget));
  return errors::Join({deadline, last});
}

}  // namespace

// Quoting the free-text media keeps it distinct from the separators: a plain label job gives
// 9/0/0/"".
std::string layoutOf(const printing::DeviceJob& job) {
  return Sprintf("%d/%d/%d/%s", static_cast<int>(job.Paper), static_cast<int>(job.Scale),
                 static_cast<int>(job.Orientation), Quote(job.DeviceMedia));
}

std::string keyOf(const printing::DeviceJob& job) {
  const std::string bytes(job.Document.Bytes.begin(), job.Document.Bytes.end());
  // The document enters as its digest, next to its name and format, so a single changed byte gives
  // a new key.
  const std::string parts[] = {job.Tenant.String(), job.Printer,         std::to_string(job.Copies),
                               job.Document.Name,   job.Document.Format, layoutOf(job),
                               sha256Hex(bytes)};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (const auto& part : parts) {
    std::array<unsigned char, 8> length{};
    std::uint64_t n = part.size();
    // Prefixes each part with its length as eight bytes, highest first; 258 ends in 01 02. Without
    // it "ab","c" and "a","bc" would hash alike.
    for (int i = 7; i >= 0; --i) {
      length[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n & 0xFF);
      n >>= 8;
    }
    EVP_DigestUpdate(ctx.get(), length.data(), length.size());
    EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), d.data(), &n);
  return hexOf(d.data(), n);
}

// Decides whether a failed single submission may still have printed. kErrNotHandedOver is tested
// first because an error can wrap it together with kErrNotReached, and then the job certainly did
// not go out.
Error singleSubmissionFailure(Error err) {
  if (errors::Is(err, kErrNotHandedOver)) return err;
  if (errors::Is(err, kErrNotReached) || errors::Is(err, printing::ErrPrinterDeadline) || errors::Is(err, kCanceled) ||
      errors::Is(err, kDeadlineExceeded)) {
    return errors::Join({kErrMaybeReached, err});
  }
  return err;
}

// Never negative, so the result can serve directly as a timeout or a wait.
time::Duration Client::budget::left() const {
  const time::Duration d = deadline.Sub(clock->Now());
  return d < time::Duration::zero() ? time::Duration::zero() : d;
}

veltrano::Result<std::shared_ptr<Client>> Client::New(std::shared_ptr<Bench> bench, std::shared_ptr<time::Clock> clock,
                                                      sleepFunc sleep, bool singleSubmission) {
  if (!clock) {
    return Fail(errors::New("printclient: the print client needs a clock; the dedupe window is measured against it"));
  }
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Client> c(new Client());
  c->bench_ = std::move(bench);
  c->clock_ = std::move(clock);
  c->sleep_ = sleep ? std::move(sleep) : sleepFunc(plainSleep);
  c->singleSubmission_ = singleSubmission;
  return c;
}

// Returns a new entry in flight, or null when the key is already held. Sweeping, checking and
// inserting happen under one lock, so of two equal jobs only one can win.
Client::entryPtr Client::claim(const std::string& key) {
  std::lock_guard lock(mu_);
  const time::Time now = clock_->Now();
  for (auto it = accepted_.begin(); it != accepted_.end();) {
    // With a limit of 7,999,999,999 ns an entry exactly 8 s old is dropped. Entries in flight
    // stay, whatever their age.
    if (!it->second->inFlight && now.Sub(it->second->at) > kDedupeWindow) {
      it = accepted_.erase(it);
    } else {
      ++it;
    }
  }
  if (accepted_.contains(key)) return nullptr;
  auto entry = std::make_shared<dedupeEntry>();
  accepted_[key] = entry;
  return entry;
}

void Client::accept(const std::string& key, const entryPtr& entry) {
  std::lock_guard lock(mu_);
  const auto it = accepted_.find(key);
  // After a sweep the key may belong to a newer print; comparing the pointer keeps an old print
  // from touching that entry.
  if (it == accepted_.end() || it->second != entry) return;
  // The window runs from acceptance, not from the claim, so slow retries do not shorten it.
  entry->at = clock_->Now();
  entry->inFlight = false;
}

void Client::forget(const std::string& key, const entryPtr& entry) {
  std::lock_guard lock(mu_);
  const auto it = accepted_.find(key);
  if (it != accepted_.end() && it->second == entry) accepted_.erase(it);
}

// Tries up to three times, but repeats only when the bench reports that the printer was not
// reached; repeating after another error could print twice.
std::pair<std::string, Error> Client::submit(const Context& ctx, const printing::DeviceJob& job, const budget& b,
                                             int& attempts) {
  static constexpr std::chrono::milliseconds waits[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(1500),
                                                        std::chrono::milliseconds(3500)};
  Error last;
  for (const auto wait : waits) {
    if (Error err = ctx.Err()) return {"", err};
    if (wait > std::chrono::milliseconds(0)) {
      // The wait is cut to the remaining budget: with 2 s left, the 3.5 s wait ends after 2 s and
      // the check below reports the deadline.
      if (Error err = sleep_(ctx, std::min<time::Duration>(wait, b.left()))) return {"", err};
    }
    if (b.left() <= time::Duration::zero()) return {"", deadlineExceeded(last)};
    auto [bounded, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(b.left()));
    auto ticket = bench_->Submit(bounded, job);
    cancel();
    // Counted before the outcome is examined, so failed attempts show up in the result too.
    ++attempts;
    if (ticket) return {ticket->ID, {}};
    if (singleSubmission_) return {"", singleSubmissionFailure(ticket.error())};
    if (!errors::Is(ticket.error(), kErrNotReached)) return {"", ticket.error()};
    last = ticket.error();
  }
  return {"", last};
}

// Polls until the job is printed or failed. Running out of time or queries, or a cancelled wait,
// is not an error but leaves the job pending, because the printer has already accepted it.
Error Client::follow(const Context& ctx, const printing::DeviceJob& job, const printclient::Ticket& ticket,
                     const budget& b, bool& printed, bool& pending) {
  const time::Time pollEnd = std::min(b.deadline, clock_->Now().Add(kBudget));
  for (int i = 0; i < kMaxStateQueries; ++i) {
    auto [bounded, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(b.left()));
    auto [state, err] = bench_->Job(bounded, job, ticket);
    cancel();
    // A bench that cannot report leaves both flags false: accepted, outcome unknown.
    if (err && errors::Is(err, kErrCannotReport)) return {};
    if (!err && state == JobState::kPrinted) {
      printed = true;
      return {};
    }
    // Other query errors fall through and the job is asked about again.
    if (state == JobState::kFailed) return errors::Join({kErrNotPrinted, err});
    const time::Time now = clock_->Now();
    if (!now.Before(pollEnd)) break;
    // The last nap is shortened to end at pollEnd. At 500 ms, 60 s holds 120 naps and so 121
    // queries.
    const time::Duration nap = std::min({pollEnd.Sub(now), b.left(), time::Duration(kPollInterval)});
    if (sleep_(ctx, nap)) break;
  }
  pending = true;
  return {};
}

std::pair<printclient::Result, Error> Client::Print(const Context& ctx, const printing::DeviceJob& job) {
  printclient::Result r;
  const std::string key = keyOf(job);
  const entryPtr entry = claim(key);
  if (!entry) {
    r.Deduplicated = true;
    return {r, {}};
  }
  const budget b{clock_.get(), clock_->Now().Add(kBudget)};
  std::string id;
  Error err;
  // If submit throws, the claim must go; otherwise the same job would be refused as a duplicate
  // for good.
  try {
    std::tie(id, err) = submit(ctx, job, b, r.Attempts);
  } catch (...) {
    forget(key, entry);
    throw;
  }
  if (err) {
    forget(key, entry);
    return {r, err};
  }
  // Done before following, so the window already runs while the job is polled.
  accept(key, entry);
  r.Accepted = true;
  r.Ticket = printclient::Ticket{id};
  if (Error ferr = follow(ctx, job, r.Ticket, b, r.Printed, r.Pending)) {
    // The printer reported that nothing came out, so the same job may be sent again at once.
    if (errors::Is(ferr, kErrNotPrinted)) forget(key, entry);
    r.Printed = r.Pending = false;
    return {r, ferr};
  }
  return {r, {}};
}

Error Client::Send(const Context& ctx, const printing::DeviceJob& job) { return Print(ctx, job).second; }

veltrano::Result<printing::Dispatch> Client::Dispatch(const Context& ctx, const printing::DeviceJob& job) {
  auto [r, err] = Print(ctx, job);
  if (err) return Fail(err);
  return printing::Dispatch{r.Printed, r.Pending, r.Deduplicated};
}

veltrano::Result<printing::Inventory> Client::Printers(const Context& ctx, const tenant::ID& tenant) {
  // Listing printers is an optional ability of a bench, discovered at run time.
  if (auto* inv = dynamic_cast<Inventory*>(bench_.get())) return inv->Printers(ctx, tenant);
  return Fail(kErrCannotList);
}

}  // namespace veltrano::printclient
