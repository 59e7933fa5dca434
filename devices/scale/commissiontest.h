// A dial function for commissioning tests: one scripted port per name, every SerialConfig recorded.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devices/scale/port.h"
#include "devices/scale/scaletest.h"

namespace veltrano::devices::scale::scaletest {

struct FakePorts {
  // Makes the port's line for one opening: it may script answers on the transport.
  using Balance = std::function<void(ScriptedTransport&, const SerialConfig&)>;
  std::map<std::string, Balance> balances;
  std::map<std::string, Error> broken;
  std::mutex mu;
  std::vector<SerialConfig> dialed;
  std::vector<std::shared_ptr<ScriptedTransport>> opened;

  SerialDialer Dialer() {
    return [this](const Context&, SerialConfig cfg) -> Result<std::shared_ptr<Transport>> {
      Balance b;
      {
        std::lock_guard lock(mu);
        dialed.push_back(cfg);
        if (auto it = broken.find(cfg.Port); it != broken.end()) return Fail(it->second);
        auto found = balances.find(cfg.Port);
        if (found == balances.end()) return Fail(errors::New("no such port"));
        b = found->second;
      }
      auto t = std::make_shared<ScriptedTransport>();
      if (b) b(*t, cfg);
      {
        std::lock_guard lock(mu);
        opened.push_back(t);
      }
      return std::shared_ptr<Transport>(t);
    };
  }
  std::vector<int> Rates() {
    std::lock_guard lock(mu);
    std::vector<int> out;
    for (const auto& c : dialed) out.push_back(c.BaudRate);
    return out;
  }
};

// A balance that answers every write equal to request with answer (at every rate).
inline FakePorts::Balance Answering(std::string request, std::string answer) {
  return [request, answer](ScriptedTransport& t, const SerialConfig&) {
    t.OnWrite([request, answer](ScriptedTransport& tr, const std::string& bytes) {
      if (bytes == request) tr.Add(answer);
    });
  };
}

}  // namespace veltrano::devices::scale::scaletest
