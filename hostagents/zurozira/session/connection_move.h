#pragma once
// Moves an accepted connection from one session into another: a job whose appliance lost its connection goes on
// over the connection on which the appliance asked to reconnect. The job keeps its session, messenger and stream;
// only the socket and the SSL session under them change.
class MevEngineMessenger;
class TAL_SSL_SockStream;

// Moves the connection of `fromStream` (read by `fromMessenger`, which belongs to the calling thread's session)
// under `toMessenger` and `toStream`. The session of `to` must be held still. The result:
// - `to` online or closing (its handle still registered with its reactor): the socket takes over `to`'s handle
//   number, so its reactor registration stays valid;
// - `to` offline: `to` gets a duplicate handle, which it registers the next time it goes online.
// Either way `from` is left without a handle and holds `to`'s old SSL object, detached from every socket.
// 0 on success, -1 on failure (then logged); after a failure `from` may have lost its connection.
int moveConnection(MevEngineMessenger& fromMessenger, TAL_SSL_SockStream& fromStream, MevEngineMessenger& toMessenger,
                   TAL_SSL_SockStream& toStream);
