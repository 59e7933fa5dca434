// The installation's setup record: what the first start-up asked for and stored under the platform
// scope. This header holds the parts that other packages read; the repository that loads and completes
// the record lives beside it.
#pragma once

#include <string>
#include <string_view>

namespace veltrano::setup {

// The e-mail address the demonstration installation offers for signing in.
inline constexpr std::string_view kDemoEmail = "demo@veltrano.example";

// The installation's identity at the account service.
struct AccountInstance {
  std::string BaseURL;
  std::string InstanceID;
  std::string InstanceSecret;
};

// The stored setup record.
struct Config {
  bool Demo = false;
  std::string Language;
  setup::AccountInstance AccountInstance;
};

}  // namespace veltrano::setup
