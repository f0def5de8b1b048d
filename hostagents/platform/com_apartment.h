#pragma once
// Whether the calling thread may make COM calls: it initialised COM itself, or it never did and another thread
// holds the process's multithreaded apartment, which takes in every such thread implicitly (as the agent's service
// threads, started after its main thread joined that apartment for the whole run). An apartment-threaded
// initialisation makes no such apartment.

namespace platform {

bool comUsableOnThread();

} // namespace platform
