#pragma once
// Gives memory the process has freed back to the system. The C library keeps freed heap pages
// for reuse: after a client that held a few hundred thousand items leaves, the server's
// resident set stays where the client took it (measured: 110 MiB where 47 MiB are in use)
// until something trims the heap.
namespace zk {

// Returns free heap pages to the system. Costs a walk over the heap (milliseconds on a large
// one): call it after large releases, not on every free.
void ReturnFreeMemoryToSystem();

} // namespace zk
