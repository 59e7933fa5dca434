// The fixed vocabulary of change topics. A name outside it never moves anything.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace veltrano::datachanges {

inline constexpr std::string_view kTopicOrders = "orders";
inline constexpr std::string_view kTopicPrescriptions = "prescriptions";
inline constexpr std::string_view kTopicInventory = "inventory";
inline constexpr std::string_view kTopicProtocols = "protocols";
inline constexpr std::string_view kTopicBatchProduction = "batch-production";
inline constexpr std::string_view kTopicProductTypes = "product-types";
inline constexpr std::string_view kTopicPrinting = "printing";
inline constexpr std::string_view kTopicSettings = "settings";
inline constexpr std::string_view kTopicAccounts = "accounts";
inline constexpr std::string_view kTopicStaff = "staff";
inline constexpr std::string_view kTopicConsumables = "consumables";
inline constexpr std::string_view kTopicStations = "stations";
inline constexpr std::string_view kTopicShipping = "shipping";
inline constexpr std::string_view kTopicAnalytics = "analytics";
inline constexpr std::string_view kTopicLocks = "locks";
inline constexpr std::string_view kTopicAccess = "access";
inline constexpr std::string_view kTopicPlugins = "plugins";
inline constexpr std::string_view kTopicPluginData = "plugin-data";
inline constexpr std::string_view kTopicDataFreshness = "data-freshness";
inline constexpr std::string_view kTopicZeredivaWrites = "zerediva-writes";
inline constexpr std::string_view kTopicTrust = "trust";
inline constexpr std::string_view kTopicUpdates = "updates";
// Administrative: seen only by administrative reads.
inline constexpr std::string_view kTopicBackups = "backups";
inline constexpr std::string_view kTopicClients = "clients";
inline constexpr std::string_view kTopicFirewall = "firewall";
inline constexpr std::string_view kTopicRecovery = "recovery";

inline constexpr std::size_t kTopicCount = 26;

// Every topic in byte order; a topic's position here is its index.
inline constexpr std::array<std::string_view, kTopicCount> kTopics = {
    kTopicAccess,         kTopicAccounts,     kTopicAnalytics,     kTopicBackups,  kTopicBatchProduction,
    kTopicClients,        kTopicConsumables,  kTopicDataFreshness, kTopicFirewall, kTopicInventory,
    kTopicLocks,          kTopicOrders,       kTopicPluginData,    kTopicPlugins,  kTopicPrescriptions,
    kTopicPrinting,       kTopicProductTypes, kTopicProtocols,     kTopicRecovery, kTopicSettings,
    kTopicShipping,       kTopicStaff,        kTopicStations,      kTopicTrust,    kTopicUpdates,
    kTopicZeredivaWrites,
};

// The index of name in kTopics; nullopt for a name outside the vocabulary (matched exactly).
std::optional<std::size_t> TopicIndex(std::string_view name);
bool IsTopic(std::string_view name);
// One of "backups", "clients", "firewall", "recovery".
bool IsAdministrative(std::string_view name);
bool IsAdministrativeIndex(std::size_t index);

}  // namespace veltrano::datachanges
