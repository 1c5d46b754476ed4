#pragma once
// Where the data store program (zkdatastore) serves on D-Bus. The name's owner is the running
// data store: ZKRtu's watchdog looks for it, and zkdatastore claims it for one instance only.
namespace zk {

inline constexpr const char* kDataStoreBusName = "org.zkrtu.DataStore";
inline constexpr const char* kDataStorePath = "/org/zkrtu/DataStore";
inline constexpr const char* kDataStoreInterface = "org.zkrtu.DataStore";
// Error names of its answers.
inline constexpr const char* kDataStoreErrorFailed = "org.zkrtu.DataStore.Error.Failed";
// A History request whose range holds more values than the answer may carry.
inline constexpr const char* kDataStoreErrorTooLarge = "org.zkrtu.DataStore.Error.TooLarge";

} // namespace zk
