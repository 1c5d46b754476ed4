#pragma once
// The server's identity: sent with every broadcast to the setup server and to automation
// clients, and used to recognise our own broadcasts when they come back.
namespace zk {
inline constexpr const char* kServerIdentity = "{7C3A5E21-94B0-4D6F-A1E8-2F5B9C0D3E47}";
} // namespace zk
