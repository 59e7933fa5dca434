// The machine's own print queues as device descriptors, and the combined search that adds the printers
// announced on the network and drops those a local queue already stands for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "devices/devices.h"
#include "devices/printer/printer.h"

namespace veltrano::devices::printer {

enum class LocalTransport : std::int64_t { kIPP = 1, kSpooler = 2 };
// "ipp", "spooler"; "unknown" for any other value.
std::string ToString(LocalTransport t);

struct LocalQueue {
  std::string Name;
  std::string Description;
  std::string Location;
  std::string Model;
  PrinterState State{};
  std::vector<std::string> Reasons;
  bool Accepting = false;
  // A PWG media keyword or a paper name; may be empty.
  std::string Media;
  // The backend URI of the device behind the queue; empty when the print service does not tell it.
  std::string DeviceURI;
  LocalTransport Transport{};
  // What the drivers dial: the queue name for spooler queues, host and port for IPP queues.
  std::string Address;
  std::string ResourcePath;

  devices::Descriptor Descriptor() const;
  printer::Status Status() const;

  friend bool operator==(const LocalQueue&, const LocalQueue&) = default;
};

// The machine's print service.
class LocalQueues {
 public:
  virtual ~LocalQueues() = default;
  virtual Result<std::vector<LocalQueue>> Queues(const Context& ctx) = 0;
};

class LocalQueueDiscoverer : public devices::Discoverer {
 public:
  explicit LocalQueueDiscoverer(std::shared_ptr<LocalQueues> source) : source_(std::move(source)) {}
  Result<std::vector<devices::Descriptor>> Discover(const Context& ctx) override;

 private:
  std::shared_ptr<LocalQueues> source_;
};

struct Found {
  std::vector<devices::Descriptor> Printers;
  // A local queue's descriptor ID to the queue.
  std::map<std::string, LocalQueue> Queues;
};

class Combined : public devices::Discoverer {
 public:
  Combined(std::shared_ptr<LocalQueues> local, std::shared_ptr<devices::Discoverer> network)
      : local_(std::move(local)), network_(std::move(network)) {}
  // The list, with an error that may accompany a non-empty one.
  std::pair<Found, Error> Find(const Context& ctx);
  Result<std::vector<devices::Descriptor>> Discover(const Context& ctx) override;

 private:
  std::shared_ptr<LocalQueues> local_;
  std::shared_ptr<devices::Discoverer> network_;
};

std::shared_ptr<Combined> NewCombinedDiscoverer(std::shared_ptr<LocalQueues> local,
                                                std::shared_ptr<devices::Discoverer> network);

// Descriptors by name, bytewise, then by ID.
void sortDescriptors(std::vector<devices::Descriptor>& descriptors);
// The descriptors of the queues with a name that is not blank, sorted.
std::vector<devices::Descriptor> descriptorsOf(const std::vector<LocalQueue>& queues);
// The announcements no queue claims, in their order.
std::vector<devices::Descriptor> unclaimed(const std::vector<LocalQueue>& queues,
                                           const std::vector<devices::Descriptor>& announcements);
std::vector<std::string> backendKeys(std::string_view deviceURI);
std::vector<std::string> announcementKeys(const devices::Descriptor& d);
std::string hostOf(std::string_view address);
std::string firstLabel(std::string_view host);
[[nodiscard]] Error partialOf(const Error& networkFailure, std::size_t networkPrinters,
                              const std::vector<LocalQueue>& queues);

struct backendURI {
  std::string scheme;
  std::string host;
  std::string query;

  // The percent-decoded, trimmed, lower-cased value of the first "uuid=" part of the query.
  std::string uuid() const;
};
// ok false when the text has no "://" or nothing before it.
bool parseBackendURI(std::string_view text, backendURI& out);
std::string percentDecode(std::string_view text);

}  // namespace veltrano::devices::printer
